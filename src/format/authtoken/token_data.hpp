#pragma once
// The claims of an access token and their three byte forms (JSON, CBOR, custom), and the claims of the
// legacy formats.
#include <cstdint>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"
#include "src/format/authtoken/types.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/format/sign/sign.hpp"
#include "src/format/structured/tree.hpp"
#include "src/utc/utc.hpp"

namespace vyn::format::authtoken {

struct TokenData {
  eth::Hash EthTxHash;
  eth::Address EthAddr;
  std::string AFGHPublicKey;
  hash::Ref QPHash;
  id::ID SID;
  id::ID LID;
  id::ID QID;
  std::string Subject;
  authtoken::Grant Grant;
  utc::UTC IssuedAt;
  utc::UTC Expires;
  structured::MapRef Ctx;

  // JSON: {"txh","adr","apk","qph","spc","lib","qid","sub","gra","iat","exp","ctx"}, empty ones left out.
  errors::Result<eth::Bytes> EncodeJSON() const;
  errors::Err DecodeJSON(eth::BytesView b);
  // CBOR map with the same keys in canonical order; IDs, hashes and times keep their tags.
  errors::Result<eth::Bytes> EncodeCBOR() const;
  errors::Err DecodeCBOR(eth::BytesView b);
  // The custom form: ten length-prefixed fields and the context as one CBOR value. No subject.
  errors::Result<eth::Bytes> Encode() const;
  errors::Err Decode(eth::BytesView b);

  // The text under "vyn:ip-geo" in the context ("" when absent or not a text).
  std::string IPGeo() const;
  // The user ID of the signer address; no ID when the address is zero.
  id::ID Signer() const;
  // The claims as JSON with "0x" hexadecimal hashes and UTC texts (for people).
  std::string AsJSON() const;
  std::string AsJSONIndent(std::string_view prefix, std::string_view indent) const;
};

class Token;

// Claims of the legacy formats.
class TokenDataLegacy {
 public:
  std::string EthAddr;
  std::string EthTxHash;
  std::string QPHash;
  std::string AFGHPublicKey;
  id::ID QSpaceID;
  id::ID QLibID;
  id::ID QID;
  std::string GrantType;
  int64_t IssuedAt = 0;
  int64_t Expires = 0;
  std::string IPGeo;
  structured::MapRef Ctx;
  bool TxRequired = false;
  sign::Sig AuthSig;
  std::string Tok;

  errors::Result<std::string> MarshalJSON() const;
  errors::Err UnmarshalJSON(std::string_view json);
  // The JSON text; "" when it cannot be written.
  std::string String() const;

  // Replaces the token's claims by these legacy claims, for the given token type.
  void CopyToTokenData(Token& t, const tokenType* type) const;
  // Fills these claims from the token (a client token: from its embedded token).
  void CopyFromTokenData(const Token& t);
};

inline constexpr const char* kIPGeoKey = "vyn:ip-geo";

}  // namespace vyn::format::authtoken
