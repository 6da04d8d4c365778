/*
 * Signs test ID tokens and serves, over HTTP, the key set that verifies them. Keys live in one map
 * inside Impl: the request handler publishes them, the test's calls change them, and Mint signs
 * with them. One mutex guards the map and the advertised issuer, while the request counts are
 * atomics read without it. The issuer URL is built from the server's port, so Start comes before
 * Issuer or a token that names it.
 */
#include "tests/fakes/oidc_provider.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "src/util/encoding/encoding.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::tests::fakes {
namespace {

using Json = nlohmann::ordered_json;
namespace enc = util::encoding;

// Unpadded base64url, the form that JWK members and the three JWS segments share.
std::string b64(const uint8_t* p, size_t n) { return enc::Base64Encode(enc::BytesView(p, n), enc::kBase64RawURL); }
std::string b64(std::string_view s) { return enc::Base64Encode(enc::asBytes(s), enc::kBase64RawURL); }

// Encodes a number of the key as big-endian bytes, at least pad of them. JWK wants P-256
// coordinates at full width: one that fits in 31 bytes gets a leading zero with pad 32, while
// RSA's n and e use pad 0 and stay minimal.
std::string bnParam(EVP_PKEY* k, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error("key parameter missing");
  std::vector<uint8_t> b(std::max(size_t(BN_num_bytes(bn)), pad));
  BN_bn2binpad(bn, b.data(), int(b.size()));
  BN_free(bn);
  return b64(b.data(), b.size());
}

// Copies share the OpenSSL key through the shared_ptr, so Mint can take one cheaply and sign after
// the map's entry was replaced.
struct Key {
  std::string kid;
  bool ec = false;
  bool published = true;
  std::shared_ptr<EVP_PKEY> pkey;

  Json jwk() const {
    Json j;
    if (ec) {
      j = {{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid}, {"use", "sig"}, {"alg", "ES256"},
           {"x", bnParam(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32)},
           {"y", bnParam(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32)}};
    } else {
      j = {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"alg", "RS256"},
           {"n", bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N)}, {"e", bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E)}};
    }
    return j;
  }

  // The JWS signature of data: RSASSA-PKCS1-v1_5 with SHA-256, or ECDSA P-256 with SHA-256 as R || S.
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::vector<uint8_t> sig;
    // The call without a buffer only asks for the largest signature size; the second call signs
    // and sets len to the real size. A DER-encoded ECDSA signature may be shorter than that
    // maximum, hence the second resize.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(data.data()), data.size()) != 1)
      throw std::runtime_error("signing failed");
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const uint8_t*>(data.data()), data.size()) != 1)
      throw std::runtime_error("signing failed");
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    if (!ec) return b64(sig.data(), sig.size());
    const uint8_t* p = sig.data();
    // OpenSSL gives ECDSA signatures as DER, but JWS wants R and S as 32 bytes each. Padding keeps
    // S at offset 32 even when R is short.
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    uint8_t rs[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(es), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), rs + 32, 32);
    ECDSA_SIG_free(es);
    return b64(rs, 64);
  }
};

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) {
  if (!k) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

}  // namespace

struct OidcProvider::Impl {
  Options opts;
  std::unique_ptr<HttpServer> server;
  mutable std::mutex mu;
  std::map<std::string, Key> keys;
  std::string advertised;
  std::atomic<int> discovery{0}, keySet{0};

  // Asks the server for the port each time, as opts.port may be 0 for a free one.
  std::string issuer() const { return "http://" + opts.host + ":" + std::to_string(server->Port()); }

