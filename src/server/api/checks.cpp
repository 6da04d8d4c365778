#include "src/server/api/checks.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "eth/common/keccak.hpp"
#include "src/format/sign/sign.hpp"

namespace vyn::server::api {

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errors::Result<eth::Address> getSigParamsAddr(eth::BytesView sig, std::span<const ethutils::Param> params, Packing packing) {
  auto h = ethutils::HashParams(params, packing == Packing::Client);
  if (!h) return std::unexpected(h.error());
  eth::Bytes adjusted = format::sign::EthAdjustBytes(format::sign::ES256K, sig);
  auto s = format::sign::NewSig(format::sign::ES256K, adjusted);
  return s.SignerAddressFromHash(h->view());
}

errors::Result<void> checkIAT(int64_t tsMillis, std::chrono::seconds allot, int64_t nowMillis) {
  const int64_t secs = tsMillis / 1000;  // whole seconds, toward zero
  const int64_t nowSecs = nowMillis / 1000;
  const int64_t nowRem = nowMillis % 1000;
  // Distance in milliseconds between now and the whole second of the time stamp.
  const int64_t dist = std::llabs((nowSecs - secs) * 1000 + nowRem);
  if (dist > int64_t(allot.count()) * 1000) return std::unexpected(errors::Str("call timestamp is invalid - too old or to soon"));
  return {};
}

ReplayGuard::ReplayGuard(std::function<int64_t()> nowMillis) : now_(std::move(nowMillis)) {}

int64_t ReplayGuard::now() const { return now_ ? now_() : SystemMillis(); }

errors::Result<void> ReplayGuard::Admit(eth::BytesView sig, int64_t tsMillis, std::chrono::seconds allot) {
  const int64_t t = now();
  // A signature is told by its R and S: the V byte has two accepted forms (0/1 and 27/28).
  eth::Bytes rs(sig.begin(), sig.begin() + std::min<size_t>(sig.size(), 64));
  const std::array<uint8_t, 32> key = eth::keccak256(rs);
  std::lock_guard lk(mu_);
  while (!expiry_.empty() && expiry_.begin()->first < t) {
    seen_.erase(expiry_.begin()->second);
    expiry_.erase(expiry_.begin());
  }
  if (auto r = checkIAT(tsMillis, allot, t); !r) return r;
  if (seen_.contains(key)) return std::unexpected(errors::Str("signed call already used"));
  // Kept until the time stamp can no longer pass checkIAT.
  const int64_t forget = (tsMillis / 1000) * 1000 + int64_t(allot.count()) * 1000 + 1000;
  seen_.emplace(key, forget);
  expiry_.emplace(forget, key);
  return {};
}

size_t ReplayGuard::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

errors::Result<void> checkAdminPassword(std::string_view expected, std::string_view given) {
  const bool sameLength = expected.size() == given.size();
  bool same = false;
  if (sameLength) same = expected.empty() || CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
  if (!same) return std::unexpected(errors::Str("ADMIN AUTH failure - invalid passphrase"));
  return {};
}

}  // namespace vyn::server::api
