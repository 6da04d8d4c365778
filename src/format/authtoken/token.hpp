#pragma once
// The access token: a signed bearer token that proves a right on a content space, library or object. Its
// text is a 6-character prefix (type, signature type, format) followed by the Base58 text of its body:
// the signature (if signed), then the payload (an embedded token for client tokens, then the token data,
// raw-DEFLATE compressed in the compressed formats).
//
// A token belongs to one task at a time: encoding, decoding and signing fill its caches.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/errors/errors.hpp"
#include "src/format/authtoken/token_data.hpp"
#include "src/format/authtoken/types.hpp"
#include "src/format/sign/sign.hpp"

namespace vyn::format::authtoken {

inline constexpr size_t prefixLen = 6;

// Byte counts recorded by encoding and decoding, shown by Explain.
struct encodingDetails {
  int64_t full = 0;
  int64_t encLegacyBody = 0;
  int64_t decLegacyBody = 0;
  int64_t encLegacySignature = 0;
  int64_t decLegacySignature = 0;
  int64_t uncompressedTokenDataLen = 0;
  int64_t compressedTokenDataLen = 0;
  int64_t payloadLen = 0;
  int64_t embeddedLength = 0;
  int64_t embeddedPrefix = 0;
  int64_t embeddedBody = 0;
};

// Signs a 32-byte digest, giving the 65-byte signature R || S || V.
using CalcECDSA = std::function<errors::Result<eth::Bytes>(eth::BytesView digest)>;
// The address that must have signed tokens for a content ID.
using GetTrustedAddress = std::function<errors::Result<eth::Address>(const id::ID& qid)>;

// Nesting of embedded and carried tokens deeper than this is refused.
inline constexpr int kMaxTokenNesting = 4;
// Longer token texts are refused before decoding: Base58 decoding takes time quadratic in the length.
inline constexpr size_t kMaxTokenTextLength = 32 * 1024;
// Clock difference tolerated when a signed link's issue time is checked.
inline constexpr std::chrono::nanoseconds kSignedLinkTimeSkew = std::chrono::minutes(1);
// Inflated token data larger than this is refused.
inline constexpr size_t kMaxTokenDataSize = 1 << 20;

class Token : public TokenData {
 public:
  const tokenType* Type = nullptr;
  const tokenFormat* Format = nullptr;
  const TokenSigType* SigType = nullptr;
  sign::Sig Signature;
  std::shared_ptr<Token> Embedded;
  int64_t EmbeddedLength = 0;

  TokenData& claims() { return *this; }
  const TokenData& claims() const { return *this; }

  // True when the type, format or signature type is absent or the unknown entry.
  bool IsNil() const;
  // A copy in the given format (the default format when none) without embedded token and caches.
  std::shared_ptr<Token> With(const tokenFormat* format = nullptr) const;

  std::string LegacyAddr() const;
  std::string LegacyTxID() const;
  bool HasEthAddr() const { return !EthAddr.isZero(); }
  bool HasEthTxHash() const { return !EthTxHash.isZero(); }
  id::ID GetQSpaceID() const;
  id::ID GetQLibID() const;
  id::ID GetQID() const;

  // ---- signing and verification ----
  errors::Err SignWith(const eth::PrivateKey& clientSK);
  errors::Err SignWithT(const eth::PrivateKey& clientSK, const TokenSigType* sigType);
  errors::Err SignWithFunc(const eth::Address& signAddr, const CalcECDSA& calc);
  errors::Err SignWithFuncT(const eth::Address& signAddr, const CalcECDSA& calc, const TokenSigType* sigType);
  errors::Result<eth::Address> SignerAddress();
  errors::Err VerifySignatureFrom(const eth::Address& trusted);
  // maxValidity and timeSkew of -1 both: no time checks.
  errors::Err Verify(const GetTrustedAddress& getTrustedAddress, std::chrono::nanoseconds maxValidity,
                     std::chrono::nanoseconds timeSkew);
  errors::Err VerifyTimes(std::chrono::nanoseconds maxValidity, std::chrono::nanoseconds timeSkew) const;
  // For a token received from outside: a state-channel token, or the state-channel token inside a client
  // token, must be signed by the trusted KMS address (Validate accepts any signer for it).
  errors::Err VerifyKMSSigner(const eth::Address& kms);

