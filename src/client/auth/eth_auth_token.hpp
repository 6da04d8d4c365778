#pragma once
// The older access token with which a client proves to a content node that a chain transaction backs its
// request: content space, library, requesting address and transaction hash, signed by the requester.
//
// Encoded form: the token without its signature as compact JSON
//   {"qspace_id":..,"qlib_id":..,"addr":..,"tx_id":..,"qphash":..,"afgh_pk":..}
// (qspace_id and addr always, the others only when set), in standard Base64. That text is what is signed
// (secp256k1 over its Keccak-256 hash) and the first half of the bearer text; a signed token's bearer adds
// "." and the Base64 of the signature's text ("ES256K_..."). A token belongs to one task at a time.
#include <functional>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::client::auth {

// Signs a 32-byte hash, giving 65 bytes R || S || V.
using SignFunc = std::function<errors::Result<eth::Bytes>(eth::BytesView hash)>;

class EthAuthToken {
 public:
  format::id::ID QSpaceID;
  format::id::ID QLibID;
  std::string EthAddr;        // checksummed "0x" address of the requester
  std::string EthTxID;        // "0x" + 64 lower-case hexadecimal digits
  std::string QPHash;         // content part hash text
  std::string AFGHPublicKey;  // requester's re-encryption public key text
  std::string Signature;      // text of an ES256K signature; never part of the encoded form

  EthAuthToken& WithEthAddr(const eth::Address& addr);
  EthAuthToken& WithTxID(std::string txID);
  EthAuthToken& WithAFGHPublicKey(std::string pk);
  EthAuthToken& WithSignature(std::string sig);

  const format::id::ID& GetQSpaceID() const { return QSpaceID; }
  const format::id::ID& GetQLibID() const { return QLibID; }
  const std::string& GetEthAddr() const { return EthAddr; }
  const std::string& GetEthTxID() const { return EthTxID; }

  // The encoded form (Base64 of the JSON without signature).
  errors::Result<std::string> encodeToBytes() const;

  // Signs the encoded form; a signature of other than 65 bytes is refused, a V of 27 or 28 is lowered to 0
  // or 1. Errors: op "signWithFunc", kind Invalid. A failed signing leaves the encoded form kept and no
  // signature.
  errors::Err SignWithFunc(const SignFunc& sign);
  errors::Err SignWith(const eth::PrivateKey& key);

  // The bearer text. A token with an address must have been signed ("token not signed"); a token without
  // one is anonymous and never signed. Errors: op "ToBearer", kind Invalid.
  errors::Result<std::string> ToBearer();

  // The signature recovers EthAddr over the encoded form; an unsigned token must carry neither address nor
  // transaction. Errors: op "verify", kind Permission.
  errors::Err Verify() const;

  // The encoded form as kept by signing or parsing ("" when not made yet).
  const std::string& tokenString() const { return tokenString_; }

 private:
  friend errors::Result<EthAuthToken> ParseBearer(std::string_view bearer);
  std::string tokenString_;
};

// Verify of a possibly absent token: none fails with "token is nil".
errors::Err Verify(const EthAuthToken* t);

// Reads a bearer text back (for the receiving side): the encoded form, optionally followed by "." and the
// signature's Base64 text. The token keeps the encoded form as received, so Verify checks exactly the bytes
// that were signed. Errors: op "parse token", kind Invalid.
errors::Result<EthAuthToken> ParseBearer(std::string_view bearer);

}  // namespace vyn::client::auth
