/*
 * Turns a service-account key file into short-lived bearer tokens. Find picks a path, Load reads
 * the file, and FromJson checks the members and decodes the RSA key, so an account that reaches a
 * caller has an email, a token URI and a key to sign with. TokenSource has that account sign an
 * assertion, posts it to the token URI and keeps the token it gets back. The cached token and its
 * expiry are shared between callers under one mutex.
 */
#include "src/analytics/bigquery/auth.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "eth/common/nesting.hpp"
#include "src/analytics/bigquery/http.hpp"
#include "src/client/api/http_client.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::analytics::bigquery {

using client::api::Escape;

namespace {

// The raw URL alphabet has no padding and no '.', so the encoded parts can be joined with dots.
std::string b64url(std::string_view s) {
  return util::encoding::Base64Encode(util::encoding::asBytes(s), util::encoding::kBase64RawURL);
}

const auto credFail = errors::Template("load service account credentials", errors::K::Invalid);

}  // namespace

// Defined here so that the header needs no OpenSSL types. It owns pkey; EVP_PKEY_free accepts
// null, so a Key not yet filled can be destroyed too.
struct ServiceAccount::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Defaulted here rather than in the header because deleting key_ needs the complete Key type.
ServiceAccount::~ServiceAccount() = default;

errors::Result<std::shared_ptr<ServiceAccount>> ServiceAccount::FromJson(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which is not an object either, so
  // one check covers both cases.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return std::unexpected(credFail("reason", "credentials are not a JSON object"));
  // A member that is absent or not a string reads as empty, so the checks below need to test only
  // for empty.
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  if (text("type") != "service_account")
    return std::unexpected(credFail("reason", "unsupported credentials type", "type", text("type")));
  std::shared_ptr<ServiceAccount> a(new ServiceAccount());
  a->projectId_ = text("project_id");
  a->keyId_ = text("private_key_id");
  a->clientEmail_ = text("client_email");
  a->tokenUri_ = text("token_uri").empty() ? std::string(kDefaultTokenUri) : text("token_uri");
  const std::string pem = text("private_key");
  if (a->clientEmail_.empty()) return std::unexpected(credFail("reason", "missing client_email"));
  if (pem.empty()) return std::unexpected(credFail("reason", "missing private_key"));
  // The BIO reads pem's bytes in place, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // PEM can hold other key types, such as EC, that decode without error; they are refused here
  // because the assertion header promises RS256. No Key owns pkey yet, so this path frees it by
  // hand.
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return std::unexpected(credFail("reason", "private_key is not an RSA key in PEM form"));
  }
  a->key_ = std::make_unique<Key>();
  a->key_->pkey = pkey;
  return a;
}

errors::Result<std::shared_ptr<ServiceAccount>> ServiceAccount::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::E("load service account credentials", errors::K::IO, "file", path, "reason", "cannot open"));
  std::stringstream ss;
  ss << in.rdbuf();
  auto a = FromJson(ss.str());
  // FromJson does not know where its text came from, so the path is added here.
  if (!a) return std::unexpected(errors::E("load service account credentials", a.error(), "file", path));
  return a;
}

errors::Result<std::shared_ptr<ServiceAccount>> ServiceAccount::Find(const std::string& path) {
  // The first source that is set decides: if its file fails to load, that error is returned and
  // the later sources are not tried. An environment variable set to an empty string counts as
  // unset.
  if (!path.empty()) return Load(path);
  if (const char* env = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); env && *env) return Load(env);
  if (const char* home = std::getenv("HOME"); home && *home)
    return Load(std::string(home) + "/.config/gcloud/application_default_credentials.json");
  return std::unexpected(credFail("reason", "no credentials found"));
}

errors::Result<std::string> ServiceAccount::SignedAssertion(std::string_view scope, int64_t now) const {
  nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!keyId_.empty()) header["kid"] = keyId_;
  // now is Unix time in seconds: 1700000000 gives an exp of 1700003600, one hour later.
  nlohmann::ordered_json claims = {{"iss", clientEmail_}, {"scope", scope}, {"aud", tokenUri_}, {"iat", now}, {"exp", now + 3600}};
  const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The call with a null buffer only reports the room needed, 256 bytes for a 2048-bit key; the
  // second call signs and sets len to the size written.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(errors::E("sign token assertion", errors::K::Internal, "reason", "RS256 signing failed"));
  return input + "." + b64url(sig);
}

errors::Result<std::string> TokenSource::Token(std::chrono::steady_clock::time_point deadline) {
  // Held through the request as well, so callers that arrive during a fetch wait and then find the
  // new token instead of each fetching one.
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  // With a lifetime of 3600 s the token is reused for just under 3540 s; one of 60 s or less is
  // fetched anew on each call.
  if (!token_.empty() && now + std::chrono::seconds(60) < expires_) return token_;
  // The claims need wall-clock time, while expiry is tracked on the steady clock, which clock
  // adjustments do not move.
  const int64_t unixNow =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto assertion = account_->SignedAssertion(scope_, unixNow);
  if (!assertion) return std::unexpected(assertion.error());
  HttpRequest req;
  req.method = "POST";
  req.url = account_->TokenUri();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=" + Escape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + Escape(*assertion);
  req.deadline = deadline;
  auto resp = Send(req);
  static const auto fail = errors::Template("fetch access token", errors::K::Permission);
  if (!resp) return std::unexpected(fail(resp.error(), "token_uri", req.url));
  // A body nested too deeply is never parsed; it becomes null and takes the failure branch below.
  auto j = eth::jsonDepthWithin(resp->body) ? nlohmann::json::parse(resp->body, nullptr, false) : nlohmann::json();
  if (resp->status != 200 || !j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    std::string reason = "no access token in the answer";
    if (j.is_object() && j.contains("error")) {
      // OAuth errors carry a string here, giving a reason such as "invalid_grant: Invalid JWT";
      // another shape is shown as its JSON text.
      reason = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
      if (j.contains("error_description") && j["error_description"].is_string())
        reason += ": " + j["error_description"].get<std::string>();
    }
    return std::unexpected(fail("token_uri", req.url, "http_status_code", resp->status, "reason", reason));
  }
  token_ = j["access_token"].get<std::string>();
  int64_t ttl = j.contains("expires_in") && j["expires_in"].is_number() ? j["expires_in"].get<int64_t>() : 3600;
  // Counted from before the request was sent, so time spent waiting for the answer shortens the
  // cached life instead of stretching it.
  expires_ = now + std::chrono::seconds(ttl);
  return token_;
}

}  // namespace vyn::analytics::bigquery
