/*
 * Wraps one private key behind signing, Diffie-Hellman and key-derivation calls. Sign and ECDH use
 * that key directly, while the issuer and outside-user methods first derive another key from it on
 * each call. The key never changes and no derived key is kept, so the methods share no mutable
 * state and need no order of calls.
 */
#include "src/auth/trust_provider.hpp"

#include "src/crypto/secp_keys.hpp"

namespace vyn::auth {
namespace {

// Sign and ExternalUserSign both go through here. A failure keeps just the chain library's message
// text, and the fixed signature is copied into a byte vector.
errors::Result<eth::Bytes> signWith(const eth::PrivateKey& key, eth::BytesView digest) {
  auto sig = eth::Sign(digest, key);
  if (!sig) return std::unexpected(errors::Str(sig.error().message));
  return eth::Bytes(sig->begin(), sig->end());
}

}  // namespace

std::shared_ptr<keyedSecpTrustProvider> NewKeyedSecpTrustProvider(eth::PrivateKey sk) {
  return std::make_shared<keyedSecpTrustProvider>(std::move(sk));
}

errors::Result<eth::Bytes> keyedSecpTrustProvider::ECDH(eth::BytesView point) const {
  return crypto::EcdsaECDH(point, sk_);
}

errors::Result<eth::Bytes> keyedSecpTrustProvider::Sign(eth::BytesView digest) const { return signWith(sk_, digest); }

errors::Result<eth::Address> keyedSecpTrustProvider::GetIssuerAddress(eth::BytesView issuer) const {
  auto key = crypto::MakeIssuerKey(sk_, issuer);
  if (!key) return std::unexpected(key.error());
  return key->address();
}

errors::Result<eth::PrivateKey> keyedSecpTrustProvider::ExtractExternalUserKey(eth::BytesView issuer,
                                                                              eth::BytesView identity) const {
  return crypto::MakeExternalUserKey(sk_, issuer, identity);
}

errors::Result<eth::PublicKey> keyedSecpTrustProvider::ExternalUserPublicKey(eth::BytesView issuer,
                                                                            eth::BytesView identity) const {
  auto key = crypto::MakeExternalUserKey(sk_, issuer, identity);
  if (!key) return std::unexpected(key.error());
  return key->publicKey();
}

errors::Result<eth::Bytes> keyedSecpTrustProvider::ExternalUserSign(eth::BytesView issuer, eth::BytesView identity,
                                                                   eth::BytesView digest) const {
  // Uses the same derivation and argument order as ExternalUserPublicKey; if they differed, the
  // signature would not verify against that public key.
  auto key = crypto::MakeExternalUserKey(sk_, issuer, identity);
  if (!key) return std::unexpected(key.error());
  return signWith(*key, digest);
}

}  // namespace vyn::auth