  HttpResponse handle(const HttpRequest& r) {
    const std::string& path = r.path;
    if (r.method != "GET") return HttpResponse{405, "text/plain", "method not allowed", {}};
    if (path == "/.well-known/openid-configuration") {
      // Only GET requests reach the counters, since other methods got their 405 above.
      ++discovery;
      std::lock_guard g(mu);
      const std::string iss = issuer();
      // Only the "issuer" member takes the advertised name; the endpoints keep the real address,
      // so a client can still fetch the keys.
      Json doc = {{"issuer", advertised.empty() ? iss : advertised},
                  {"authorization_endpoint", iss + "/authorize"},
                  {"token_endpoint", iss + "/token"},
                  {"jwks_uri", iss + "/jwks"},
                  {"response_types_supported", {"id_token"}},
                  {"subject_types_supported", {"public"}},
                  {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
      return HttpResponse{200, "application/json", doc.dump(), {}};
    }
    if (path == "/jwks") {
      ++keySet;
      std::lock_guard g(mu);
      Json list = Json::array();
      for (auto& [kid, k] : keys)
        if (k.published) list.push_back(k.jwk());
      return HttpResponse{200, "application/json", Json{{"keys", list}}.dump(), {}};
    }
    return HttpResponse{404, "text/plain", "not found", {}};
  }

  void add(const std::string& kid, bool ec, bool publish) {
    // The key is generated before the lock is taken, so slow RSA generation holds up no request.
    // An id already in use gets the new key, and later tokens under it are signed with that one.
    Key k{kid, ec, publish, own(ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048))};
    std::lock_guard g(mu);
    keys.insert_or_assign(kid, std::move(k));
  }
};

OidcProvider::OidcProvider(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->server =
      std::make_unique<HttpServer>([this](const HttpRequest& r) { return impl_->handle(r); }, impl_->opts.host);
  impl_->add("rsa-1", false, true);
  impl_->add("ec-1", true, true);
}

// Stops the server first: Impl declares it before the mutex and the keys, so they would be
// destroyed ahead of it.
OidcProvider::~OidcProvider() { Stop(); }

std::string OidcProvider::Start() { return impl_->server->Start(impl_->opts.port); }
void OidcProvider::Stop() { impl_->server->Stop(); }
std::string OidcProvider::Issuer() const { return impl_->issuer(); }

void OidcProvider::AddRsaKey(const std::string& kid, bool publish) { impl_->add(kid, false, publish); }
void OidcProvider::AddEcKey(const std::string& kid, bool publish) { impl_->add(kid, true, publish); }

void OidcProvider::Withdraw(const std::string& kid) {
  std::lock_guard g(impl_->mu);
  if (auto it = impl_->keys.find(kid); it != impl_->keys.end()) it->second.published = false;
}

void OidcProvider::SetAdvertisedIssuer(std::string issuer) {
  std::lock_guard g(impl_->mu);
  impl_->advertised = std::move(issuer);
}

// Signs the claims text exactly as given, without parsing it. A given alg changes only the header:
// "ES256" with "rsa-1" still yields an RSA signature. Unpublished keys sign too; an unknown id
// throws.
std::string OidcProvider::Mint(std::string_view claimsJson, const std::string& kid, std::string alg) const {
  Key k;
  {
    std::lock_guard g(impl_->mu);
    auto it = impl_->keys.find(kid);
    if (it == impl_->keys.end()) throw std::runtime_error("no key " + kid);
    k = it->second;
  }
  if (alg.empty()) alg = k.ec ? "ES256" : "RS256";
  const Json header = {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
  const std::string signingInput = b64(header.dump()) + "." + b64(claimsJson);
  return signingInput + "." + k.sign(signingInput);
}

bool OidcProvider::SetFault(std::string_view name) { return impl_->server->SetFault(name); }
int OidcProvider::Held() const { return impl_->server->Held(); }
bool OidcProvider::AwaitHeld(int n, std::chrono::milliseconds deadline) const {
  return impl_->server->AwaitHeld(n, deadline);
}

int OidcProvider::DiscoveryRequests() const { return impl_->discovery.load(); }
int OidcProvider::KeySetRequests() const { return impl_->keySet.load(); }

}  // namespace vyn::tests::fakes
