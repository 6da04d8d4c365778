/*
 * Turns auth tokens into text and back. The text is a prefix naming type, signature type and
 * format, followed by a Base58 body of signature, payload and, for client tokens, an embedded
 * token ahead of the token data. Decoding goes from decode to decodePrefix, decodeBody and
 * decodePayload, which calls the middle two again for an embedded token, one level deeper. Legacy
 * forms leave this path early, and a non-empty text is validated last. The text is kept in
 * encoded_, which String and OriginalBearer read.
 */
#include "src/format/authtoken/token.hpp"
#include "src/util/compress/compress.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::authtoken {
namespace {

constexpr std::string_view kEncodingError = "auth.token.encoding.error";

// Formats are compared by address, so Format has to point at one of the objects that Formats hands
// out.
bool compressed(const tokenFormat* f) { return f == Formats.JsonCompressed() || f == Formats.CborCompressed(); }

}  // namespace

// Validates before anything is written, so an invalid token gives an error and leaves encoded_ as
// it was. A nil token is not an error and gives an empty text.
errors::Result<std::string> Token::Encode() {
  if (IsNil()) return std::string();
  if (auto err = Validate()) return std::unexpected(errors::E("encode auth token", err));
  if (Format == Formats.Legacy()) return encodeLegacy();
  auto body = encodeBytes();
  if (!body)
    return std::unexpected(
        errors::E("encode auth token", errors::K::Invalid, "format", Format->String(), body.error()));
  encoded_ = prefixText() + util::encoding::Base58Encode(*body);
  encDetails_.full = static_cast<int64_t>(encoded_.size());
  return encoded_;
}

std::string Token::String() {
  // A text already held is returned without encoding again; Encode is the call that builds it anew
  // from the fields.
  if (!encoded_.empty()) return encoded_;
  auto s = Encode();
  return s ? *s : std::string(kEncodingError);
}

errors::Result<std::string> Token::OriginalBearer() const {
  if (encoded_.empty())
    return std::unexpected(errors::E("original bearer", errors::K::NotExist, "reason", "no original"));
  return encoded_;
}

errors::Err Token::UnmarshalText(std::string_view text) {
  if (auto err = Decode(text)) return errors::E("unmarshal auth token", err);
  return nullptr;
}

errors::Err Token::Decode(std::string_view s) { return decode(s, 0); }

// Looks up the three parts of a prefix. With the legacy fallback, a prefix that is not fully known makes
// the whole text a legacy token (complete is then set).
errors::Err Token::decodePrefix(std::string_view prefix, bool legacyFallback, std::string_view whole, int depth,
                                bool& complete) {
  complete = false;
  // This check comes before the legacy fallback, so a text shorter than a prefix is refused
  // without being tried as a legacy token.
  if (prefix.size() < prefixLen)
    return errors::E("decode token prefix", errors::K::Invalid, "reason", "prefix too short", "prefix",
                     redacted(prefix));
  // Characters 0 to 2 name the type, 3 the signature type, and 4 and 5 the format. A part that is
  // not known leaves a null pointer, which the next check relies on.
  Type = Types.FromPrefix(prefix.substr(0, 3));
  SigType = SigTypes.FromPrefix(prefix.substr(3, 1));
  Format = Formats.FromPrefix(prefix.substr(4, 2));
  if (Type && SigType && Format) return nullptr;
  const char* reason = !Type ? "invalid type prefix" : !SigType ? "invalid signature prefix" : "invalid format prefix";
  // Serves as the cause in the final error when the fallback is off; otherwise the result of the
  // legacy attempt replaces it.
  errors::Err legacyErr = errors::Str("no legacy form");
  if (legacyFallback) {
    Format = Formats.Legacy();
    legacyErr = decodeLegacyString(whole, depth);
    if (!legacyErr) {
      complete = true;
      return nullptr;
    }
  }
  return errors::E("decode token prefix", errors::K::Invalid, "reason", reason, legacyErr);
}

errors::Err Token::decode(std::string_view s, int depth) {
  // An empty text succeeds at once, leaving the token unchanged and not validated.
  if (s.empty()) return nullptr;
  const auto fail = [&](errors::Err cause) {
    return errors::E("decode auth token", errors::K::Invalid, "token_string", redacted(s), cause);
  };
  // Length and depth are checked before any decoding, which bounds the work spent on oversized or
  // deeply nested input.
  if (s.size() > kMaxTokenTextLength)
    return fail(errors::NoTrace("decode auth token", errors::K::Invalid, "reason", "token too long", "length",
                                s.size(), "max_length", kMaxTokenTextLength));
  if (depth > kMaxTokenNesting)
    return fail(errors::NoTrace("decode auth token", errors::K::Invalid, "reason", "tokens nested too deeply"));
  bool complete = false;
  if (auto err = decodePrefix(s.size() >= prefixLen ? s.substr(0, prefixLen) : s, true, s, depth, complete))
    return fail(err);
  if (!complete) {
    // A text with a fully known prefix can still be a legacy signed one. Only when this reports
    // false without an error is the rest read as Base58.
    auto [legacySigned, err] = decodeLegacySigned(s, depth);
    if (err) return fail(err);
    if (!legacySigned) {
      auto body = util::encoding::Base58Decode(s.substr(prefixLen));
      if (!body) return fail(errors::Str(body.error()));
      if (auto e = decodeBody(*body, depth)) return fail(e);
      // Keeps the text exactly as received, so that OriginalBearer returns it and String need not
      // encode again.
      encoded_ = std::string(s);
      encDetails_.full = static_cast<int64_t>(s.size());
    }
  }
  // Reached by the legacy paths as well. By now the fields are filled, so after an error the token
  // may hold decoded values.
  return Validate();
}