  // ---- validation ----
  errors::Err Validate();
  errors::Err VerifySignature();
  errors::Err VerifySignedLink(std::string_view srcQID, std::string_view linkPath);

  // ---- text form ----
  errors::Result<std::string> Encode();
  // Fills this fresh token from a text.
  errors::Err Decode(std::string_view s);
  // The cached text, else Encode; "auth.token.encoding.error" when encoding fails.
  std::string String();
  errors::Result<std::string> OriginalBearer() const;
  std::string MarshalText() { return String(); }
  errors::Err UnmarshalText(std::string_view text);

  // ---- explanation ----
  std::string Explain();

  // ---- payload building ----
  // The body: the signature bytes (if signed) followed by the payload.
  errors::Result<eth::Bytes> encodeBytes();
  // The embedded part and the (compressed) token data, cached.
  errors::Result<eth::Bytes> payloadBytes();
  // The uncompressed token data, cached.
  errors::Result<eth::Bytes> tokenDataBytes();
  // The 6-character prefix.
  std::string prefixText() const;
  std::string prefixDescription() const;
  const encodingDetails& details() const { return encDetails_; }

 private:
  friend class TokenDataLegacy;
  friend std::string explain(Token& t, const std::string& indent, bool embedded);

  errors::Err sign(const eth::Address& signAddr, const CalcECDSA& calc, const TokenSigType* sigType);
  errors::Result<eth::Hash32> hashToken(const TokenSigType* sigType);
  errors::Err decode(std::string_view s, int depth);
  errors::Err decodeBody(eth::BytesView body, int depth);
  errors::Err decodePayload(eth::BytesView payload, int depth);
  void clearCaches();
  errors::Err decodePrefix(std::string_view prefix, bool legacyFallback, std::string_view whole, int depth,
                           bool& complete);

  // Legacy text forms.
  errors::Result<std::string> encodeLegacy();
  errors::Result<eth::Bytes> encodeLegacySigBytes() const;
  errors::Err decodeLegacyString(std::string_view s, int depth);
  // Whether the text is in the legacy-signed form, and the error of reading it.
  std::pair<bool, errors::Err> decodeLegacySigned(std::string_view s, int depth);
  errors::Err decodeLegacySignature(std::string_view sigText);

  std::string encoded_;
  eth::Bytes payload_;
  eth::Bytes uncompressedTokenData_;
  encodingDetails encDetails_;
};

using TokenPtr = std::shared_ptr<Token>;

// A token with the three entries, empty claims and an empty context.
TokenPtr New(const tokenType* type, const tokenFormat* format, const TokenSigType* sigType);
// The empty text gives an unset token; on error no token.
errors::Result<TokenPtr> FromString(std::string_view s);
inline errors::Result<TokenPtr> Parse(std::string_view s) { return FromString(s); }
// FromString, then VerifyKMSSigner: the way to accept a token text from outside.
errors::Result<TokenPtr> FromStringTrusted(std::string_view s, const eth::Address& kms);
bool IsNil(const Token* t);
bool Equal(Token* a, Token* b);

// The explanation of a token; "token is nil" for none.
std::string Explain(Token* t);
// The explanation of a token with an indent; an embedded token leaves out its own text block.
std::string explain(Token& t, const std::string& indent, bool embedded);

// Whether legacy claims carry the old-style state-channel authorisation of the KMS.
bool isVynClientToken(const TokenDataLegacy& l, bool withSignature);

// A short, non-secret form of a token text for errors and logs: its prefix and a few characters.
std::string redacted(std::string_view tokenText);

}  // namespace vyn::format::authtoken
