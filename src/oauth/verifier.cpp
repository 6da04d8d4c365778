#include "src/oauth/verifier.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "eth/common/bytes.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/nesting.hpp"
#include "src/oauth/jwk.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::oauth {

namespace enc = util::encoding;
using detail::PublicKey;
using KeyMap = std::map<std::string, PublicKey>;

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// Base64URL as JWS writes it (no padding); padding is tolerated.
std::optional<enc::Bytes> b64url(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto b = enc::Base64Decode(s, enc::kBase64RawURL);
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::optional<double> number(const Claims& c, std::string_view name) {
  auto it = c->find(name);
  if (it == c->end()) return std::nullopt;
  if (auto* d = it->second.getIf<double>()) return *d;
  if (auto* i = it->second.getIf<int64_t>()) return double(*i);
  if (auto* u = it->second.getIf<uint64_t>()) return double(*u);
  return std::nullopt;
}

std::string secondsText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One provider (issuer): its key set and the state of its fetches. The lock is never held across a fetch:
// the check that fetches runs it as work of its own unit, and the checks that need its result wait for it on
// `fetched`, each for as long as its own unit lasts.
struct Provider {
  std::mutex mu;
  std::condition_variable_any fetched;  // a fetch ended
  bool fetching = false;
  std::shared_ptr<const KeyMap> keys;  // null until a fetch succeeded
  int64_t fetchedAt = 0;               // seconds, when keys were fetched
  int64_t lastAttempt = 0;             // seconds, of the last fetch that the provider answered or failed
  bool attempted = false;
  errors::Err lastError;
};

struct IDTokenVerifier::Impl {
  Options o;
  std::mutex mapMu;
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers;
  std::atomic<uint64_t> fetches{0};

  int64_t now() const { return o.nowSeconds ? o.nowSeconds() : systemSeconds(); }

  std::shared_ptr<Provider> provider(std::string_view issuer) {
    std::lock_guard g(mapMu);
    auto it = providers.find(issuer);
    if (it == providers.end()) it = providers.emplace(std::string(issuer), std::make_shared<Provider>()).first;
    return it->second;
  }

  // Discovery, then the key set it names. A fetch ended by the caller's unit fails with kind Cancelled.
  errors::Result<KeyMap> fetchKeys(const std::string& issuer) {
    std::string base = issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto ended = [&](const errors::Err& e) -> std::optional<errors::Err> {
      if (!errors::Is(e, errors::K::Cancelled)) return std::nullopt;
      return errors::E("fetch provider keys", errors::K::Cancelled, "issuer", issuer, "reason", "execution aborted");
    };
    ++fetches;
    auto doc = o.fetch(base + "/.well-known/openid-configuration");
    if (!doc) {
      if (auto e = ended(doc.error())) return std::unexpected(*e);
      return fail("provider discovery failed: " + errors::NoTraceText(doc.error()));
    }
    if (!eth::jsonDepthWithin(*doc)) return fail("provider discovery failed: " + eth::nestingError());
    auto j = nlohmann::json::parse(*doc, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("provider discovery failed: the document is not a JSON object");
    auto iss = j.find("issuer");
    if (iss == j.end() || !iss->is_string() || iss->get<std::string>() != issuer)
      return fail("provider discovery names another issuer than " + issuer);
    auto uri = j.find("jwks_uri");
    if (uri == j.end() || !uri->is_string() || uri->get<std::string>().empty())
      return fail("provider discovery names no key set (jwks_uri)");
    ++fetches;
    auto set = o.fetch(uri->get<std::string>());
    if (!set) {
      if (auto e = ended(set.error())) return std::unexpected(*e);
      return fail("provider key set fetch failed: " + errors::NoTraceText(set.error()));
    }
    return detail::ParseKeySet(*set);
  }

  errors::Result<PublicKey> key(const std::string& issuer, const std::string& kid) {
    auto p = provider(issuer);
    auto fresh = [&](int64_t t, int64_t at) { return t - at < o.keysMaxAge.count(); };
    auto held = [&](int64_t t) -> std::optional<PublicKey> {
      if (!p->keys || !fresh(t, p->fetchedAt)) return std::nullopt;
      auto it = p->keys->find(kid);
      if (it == p->keys->end()) return std::nullopt;
      return it->second;
    };
    std::unique_lock lk(p->mu);
    if (auto k = held(now())) return *k;
    // Another check fetches for this issuer: its result is awaited while this check's unit lasts (its abort
    // and its deadline end the wait at once), and at most fetchWait outside a unit.
    if (p->fetching) {
      const auto until = std::chrono::steady_clock::now() + o.fetchWait;
      if (!eth::waitInUnit(p->fetched, lk, until, [&] { return !p->fetching; })) {
        if (eth::unitAbortedNoWait())
          return std::unexpected(errors::E("wait for provider keys", errors::K::Cancelled, "issuer", issuer, "reason",
                                           "execution aborted"));
        return std::unexpected(errors::E("wait for provider keys", errors::K::Timeout, "issuer", issuer, "reason",
                                         "no key set fetched in time"));
      }
      if (auto k = held(now())) return *k;  // fetched meanwhile
    }
    const int64_t t = now();
    auto keys = p->keys;
    // A fetch is due when there are no keys (retried at most once a second), when they are stale, or when a
    // key id is unknown and the last fetch is older than the refetch interval.
    const int64_t since = t - p->lastAttempt;
    const bool due = !p->attempted || (!keys && since >= 1) || (keys && !fresh(t, p->fetchedAt)) ||
                     (keys && since >= o.refetchInterval.count());
    if (due) {
      const bool attemptedBefore = p->attempted;
      const int64_t attemptBefore = p->lastAttempt;
      p->attempted = true;
      p->lastAttempt = t;
      p->fetching = true;
      lk.unlock();
      // The fetch's end is told to the waiters on every way out.
      struct Ended {
        Provider& p;
        std::unique_lock<std::mutex>& lk;
        ~Ended() {
          if (!lk.owns_lock()) lk.lock();
          p.fetching = false;
          p.fetched.notify_all();
        }
      } ended{*p, lk};
      auto got = fetchKeys(issuer);
      lk.lock();
      if (got) {
        keys = std::make_shared<const KeyMap>(std::move(*got));
        p->keys = keys;
        p->fetchedAt = t;
        p->lastError = nullptr;
      } else if (errors::Is(got.error(), errors::K::Cancelled)) {
        // Ended by this check's unit, not by the provider: it counts as no attempt, and the next check
        // (a waiter included) fetches at once.
        p->attempted = attemptedBefore;
        p->lastAttempt = attemptBefore;
        return std::unexpected(got.error());
      } else {
        p->lastError = got.error();
      }
    }
    // A failed fetch leaves the keys held before (a provider outage does not stop known keys).
    if (keys) {
      if (auto it = keys->find(kid); it != keys->end()) return it->second;
      return fail("no key " + kid + " in the provider's key set");
    }
    if (p->lastError) return std::unexpected(p->lastError);
    return fail("no key " + kid + " in the provider's key set");
  }
};

IDTokenVerifier::IDTokenVerifier() : IDTokenVerifier(Options{}) {}

IDTokenVerifier::IDTokenVerifier(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(opts);
  if (!impl_->o.fetch) impl_->o.fetch = HttpFetcher();
}

IDTokenVerifier::~IDTokenVerifier() = default;

uint64_t IDTokenVerifier::Fetches() const { return impl_->fetches.load(); }

errors::Result<Claims> IDTokenVerifier::Verify(std::string_view token, const VerifyConfig& cfg) const {
  token = StripBearer(token);
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return fail("malformed token: expected header.payload.signature");
  const std::string_view headerPart = token.substr(0, d1);
  const std::string_view sigPart = token.substr(d2 + 1);

  auto headerBytes = b64url(headerPart);
  if (!headerBytes) return fail("malformed token header: not Base64URL");
  if (!eth::jsonDepthWithin(eth::asString(*headerBytes))) return fail("malformed token header: " + eth::nestingError());
  auto header = nlohmann::json::parse(headerBytes->begin(), headerBytes->end(), nullptr, false);
  if (header.is_discarded() || !header.is_object()) return fail("malformed token header: not a JSON object");
  auto textOf = [&](const char* name) {
    auto it = header.find(name);
    return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string alg = textOf("alg");
  const std::string kid = textOf("kid");
  auto kind = detail::KindOfAlg(alg);
  if (!kind) return fail("unsupported signing algorithm \"" + alg + "\"");
  if (kid.empty()) return fail("token header names no signing key (kid)");

  auto claims = BaseParseJWTToken(token);
  if (!claims) return std::unexpected(claims.error());
  const std::string* iss = ClaimText(*claims, "iss");
  if (!iss || *iss != cfg.issuer)
    return fail("token issuer \"" + (iss ? *iss : std::string()) + "\" is not \"" + cfg.issuer + "\"");

  auto key = impl_->key(cfg.issuer, kid);
  if (!key) return std::unexpected(key.error());
  if (key->kind != *kind || (!key->alg.empty() && key->alg != alg)) return fail("key " + kid + " is not an " + alg + " key");
  auto sig = b64url(sigPart);
  if (!sig) return fail("malformed token signature: not Base64URL");
  if (!detail::VerifySignature(*key, alg, token.substr(0, d2), *sig)) return fail("invalid token signature");

  const Claims& c = *claims;
  bool audOk = false;
  if (auto it = c->find("aud"); it != c->end()) {
    if (auto* s = it->second.getIf<std::string>()) {
      audOk = *s == cfg.audience;
    } else if (auto* l = it->second.getIf<errors::ListPtr>(); l && *l) {
      for (const auto& v : **l)
        if (auto* s2 = v.getIf<std::string>(); s2 && *s2 == cfg.audience) audOk = true;
    }
  }
  if (!audOk) return fail("token audience does not include \"" + cfg.audience + "\"");
  if (cfg.nonce) {
    const std::string* n = ClaimText(c, "nonce");
    if (!n || *n != *cfg.nonce) return fail("token nonce is not the expected nonce");
  }
  const double t = double(impl_->now());
  const double leeway = double(cfg.leeway.count());
  auto iat = number(c, "iat");
  if (!iat) return fail("token has no issue time (iat)");
  if (*iat > t + leeway) return fail("token issued in the future (iat " + secondsText(*iat) + ")");
  // "nbf" is optional; when present it is a number, and the token is not honoured before it.
  if (c->find("nbf") != c->end()) {
    auto nbf = number(c, "nbf");
    if (!nbf) return fail("token start time (nbf) is not a number");
    if (*nbf > t + leeway) return fail("token is not valid yet (nbf " + secondsText(*nbf) + ")");
  }
  auto exp = number(c, "exp");
  if (!exp) return fail("token has no expiry time (exp)");
  if (*exp < t - leeway) return fail("token is expired (exp " + secondsText(*exp) + ")");
  return c;
}

}  // namespace vyn::oauth