// D5 to D8: signature, payload, embedded token, token data.
errors::Err Token::decodeBody(eth::BytesView body, int depth) {
  if (SigType == SigTypes.ES256K() || SigType == SigTypes.EIP191Personal()) {
    // 65 signature bytes plus at least one byte of payload.
    if (body.size() < 66) return errors::NoTrace("decode auth token", errors::K::Invalid, "reason", "token too short");
    eth::Bytes sig(body.begin(), body.begin() + 65);
    // Brings a last byte of 27 or 28 down to 0 or 1; values 0 to 3 stay as they are.
    if (sig[64] >= 4) sig[64] = static_cast<uint8_t>(sig[64] - 27);
    Signature = sign::NewSig(SigType->Code, sig);
    body = body.subspan(65);
  }
  if (auto err = decodePayload(body, depth)) return errors::E("decode bytes", errors::K::Invalid, err);
  return nullptr;
}

errors::Err Token::decodePayload(eth::BytesView payload, int depth) {
  payload_.assign(payload.begin(), payload.end());
  encDetails_.payloadLen = static_cast<int64_t>(payload.size());
  eth::BytesView rest = payload;
  if (Type == Types.Client()) {
    static const auto fail = errors::Template("decode embedded token");
    auto n = util::encoding::ReadUvarint(rest);
    if (!n) return fail(errors::Str(std::string(util::encoding::VarintErrorText(n.error()))));
    rest = rest.subspan(n->length);
    // The size counts the embedded token's prefix. The lower bound keeps the subtraction below
    // from wrapping around, and the upper one keeps the slices inside the payload: with 40 bytes
    // left, 41 is refused.
    if (n->value < prefixLen || n->value > rest.size())
      return fail(errors::K::Invalid, "reason", "invalid size of embedded token", "size", n->value);
    auto emb = std::make_shared<Token>();
    Embedded = emb;
    if (depth + 1 > kMaxTokenNesting) return fail(errors::K::Invalid, "reason", "tokens nested too deeply");
    bool complete = false;
    // With the fallback off, an embedded token needs a fully known prefix, so no whole text is
    // passed.
    if (auto err = emb->decodePrefix(eth::asString(rest.subspan(0, prefixLen)), false, {}, depth + 1, complete))
      return fail(err);
    if (auto err = emb->decodeBody(rest.subspan(prefixLen, n->value - prefixLen), depth + 1)) return fail(err);
    // Called for its side effect: decodeBody does not set encoded_, and the embedded token came as
    // bytes, so its text is built here.
    emb->String();
    rest = rest.subspan(n->value);
  }
  encDetails_.compressedTokenDataLen = static_cast<int64_t>(rest.size());
  if (compressed(Format)) {
    // The size limit is handed to the decompressor because a small input can inflate to a very
    // large one.
    auto raw = util::compress::Decompress(rest, util::compress::Format::Raw, kMaxTokenDataSize);
    if (!raw) return errors::E("inflate", errors::K::Invalid, errors::Str(raw.error()));
    uncompressedTokenData_ = std::move(*raw);
  } else {
    uncompressedTokenData_.assign(rest.begin(), rest.end());
  }
  encDetails_.uncompressedTokenDataLen = static_cast<int64_t>(uncompressedTokenData_.size());

  const bool json = Format == Formats.Json() || Format == Formats.JsonCompressed();
  const bool cbor = Format == Formats.Cbor() || Format == Formats.CborCompressed();
  const bool custom = Format == Formats.Custom();
  // Other formats succeed here with the token data kept only as raw bytes and the claims
  // untouched.
  if (!(json || cbor || custom)) return nullptr;
  if (uncompressedTokenData_.empty())
    return errors::E("decode token data", errors::K::Invalid, "reason", "no token data");
  // Decoding into a separate object means that a failure halfway leaves the existing claims as
  // they were.
  TokenData fresh;
  errors::Err err = json ? fresh.DecodeJSON(uncompressedTokenData_)
                    : cbor ? fresh.DecodeCBOR(uncompressedTokenData_)
                           : fresh.Decode(uncompressedTokenData_);
  if (err) return err;
  claims() = std::move(fresh);
  return nullptr;
}

errors::Result<TokenPtr> FromString(std::string_view s) {
  // All three parts start as unknown, since decoding takes them from the prefix. An empty text
  // therefore returns such an unknown token, not an error.
  auto t = New(Types.Unknown(), Formats.Unknown(), SigTypes.Unknown());
  if (auto err = t->Decode(s)) return std::unexpected(err);
  return t;
}

bool Equal(Token* a, Token* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  // Compares the texts, not the fields. String may encode and store a text on the way, which is
  // why the pointers are not const.
  return a->String() == b->String();
}

}  // namespace vyn::format::authtoken
