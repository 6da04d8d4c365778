#pragma once
// Checks shared by the vyn APIs and the key routes: the signer of a signed call in either packing, the
// request time of a signed call, a guard against a signed call presented twice, and the administrator
// password.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string_view>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/ethutils/params_hash.hpp"

namespace vyn::server::api {

enum class Packing { Node, Client };

// The address that signed the parameters (hashed with HashParams in the packing). A signature longer than
// 64 bytes whose V is 4 or more is cut to 65 bytes and its V lowered by 27. A signature that recovers is
// never refused here: the caller judges the address.
errors::Result<eth::Address> getSigParamsAddr(eth::BytesView sig, std::span<const ethutils::Param> params, Packing packing);

// The request time of a signed call: its whole seconds may lie at most allot from now, either way.
// "call timestamp is invalid - too old or to soon".
errors::Result<void> checkIAT(int64_t tsMillis, std::chrono::seconds allot, int64_t nowMillis);

// Remembers the signatures of signed calls whose time was accepted, until their time has left the allotted
// window, and refuses one presented again: a captured call cannot be replayed while its time is still good.
class ReplayGuard {
 public:
  explicit ReplayGuard(std::function<int64_t()> nowMillis = {});
  // checkIAT, then true for the first presentation of the signature; "signed call already used" after.
  errors::Result<void> Admit(eth::BytesView sig, int64_t tsMillis, std::chrono::seconds allot);
  size_t Size() const;

 private:
  int64_t now() const;
  std::function<int64_t()> now_;
  mutable std::mutex mu_;
  std::map<std::array<uint8_t, 32>, int64_t> seen_;           // signature hash -> when it may be forgotten
  std::multimap<int64_t, std::array<uint8_t, 32>> expiry_;    // the same by time
};

// The administrator password compared in constant time (the length is not hidden). The password is never
// logged. "ADMIN AUTH failure - invalid passphrase".
errors::Result<void> checkAdminPassword(std::string_view expected, std::string_view given);

int64_t SystemMillis();

}  // namespace vyn::server::api
