#pragma once
// The KMS authority of a node: the trust provider of its KMS key, plus the access tokens it signs and the
// check of its own address. A node configured with a KMS account has exactly one, built once at start and
// only read afterwards, so any number of request handlers use it at once without locks.
#include <cstdint>
#include <memory>
#include <string_view>

#include "eth/common/address.hpp"
#include "src/auth/auth_config.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/errors/errors.hpp"
#include "src/errors/value.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/format/id/id.hpp"
#include "src/format/sign/sign.hpp"

namespace vyn::auth {

class SecpAuthorizer : public SecpTrustProvider {
 public:
  // A state-channel token ("asc", ES256K, uncompressed JSON) for the content, signed by the KMS key: the
  // subject is the user id text as given, issued at the given milliseconds since the Unix epoch, expiring
  // TokenExpiration seconds later; the context when it has an entry. The token's address is the KMS
  // address.
  virtual errors::Result<format::authtoken::TokenPtr> AuthorizeDirect(
      const format::id::ID& sid, const format::id::ID& lid, const format::id::ID& qid, std::string_view userId,
      std::string_view grant, std::int64_t issuedAtMillis, const errors::MapPtr& ctx) const = 0;
  // A plain token ("apl", ES256K, uncompressed JSON) with only the three identifiers and the context;
  // the user id and the time are not used. A signing failure is logged as a warning and returned.
  virtual errors::Result<format::authtoken::TokenPtr> AuthorizePlainToken(
      const format::id::ID& sid, const format::id::ID& lid, const format::id::ID& qid, std::string_view userId,
      std::int64_t issuedAtMillis, const errors::MapPtr& ctx) const = 0;
  // Whether the address is the KMS address.
  virtual bool ValidateTrustAddress(const eth::Address& address) const = 0;
};

class authorizer final : public SecpAuthorizer {
 public:
  authorizer(std::shared_ptr<const SecpTrustProvider> provider, std::shared_ptr<const AuthConfig> cfg);

  errors::Result<format::authtoken::TokenPtr> AuthorizeDirect(const format::id::ID& sid, const format::id::ID& lid,
                                                             const format::id::ID& qid, std::string_view userId,
                                                             std::string_view grant, std::int64_t issuedAtMillis,
                                                             const errors::MapPtr& ctx) const override;
  errors::Result<format::authtoken::TokenPtr> AuthorizePlainToken(const format::id::ID& sid, const format::id::ID& lid,
                                                                 const format::id::ID& qid, std::string_view userId,
                                                                 std::int64_t issuedAtMillis,
                                                                 const errors::MapPtr& ctx) const override;
  bool ValidateTrustAddress(const eth::Address& address) const override { return address == addr_; }

  errors::Result<eth::Bytes> ECDH(eth::BytesView point) const override { return provider_->ECDH(point); }
  errors::Result<eth::PublicKey> ExternalUserPublicKey(eth::BytesView issuer, eth::BytesView identity) const override {
    return provider_->ExternalUserPublicKey(issuer, identity);
  }
  errors::Result<eth::Bytes> ExternalUserSign(eth::BytesView issuer, eth::BytesView identity,
                                              eth::BytesView digest) const override {
    return provider_->ExternalUserSign(issuer, identity, digest);
  }
  errors::Result<eth::PrivateKey> ExtractExternalUserKey(eth::BytesView issuer,
                                                         eth::BytesView identity) const override {
    return provider_->ExtractExternalUserKey(issuer, identity);
  }
  errors::Result<eth::Address> GetIssuerAddress(eth::BytesView issuer) const override {
    return provider_->GetIssuerAddress(issuer);
  }
  eth::PublicKey GetPublicKey() const override { return provider_->GetPublicKey(); }
  errors::Result<eth::Bytes> Sign(eth::BytesView digest) const override { return provider_->Sign(digest); }

  const eth::Address& Address() const { return addr_; }
  const AuthConfig& Config() const { return *cfg_; }

  // Equal when they wrap the same provider and configuration and have the same address.
  bool operator==(const authorizer& o) const {
    return provider_ == o.provider_ && cfg_ == o.cfg_ && addr_ == o.addr_;
  }

 private:
  errors::Result<format::authtoken::TokenPtr> signToken(format::authtoken::TokenPtr t) const;

  std::shared_ptr<const SecpTrustProvider> provider_;
  std::shared_ptr<const AuthConfig> cfg_;
  eth::Address addr_;  // Keccak-256 of the provider's public key x || y, last 20 bytes
};

// The authority over a provider and the shared authority settings (a null configuration stands for one
// with the construction defaults). Never fails.
std::shared_ptr<SecpAuthorizer> NewSecpAuthorizer(std::shared_ptr<const SecpTrustProvider> provider,
                                                  std::shared_ptr<const AuthConfig> cfg);

// The address that signed the digest: ES256K and EIP-191 signatures have a V of 27 or 28 lowered to 0 or 1,
// other codes are recovered as they stand; recovery needs 65 bytes with V of 0 to 3.
errors::Result<eth::Address> SigToAddress(const format::sign::Sig& sig, eth::BytesView digest);

}  // namespace vyn::auth
