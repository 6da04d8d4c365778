#pragma once
// The narrow layer around the KMS private key: its public key, signatures, Diffie-Hellman products and the
// keys derived from it for issuers and their outside users. The provider is the only holder of the key.
#include <memory>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/errors/errors.hpp"

namespace vyn::auth {

class SecpTrustProvider {
 public:
  virtual ~SecpTrustProvider() = default;

  // The point (65 bytes uncompressed) times the KMS key, 65 bytes uncompressed; the callback of every KMS
  // item reader. A point of another form fails with "invalid secp256k1 public key".
  virtual errors::Result<eth::Bytes> ECDH(eth::BytesView point) const = 0;
  // The public key of ExtractExternalUserKey.
  virtual errors::Result<eth::PublicKey> ExternalUserPublicKey(eth::BytesView issuer,
                                                               eth::BytesView identity) const = 0;
  // The signature R || S || V (V 0 or 1) of a 32-byte digest with the outside user's key.
  virtual errors::Result<eth::Bytes> ExternalUserSign(eth::BytesView issuer, eth::BytesView identity,
                                                      eth::BytesView digest) const = 0;
  // The key of an outside user under an issuer ("no user identity provided" for an empty identity).
  virtual errors::Result<eth::PrivateKey> ExtractExternalUserKey(eth::BytesView issuer,
                                                                 eth::BytesView identity) const = 0;
  // The chain address of the issuer's key.
  virtual errors::Result<eth::Address> GetIssuerAddress(eth::BytesView issuer) const = 0;
  virtual eth::PublicKey GetPublicKey() const = 0;
  // The signature R || S || V (V 0 or 1) of a 32-byte digest with the KMS key; another length fails with
  // the chain library's error.
  virtual errors::Result<eth::Bytes> Sign(eth::BytesView digest) const = 0;
};

// The provider over one private key, which it owns and never changes.
class keyedSecpTrustProvider final : public SecpTrustProvider {
 public:
  explicit keyedSecpTrustProvider(eth::PrivateKey sk) : sk_(std::move(sk)), pub_(sk_.publicKey()) {}

  errors::Result<eth::Bytes> ECDH(eth::BytesView point) const override;
  errors::Result<eth::PublicKey> ExternalUserPublicKey(eth::BytesView issuer, eth::BytesView identity) const override;
  errors::Result<eth::Bytes> ExternalUserSign(eth::BytesView issuer, eth::BytesView identity,
                                              eth::BytesView digest) const override;
  errors::Result<eth::PrivateKey> ExtractExternalUserKey(eth::BytesView issuer, eth::BytesView identity) const override;
  errors::Result<eth::Address> GetIssuerAddress(eth::BytesView issuer) const override;
  eth::PublicKey GetPublicKey() const override { return pub_; }
  errors::Result<eth::Bytes> Sign(eth::BytesView digest) const override;

  const eth::PrivateKey& Secret() const { return sk_; }

 private:
  const eth::PrivateKey sk_;
  const eth::PublicKey pub_;
};

std::shared_ptr<keyedSecpTrustProvider> NewKeyedSecpTrustProvider(eth::PrivateKey sk);

}  // namespace vyn::auth
