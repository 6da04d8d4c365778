// ID tokens: the unverified claim readers and the verifier, against a provider whose discovery document and
// key set are fixed (one RSA key, "k1"). The first byte picks the form: the token text as given, or a
// header and a payload (the rest, split at the first line feed) that the target signs with the provider's
// key, so that the checks after the signature see arbitrary claims too. A token the verifier accepts is
// checked here on its own against what acceptance promises: issuer, audience, nonce and the time claims
// against the clock and the leeway.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/oauth/claims.hpp"
#include "src/oauth/verifier.hpp"
#include "src/util/encoding/encoding.hpp"

namespace oauth = vyn::oauth;
namespace enc = vyn::util::encoding;

namespace {

constexpr const char* kIssuer = "https://idp.test";
constexpr const char* kAudience = "aud-1";
constexpr int64_t kNow = 1700000000;
constexpr int64_t kLeeway = 120;

// The claim as a number of seconds, as JSON gives it; none when absent or not a number.
std::optional<double> seconds(const oauth::Claims& c, const char* name) {
  auto it = c->find(name);
  if (it == c->end()) return std::nullopt;
  if (auto* d = it->second.getIf<double>()) return *d;
  return std::nullopt;
}

// What an accepted token must hold, whatever path through the verifier accepted it.
void checkAccepted(const oauth::Claims& c, const std::optional<std::string>& nonce) {
  if (!c) std::abort();
  const std::string* iss = oauth::ClaimText(c, "iss");
  if (!iss || *iss != kIssuer) std::abort();
  bool audOk = false;
  if (auto it = c->find("aud"); it != c->end()) {
    if (auto* one = it->second.getIf<std::string>()) audOk = *one == kAudience;
    if (auto* list = it->second.getIf<vyn::errors::ListPtr>(); list && *list)
      for (const auto& v : **list)
        if (auto* t = v.getIf<std::string>(); t && *t == kAudience) audOk = true;
  }
  if (!audOk) std::abort();
  if (nonce) {
    const std::string* n = oauth::ClaimText(c, "nonce");
    if (!n || *n != *nonce) std::abort();
  }
  const double now = double(kNow), leeway = double(kLeeway);
  auto iat = seconds(c, "iat");
  if (!iat || !(*iat <= now + leeway)) std::abort();  // issued by now (NaN fails)
  auto exp = seconds(c, "exp");
  if (!exp || !(*exp >= now - leeway)) std::abort();  // not expired
  if (c->contains("nbf")) {
    auto nbf = seconds(c, "nbf");
    if (!nbf || !(*nbf <= now + leeway)) std::abort();  // already valid
  }
}

std::string b64(std::string_view s) { return enc::Base64Encode(enc::asBytes(s), enc::kBase64RawURL); }

std::string bnMember(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) std::abort();
  std::string raw(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
  BN_free(bn);
  return b64(raw);
}

struct Provider {
  EVP_PKEY* key = EVP_RSA_gen(1024);  // small: the target signs on every input
  std::string jwks;
  oauth::IDTokenVerifier verifier{oauth::IDTokenVerifier::Options{
      [this](const std::string& url) -> vyn::errors::Result<std::string> {
        if (url == std::string(kIssuer) + "/.well-known/openid-configuration")
          return std::string(R"({"issuer":")") + kIssuer + R"(","jwks_uri":")" + kIssuer + R"(/jwks"})";
        return jwks;
      },
      [] { return kNow; }, std::chrono::seconds(3600), std::chrono::seconds(30)}};

  Provider() {
    if (!key) std::abort();
    jwks = R"({"keys":[{"kty":"RSA","kid":"k1","use":"sig","alg":"RS256","n":")" + bnMember(key, OSSL_PKEY_PARAM_RSA_N) +
           R"(","e":")" + bnMember(key, OSSL_PKEY_PARAM_RSA_E) + R"("}]})";
  }

  std::string sign(std::string_view header, std::string_view payload) const {
    std::string data = b64(header) + "." + b64(payload);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(n);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        std::abort();
      sig.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    return data + "." + b64(sig);
  }
};

const Provider& provider() {
  static const Provider* p = new Provider;  // kept to the end of the process, as the fuzzer's
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Provider& p = provider();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if (data[0] & 1) {
    const size_t nl = rest.find('\n');
    token = p.sign(rest.substr(0, nl), nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
  } else {
    token = std::string(rest);
  }

  if (auto claims = oauth::BaseParseJWTToken(token)) (void)oauth::ExtractJwtUserId(*claims);
  if (auto pre = oauth::PreParseJWTToken(token)) (void)oauth::ExtractJwtUserId(pre->second);

  oauth::VerifyConfig cfg{kIssuer, kAudience, std::nullopt, std::chrono::seconds(kLeeway)};
  if (auto v = p.verifier.Verify(token, cfg)) {
    checkAccepted(*v, cfg.nonce);
    (void)oauth::ExtractJwtUserId(*v);
  }
  cfg.nonce = "n-1";
  if (auto v = p.verifier.Verify(token, cfg)) checkAccepted(*v, cfg.nonce);
  return 0;
}
