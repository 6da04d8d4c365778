#pragma once
// Checks shared by the vyn APIs and the key routes: the signer of a signed call in either packing, the
// request time of a signed call, a guard against a signed call presented twice, and the administrator
// password with its guard against guessing.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/ethutils/params_hash.hpp"
#include "src/log/log.hpp"
#include "src/server/vyn_db/used_call_db.hpp"
#include "src/util/syncutil/attempt_limiter.hpp"

namespace vyn::server::api {

enum class Packing { Node, Client };

// The address that signed the parameters (hashed with HashParams in the packing). A signature longer than
// 64 bytes whose V is 4 or more is cut to 65 bytes and its V lowered by 27. A signature that recovers is
// never refused here: the caller judges the address.
errors::Result<eth::Address> getSigParamsAddr(eth::BytesView sig, std::span<const ethutils::Param> params, Packing packing);

// A signed call as the signer made it: who signed, and the hash of the parameters signed.
struct SignedCall {
  eth::Address signer;
  eth::Hash hash;
};
// getSigParamsAddr with the hash it recovered the signer from.
errors::Result<SignedCall> recoverSignedCall(eth::BytesView sig, std::span<const ethutils::Param> params, Packing packing);

// The request time of a signed call: its whole seconds may lie at most allot from now, either way.
// "call timestamp is invalid - too old or to soon".
errors::Result<void> checkIAT(int64_t tsMillis, std::chrono::seconds allot, int64_t nowMillis);

// Remembers the signed calls whose time was accepted, until their time has left the allotted window, and
// refuses one presented again: a captured call cannot be replayed while its time is still good. A call is
// told by its signer and the hash it signed, not by the signature's bytes, which a replayer can vary
// without the key (V written two ways, S replaced by n - S).
//
// With a store the guard holds across restarts: a call is written to the store before it is admitted (a
// call that cannot be written is refused), the calls still in their window are read back on the first
// Admit, and the store drops the others as time passes. Without one it remembers in memory only.
class ReplayGuard {
 public:
  explicit ReplayGuard(std::function<int64_t()> nowMillis = {}, std::shared_ptr<vyn_db::UsedCallDB> store = nullptr);
  // checkIAT, then true for the first presentation of the call; "signed call already used" after.
  errors::Result<void> Admit(const SignedCall& call, int64_t tsMillis, std::chrono::seconds allot);
  size_t Size() const;

 private:
  using Key = std::array<uint8_t, 32>;
  int64_t now() const;
  // Forgets what expired before t (expiry before t), in memory.
  void prune(int64_t t);
  std::function<int64_t()> now_;
  std::shared_ptr<vyn_db::UsedCallDB> store_;
  mutable std::mutex mu_;
  bool loaded_ = false;                   // the store's calls have been read
  std::map<Key, int64_t> seen_;           // call key -> when it may be forgotten
  std::multimap<int64_t, Key> expiry_;    // the same by time
};

// The administrator password compared in constant time: digests of both are compared, so neither the
// bytes nor the length of the password show in the time taken. The password is never logged.
// "ADMIN AUTH failure - invalid passphrase".
errors::Result<void> checkAdminPassword(std::string_view expected, std::string_view given);

// The administrator password of the admin methods, guarded against guessing: failed guesses are limited per
// client (its host) and for the whole process, each call counted on its own (so a batch of calls counts
// every call), and a guess still being judged counts too. Past a limit a call is refused unjudged, even
// with the right password, until the window has passed: "ADMIN AUTH failure - too many failed attempts,
// try again later". A wrong password is logged with the client and the method; a client's (or the
// process's) first refusal in a window is logged once. Never the password.
class AdminAuth {
 public:
  static constexpr util::syncutil::AttemptLimiter::Config kLimits{
      .perClient = 10, .perScope = 100, .window = std::chrono::seconds(60)};

  explicit AdminAuth(const log::Log* lg = nullptr, util::syncutil::AttemptLimiter::Config limits = kLimits,
                     util::syncutil::AttemptLimiter::Clock clock = std::chrono::steady_clock::now)
      : lg_(lg), limiter_(limits, std::move(clock)) {}

  // client: the caller's address as its transport reports it (host and port), or the transport's name.
  errors::Result<void> Check(std::string_view expected, std::string_view given, std::string_view client,
                             std::string_view method);

 private:
  const log::Log* lg_;
  util::syncutil::AttemptLimiter limiter_;
};

int64_t SystemMillis();

}  // namespace vyn::server::api
