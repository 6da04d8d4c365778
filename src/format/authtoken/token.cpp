/*
 * Creates tokens and turns their claims into the bytes that are signed and sent. The work is
 * layered: tokenDataBytes encodes the claims, payloadBytes puts an embedded token in front and
 * compresses, and encodeBytes adds the signature. The two lower layers cache their results, so a
 * changed claim reaches the bytes only after clearCaches, which signing and With call. Along the
 * way the sizes of the parts are noted in encDetails_.
 */
#include "src/format/authtoken/token.hpp"

#include "eth/common/hex.hpp"
#include "src/util/compress/compress.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::authtoken {

TokenPtr New(const tokenType* type, const tokenFormat* format, const TokenSigType* sigType) {
  auto t = std::make_shared<Token>();
  t->Type = type;
  t->Format = format;
  t->SigType = sigType;
  // An empty map rather than null lets callers write context entries right after New.
  t->Ctx = std::make_shared<structured::Map>();
  return t;
}

bool IsNil(const Token* t) { return t == nullptr || t->IsNil(); }

bool Token::IsNil() const {
  return Type == nullptr || Format == nullptr || SigType == nullptr || Type == Types.Unknown() ||
         Format == Formats.Unknown() || SigType == SigTypes.Unknown();
}

std::shared_ptr<Token> Token::With(const tokenFormat* format) const {
  auto t = std::make_shared<Token>(*this);
  // A nil token is copied as it is, without applying the requested format.
  if (IsNil()) return t;
  t->Format = format ? format : Formats.Default();
  t->Embedded = nullptr;
  // The copied caches hold bytes in the old format and would otherwise be returned for the new
  // one.
  t->clearCaches();
  return t;
}

// An empty cache means not yet computed, so clearing is all it takes to force a new encoding.
void Token::clearCaches() {
  encoded_.clear();
  payload_.clear();
  uncompressedTokenData_.clear();
}

std::string Token::LegacyAddr() const { return EthAddr.isZero() ? Subject : EthAddr.hex(); }
std::string Token::LegacyTxID() const { return EthTxHash.isZero() ? std::string() : EthTxHash.hex(); }

// The token's own ID wins; otherwise the search goes down the chain of embedded tokens and ends
// with an empty ID. The next two methods work alike.
id::ID Token::GetQSpaceID() const {
  if (!SID.IsNil()) return SID;
  return Embedded ? Embedded->GetQSpaceID() : id::ID();
}
id::ID Token::GetQLibID() const {
  if (!LID.IsNil()) return LID;
  return Embedded ? Embedded->GetQLibID() : id::ID();
}
id::ID Token::GetQID() const {
  if (!QID.IsNil()) return QID;
  return Embedded ? Embedded->GetQID() : id::ID();
}

// A null entry takes the prefix of the unknown entry, so an incomplete token still gets a prefix
// text.
std::string Token::prefixText() const {
  std::string p;
  p += Type ? Type->Prefix : Types.Unknown()->Prefix;
  p += SigType ? SigType->Prefix : SigTypes.Unknown()->Prefix;
  p += Format ? Format->Prefix : Formats.Unknown()->Prefix;
  return p;
}

std::string Token::prefixDescription() const {
  auto part = [](auto* e, auto* unknown) {
    auto* x = e ? e : unknown;
    return std::string(x->Prefix) + "=" + std::string(x->Name);
  };
  return part(Type, Types.Unknown()) + " " + part(SigType, SigTypes.Unknown()) + " " +
         part(Format, Formats.Unknown());
}

