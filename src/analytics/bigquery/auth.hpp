#pragma once
// Service-account credentials and OAuth 2.0 access tokens for them: a JWT assertion signed with the
// account's RSA key (RS256) is exchanged at the account's token URI for a bearer token (RFC 7523), which
// is kept until shortly before it expires.
//
// The credentials file is the JSON key file of a service account: "type" "service_account",
// "project_id", "private_key_id", "private_key" (PKCS#8 PEM), "client_email", "token_uri".
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "src/errors/errors.hpp"

namespace vyn::analytics::bigquery {

inline constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

class ServiceAccount {
 public:
  // Reads a key file. Fails (Invalid) for another credentials type, a missing member or a key that does not
  // read; the key never appears in an error.
  static errors::Result<std::shared_ptr<ServiceAccount>> Load(const std::string& path);
  static errors::Result<std::shared_ptr<ServiceAccount>> FromJson(std::string_view json);
  // The file given, else the one named by GOOGLE_APPLICATION_CREDENTIALS, else the user's application
  // default credentials (~/.config/gcloud/application_default_credentials.json).
  static errors::Result<std::shared_ptr<ServiceAccount>> Find(const std::string& path);
  ~ServiceAccount();

  const std::string& ProjectId() const { return projectId_; }
  const std::string& ClientEmail() const { return clientEmail_; }
  const std::string& TokenUri() const { return tokenUri_; }
  const std::string& KeyId() const { return keyId_; }

  // header.claims.signature, all base64url: {"alg":"RS256","typ":"JWT","kid":..} and
  // {"iss":email,"scope":scope,"aud":token_uri,"iat":now,"exp":now+3600}.
  errors::Result<std::string> SignedAssertion(std::string_view scope, int64_t nowSeconds) const;

 private:
  ServiceAccount() = default;
  std::string projectId_, keyId_, clientEmail_, tokenUri_;
  struct Key;
  std::unique_ptr<Key> key_;
};

// Bearer tokens of one account, fetched on first use and again 60 s before they expire.
class TokenSource {
 public:
  TokenSource(std::shared_ptr<ServiceAccount> account, std::string scope)
      : account_(std::move(account)), scope_(std::move(scope)) {}
  errors::Result<std::string> Token(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<ServiceAccount> account_;
  std::string scope_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point expires_{};
};

}  // namespace vyn::analytics::bigquery
