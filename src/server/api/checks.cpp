/*
 * Recovers the signer of a parameter list, admits a signed call once while its time stamp is
 * accepted, and judges the administrator password under a limit on failures. recoverSignedCall
 * yields the signer and hash that ReplayGuard::Admit digests into its key. Under one mutex, Admit
 * reads the store if that is still to be done, prunes, checks the time, looks for a duplicate and
 * records the call, in that order. AdminAuth::Check asks its limiter before it compares a
 * password.
 */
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

// An error means that hashing or recovery failed. Parameters hashed in the wrong packing still
// recover some address, so success alone does not show that the expected party signed.
errors::Result<SignedCall> recoverSignedCall(eth::BytesView sig, std::span<const ethutils::Param> params, Packing packing) {
  auto h = ethutils::HashParams(params, packing == Packing::Client);
  if (!h) return std::unexpected(h.error());
  eth::Bytes adjusted = format::sign::EthAdjustBytes(format::sign::ES256K, sig);
  auto s = format::sign::NewSig(format::sign::ES256K, adjusted);
  auto signer = s.SignerAddressFromHash(h->view());
  if (!signer) return std::unexpected(signer.error());
  return SignedCall{*signer, *h};
}

errors::Result<eth::Address> getSigParamsAddr(eth::BytesView sig, std::span<const ethutils::Param> params, Packing packing) {
  auto c = recoverSignedCall(sig, params, packing);
  if (!c) return std::unexpected(c.error());
  return c->signer;
}

// Only the time stamp is cut to its second; now keeps its milliseconds. With 5 s allotted and now
// at 15'000, a stamp of 10'999 counts as 10'000, lies 5'000 away and passes, while 9'999 counts as
// 9'000 and is refused.
errors::Result<void> checkIAT(int64_t tsMillis, std::chrono::seconds allot, int64_t nowMillis) {
  const int64_t secs = tsMillis / 1000;  // whole seconds, toward zero
  const int64_t nowSecs = nowMillis / 1000;
  const int64_t nowRem = nowMillis % 1000;
  // Distance in milliseconds between now and the whole second of the time stamp.
  const int64_t dist = std::llabs((nowSecs - secs) * 1000 + nowRem);
  if (dist > int64_t(allot.count()) * 1000) return std::unexpected(errors::Str("call timestamp is invalid - too old or to soon"));
  return {};
}

ReplayGuard::ReplayGuard(std::function<int64_t()> nowMillis, std::shared_ptr<vyn_db::UsedCallDB> store)
    : now_(std::move(nowMillis)), store_(std::move(store)) {}

int64_t ReplayGuard::now() const { return now_ ? now_() : SystemMillis(); }

void ReplayGuard::prune(int64_t t) {
  // seen_ is erased first because its key is read through the expiry_ entry. An entry whose expiry
  // equals t stays.
  while (!expiry_.empty() && expiry_.begin()->first < t) {
    seen_.erase(expiry_.begin()->second);
    expiry_.erase(expiry_.begin());
  }
}

errors::Result<void> ReplayGuard::Admit(const SignedCall& call, int64_t tsMillis, std::chrono::seconds allot) {
  const int64_t t = now();
  eth::Keccak256 k;
  k.update(call.signer.view());
  k.update(call.hash.view());
  const Key key = k.finish();
  // A call is kept until its time stamp can no longer pass checkIAT: its whole second plus the allotment,
  // and the second that checkIAT grants the current time.
  const int64_t keep = int64_t(allot.count()) * 1000 + 1000;
  std::lock_guard lk(mu_);
  // loaded_ is set only after a successful read, so a failed read refuses this call and is tried
  // again on the next Admit. Checking the emplace result keeps a key met twice from getting a
  // second expiry_ entry.
  if (store_ && !loaded_) {
    auto ok = store_->Load(t - keep, [&](const Key& c, int64_t stamp) {
      if (seen_.emplace(c, stamp + keep).second) expiry_.emplace(stamp + keep, c);
    });
    if (!ok)
      return std::unexpected(errors::Str("could not read the signed calls taken: " + errors::message(ok.error())));
    loaded_ = true;
  }
  prune(t);
  // The time is judged before the key is looked up, so a late replay gets the time error whether
  // or not its entry has been pruned.
  if (auto r = checkIAT(tsMillis, allot, t); !r) return r;
  if (seen_.contains(key)) return std::unexpected(errors::Str("signed call already used"));
  // Cut to the second as checkIAT does. With 5 s allotted, a stamp of 10'999 becomes 10'000 and
  // expires at 16'000, after 15'000, the last moment checkIAT accepts it.
  const int64_t stamp = (tsMillis / 1000) * 1000;
  // The store is written before the maps, so a failed write leaves the call unremembered in memory
  // as well as refused.
  if (store_)
    if (auto ok = store_->Put(key, stamp, t - keep); !ok)
      return std::unexpected(errors::Str("could not record the signed call: " + errors::message(ok.error())));
  seen_.emplace(key, stamp + keep);
  expiry_.emplace(stamp + keep, key);
  return {};
}

size_t ReplayGuard::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

errors::Result<void> checkAdminPassword(std::string_view expected, std::string_view given) {
  const auto want = eth::keccak256(expected), got = eth::keccak256(given);
  // Digests have one fixed length, so want.size() fits both sides whatever the lengths of the
  // inputs.
  if (CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0)
    return std::unexpected(errors::Str("ADMIN AUTH failure - invalid passphrase"));
  return {};
}

errors::Result<void> AdminAuth::Check(std::string_view expected, std::string_view given, std::string_view client,
                                      std::string_view method) {
  const log::Log& lg = lg_ ? *lg_ : log::Default();
  const std::string host = util::syncutil::AttemptLimiter::HostOf(client);
  // Opened before the password is compared, so guesses running at the same time count against each
  // other. Keying on the host makes all ports of a client share one count.
  auto attempt = limiter_.Begin(host, "");
  if (!attempt.Allowed()) {
    if (attempt.FirstRefusal())
      lg.Warn("ADMIN AUTH refused - too many failed attempts", "client", host, "method", std::string(method));
    return std::unexpected(errors::Str("ADMIN AUTH failure - too many failed attempts, try again later"));
  }
  auto r = checkAdminPassword(expected, given);
  if (!r) {
    attempt.Failed();
    lg.Warn("ADMIN AUTH failure - invalid passphrase", "client", host, "method", std::string(method));
  }
  return r;
}

}  // namespace vyn::server::api
