/*
 * Reads RSA public keys out of a JSON key set and checks RS256 signatures with them. ParseKeySet
 * decodes the two numbers of each key, rsaKey and fromData turn them into an OpenSSL key, and the
 * result is held by a shared pointer in a map by key id. VerifySignature takes one of those keys.
 * KindOfAlg decides which algorithms are accepted, so a new one has to be added there as well as
 * in the parser.
 */
#include "src/oauth/jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::oauth::detail {

namespace enc = util::encoding;
using Json = nlohmann::json;

namespace {

std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }

// Lets a shared_ptr release the key through OpenSSL when its last copy goes.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// A Base64URL member without padding (padding tolerated), as JWK writes its numbers.
std::optional<enc::Bytes> b64Member(const Json& k, const char* name) {
  auto it = k.find(name);
  if (it == k.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  while (!s.empty() && s.back() == '=') s.pop_back();
  auto b = enc::Base64Decode(s, enc::kBase64RawURL);
  // An empty number counts as missing, so rsaKey receives at least one byte for each.
  if (!b || b->empty()) return std::nullopt;
  return std::move(*b);
}

// Returns a key the caller must free, or null on failure; bld stays the caller's.
EVP_PKEY* fromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (!params) return nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkey;
}

// The bytes are read most significant first: 1, 0, 1 makes the exponent 65537.
EVP_PKEY* rsaKey(const enc::Bytes& n, const enc::Bytes& e) {
  BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY* pkey = nullptr;
  // The builder refers to bn and be until fromData turns it into parameters, so both are freed
  // only after that.
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1)
    pkey = fromData("RSA", bld);
  // These free functions accept null, so one exit path serves success and every failure.
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return pkey;
}

// A member of another type reads as empty, the same as an absent one.
std::string textMember(const Json& k, const char* name) {
  auto it = k.find(name);
  return it != k.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const EVP_MD* sha256() {
  // Fetched once, on first use, and kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::optional<KeyKind> KindOfAlg(std::string_view alg) {
  if (alg == "RS256") return KeyKind::RSA;
  return std::nullopt;
}

errors::Result<std::map<std::string, PublicKey>> ParseKeySet(std::string_view json) {
  // Must precede the parse, which would otherwise build the nested values first.
  if (!eth::jsonDepthWithin(json)) return fail("invalid key set: " + eth::nestingError());
  auto j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("invalid key set: not a JSON object");
  auto keys = j.find("keys");
  if (keys == j.end() || !keys->is_array()) return fail("invalid key set: no \"keys\" list");
  std::map<std::string, PublicKey> out;
  for (const auto& k : *keys) {
    if (!k.is_object()) continue;
    const std::string kid = textMember(k, "kid");
    const std::string kty = textMember(k, "kty");
    const std::string use = textMember(k, "use");
    // A key without "use" is taken as a signing key; one marked "enc" is skipped.
    if (kid.empty() || (!use.empty() && use != "sig")) continue;
    PublicKey pk;
    pk.alg = textMember(k, "alg");
    EVP_PKEY* raw = nullptr;
    if (kty == "RSA") {
      auto n = b64Member(k, "n"), e = b64Member(k, "e");
      // rsaKey runs only when both numbers were decoded. One malformed key drops the whole set,
      // including keys already read.
      if (!n || !e || !(raw = rsaKey(*n, *e))) return fail("invalid key set: RSA key " + kid + " is malformed");
      pk.kind = KeyKind::RSA;
    } else {
      continue;
    }
    pk.pkey = std::shared_ptr<EVP_PKEY>(raw, PkeyFree{});
    // When two keys share an id, the later one wins.
    out.insert_or_assign(kid, std::move(pk));
  }
  return out;
}

bool VerifySignature(const PublicKey& key, std::string_view alg, std::string_view data,
                     std::span<const uint8_t> sig) {
  auto kind = KindOfAlg(alg);
  // The key's own "alg" is not compared here; that is left to the caller.
  if (!kind || *kind != key.kind || !key.pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports errors with values other than 1, some of them negative, so only 1 counts as a
  // match. No padding is set, which leaves RSA at PKCS#1 v1.5, the scheme of RS256.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, sha256(), nullptr, key.pkey.get()) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace vyn::oauth::detail