errors::Result<eth::Bytes> Token::tokenDataBytes() {
  if (!uncompressedTokenData_.empty()) return uncompressedTokenData_;
  errors::Result<eth::Bytes> data = eth::Bytes{};
  if (Format == Formats.Legacy()) {
    TokenDataLegacy l;
    l.CopyFromTokenData(*this);
    auto js = l.MarshalJSON();
    if (!js) return std::unexpected(errors::E("encode legacy token", errors::K::Invalid, js.error()));
    data = eth::toBytes(*js);
  } else if (Format == Formats.Json() || Format == Formats.JsonCompressed()) {
    // Both JSON formats share this encoding, as both CBOR formats share theirs. Compression is
    // left to payloadBytes, which keeps this cache usable for the EIP-191 digest.
    data = EncodeJSON();
  } else if (Format == Formats.Cbor() || Format == Formats.CborCompressed()) {
    data = EncodeCBOR();
  } else if (Format == Formats.Custom()) {
    // Qualified because Token has an Encode of its own, which gives the token text and not the
    // encoded claims.
    data = TokenData::Encode();
  }
  if (!data) return data;
  uncompressedTokenData_ = *data;
  encDetails_.uncompressedTokenDataLen = static_cast<int64_t>(data->size());
  return data;
}

errors::Result<eth::Bytes> Token::payloadBytes() {
  if (!payload_.empty()) return payload_;
  eth::Bytes out;
  if (Type == Types.Client() && Embedded) {
    // Includes the embedded token's signature and uses its own format, so it travels as a complete
    // token.
    auto body = Embedded->encodeBytes();
    if (!body)
      return std::unexpected(errors::E(errors::Default(errors::K::Invalid), "reason",
                                       "failed to encode embedded token", body.error()));
    const std::string prefix = Embedded->prefixText();
    // The length covers prefix and body but not itself. A 200-byte body with the 6-character
    // prefix gives 206, which takes two varint bytes, so EmbeddedLength becomes 208.
    const uint64_t n = prefix.size() + body->size();
    util::encoding::AppendUvarint(out, n);
    // Must be read before the prefix is appended: at this point the buffer holds nothing but the
    // length, so its size is that of the varint.
    encDetails_.embeddedLength = static_cast<int64_t>(out.size());
    encDetails_.embeddedPrefix = static_cast<int64_t>(prefix.size());
    encDetails_.embeddedBody = static_cast<int64_t>(body->size());
    EmbeddedLength = static_cast<int64_t>(n + out.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), body->begin(), body->end());
  }
  auto data = tokenDataBytes();
  if (!data) return data;
  if (Format == Formats.Legacy()) {
    // A legacy text carries Base64(JSON), and its signature covers those characters as they travel.
    const std::string b = util::encoding::Base64Encode(*data);
    // Records the size of the JSON, not of the longer Base64 text that goes into the payload.
    encDetails_.compressedTokenDataLen = static_cast<int64_t>(data->size());
    out.insert(out.end(), b.begin(), b.end());
  } else if (Format == Formats.JsonCompressed() || Format == Formats.CborCompressed()) {
    // Compresses the token data alone; an embedded part already in the buffer stays as it is.
    // ES256K signs the compressed bytes, so another compression level can change the digest of the
    // same claims.
    auto z = util::compress::Compress(*data, util::compress::Format::Raw, util::compress::kBestCompression);
    if (!z) return std::unexpected(errors::E("compress", errors::K::Invalid, errors::Str(z.error())));
    encDetails_.compressedTokenDataLen = static_cast<int64_t>(z->size());
    out.insert(out.end(), z->begin(), z->end());
  } else {
    encDetails_.compressedTokenDataLen = static_cast<int64_t>(data->size());
    out.insert(out.end(), data->begin(), data->end());
  }
  encDetails_.payloadLen = static_cast<int64_t>(out.size());
  payload_ = out;
  return out;
}

errors::Result<eth::Bytes> Token::encodeBytes() {
  auto payload = payloadBytes();
  if (!payload) return payload;
  // Without a usable signature type the body is the bare payload, with no room kept for a
  // signature.
  if (!HasSig(SigType) || SigType == SigTypes.Unknown()) return payload;
  auto sig = Signature.Bytes();
  eth::Bytes out(sig.begin(), sig.end());
  out.insert(out.end(), payload->begin(), payload->end());
  return out;
}

// Up to 12 characters come back whole. A text of 40 gives its first 12 followed by "...(40
// chars)".
std::string redacted(std::string_view text) {
  constexpr size_t kShown = 12;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...(" + std::to_string(text.size()) + " chars)";
}

}  // namespace vyn::format::authtoken
