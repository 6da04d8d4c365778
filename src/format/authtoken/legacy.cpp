/*
 * Reads and writes the two older text forms: Base64 JSON claims with an optional signature after a
 * dot, and a complete token text followed by a dot and a signature. Reading goes from the text to
 * TokenDataLegacy, then the claims and signers decide the token type, and the copy methods carry
 * the values into the Token. Writing takes the token data and appends the signature. Both
 * directions also record part sizes and the text itself in the token.
 */
#include <cctype>

#include "eth/rlp/rlp.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/ethutil/ethutil.hpp"

namespace vyn::format::authtoken {
namespace {

namespace enc = util::encoding;

// Accepts 40 hex digits with or without 0x in front.
bool isHexAddress(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The legacy claims use 0 for a time that is not set, and CopyToTokenData reads it back the same
// way.
int64_t seconds(const utc::UTC& t) { return t.IsZero() ? 0 : t.Unix(); }

}  // namespace

// ---- copies between the legacy and the current claims ----

void TokenDataLegacy::CopyToTokenData(Token& t, const tokenType* type) const {
  t.claims() = TokenData{};
  t.Ctx = std::make_shared<structured::Map>();
  t.AFGHPublicKey = AFGHPublicKey;
  t.SID = QSpaceID;
  t.LID = QLibID;
  t.QID = QID;
  t.Grant = GrantType;
  if (IssuedAt != 0) t.IssuedAt = utc::UTC::Unix(IssuedAt, 0);
  if (Expires != 0) t.Expires = utc::UTC::Unix(Expires, 0);
  // Replaces the empty map from above. The pointer is copied, so both objects share one map,
  // including the region key added below.
  t.Ctx = Ctx;
  // A state channel names its subject as free text, so the value is kept as written and EthAddr
  // stays zero.
  if (type == Types.StateChannel()) {
    t.Subject = EthAddr;
  } else {
    auto a = util::ethutil::HexToAddress(EthAddr);
    // An unreadable address becomes the zero address and raises no error here; decodeLegacyString
    // refuses it for signed tokens.
    t.EthAddr = a ? *a : eth::Address();
    if (type == Types.EditorSigned()) t.Subject = EthAddr;
  }
  t.EthTxHash = eth::HexToHash(EthTxHash);
  // A hash that cannot be parsed leaves QPHash unset.
  if (auto h = hash::FromString(QPHash); h) t.QPHash = *h;
  if (!IPGeo.empty()) {
    if (!t.Ctx) t.Ctx = std::make_shared<structured::Map>();
    (*t.Ctx)[kIPGeoKey] = IPGeo;
  }
}

void TokenDataLegacy::CopyFromTokenData(const Token& t) {
  // A client token has no legacy form of its own claims: those of the embedded token are taken,
  // with its signature as AuthSig. The key is set after the recursion because it must be the
  // client's and not the embedded one's.
  if (t.Type == Types.Client()) {
    if (t.Embedded) CopyFromTokenData(*t.Embedded);
    AFGHPublicKey = t.AFGHPublicKey;
    return;
  }
  AFGHPublicKey = t.AFGHPublicKey;
  QSpaceID = t.SID;
  QLibID = t.LID;
  QID = t.QID;
  GrantType = t.Grant;
  IssuedAt = seconds(t.IssuedAt);
  Expires = seconds(t.Expires);
  EthTxHash = t.EthTxHash.isZero() ? std::string() : t.EthTxHash.hex();
  // Without an address the subject takes its place, the reverse of the state-channel case in
  // CopyToTokenData.
  EthAddr = t.EthAddr.isZero() ? t.Subject : t.EthAddr.hex();
  QPHash = hash::String(t.QPHash);
  // One byte or less counts as no signature, the same test as in isVynClientToken.
  if (t.Signature.raw().size() > 1) AuthSig = t.Signature;
  IPGeo = t.IPGeo();
  if (t.Ctx) {
    // The region has its own field and must not appear twice. Entries are copied into a separate
    // map, made only when needed, so a context with nothing else creates none.
    for (const auto& [k, v] : *t.Ctx) {
      if (k == kIPGeoKey) continue;
      if (!Ctx) Ctx = std::make_shared<structured::Map>();
      (*Ctx)[k] = v;
    }
  }
}

// Claims belong to a client token when they carry a full authorisation: space, library, address,
// grant, expiry and its signature. With an outer signature that is enough; without one, the key
// must also be empty.
bool isVynClientToken(const TokenDataLegacy& l, bool withSignature) {
  if (l.QSpaceID.IsNil() || l.QLibID.IsNil() || l.EthAddr.empty() || l.GrantType.empty() || l.Expires == 0 ||
      l.AuthSig.raw().size() <= 1)
    return false;
  if (withSignature) return true;
  return !isHexAddress(l.EthTxHash) && l.AFGHPublicKey.empty();
}

// ---- writing ----

errors::Result<std::string> Token::encodeLegacy() {
  auto js = tokenDataBytes();
  if (!js) return std::unexpected(js.error());
  std::string text = enc::Base64Encode(*js);
  // It is the signature's text form that is Base64-encoded, not its raw bytes;
  // decodeLegacySignature undoes both steps.
  if (SigType == SigTypes.ES256K()) text += "." + enc::Base64Encode(eth::asBytes(Signature.String()));
  encoded_ = text;
  encDetails_.full = static_cast<int64_t>(text.size());
  return text;
}

// Produces the bytes that an authorisation signature covers. Another order or encoding of the
// items gives other bytes, and the recovered signer would no longer match.
errors::Result<eth::Bytes> Token::encodeLegacySigBytes() const {
  const std::string addr = EthAddr.isZero() ? Subject : EthAddr.hex();
  const std::string ipGeo = IPGeo();
  const int64_t exp = Expires.Unix(), iat = IssuedAt.Unix();
  // RLP has no negative integers, and the casts below would turn -1 into a huge value.
  if (exp < 0 || iat < 0)
    return std::unexpected(
        errors::E("encodeLegacySigBytes", errors::K::Invalid, errors::Str("rlp: cannot encode negative integer")));
  // The sixth item is empty and has to stay, since it holds its place in the list.
  std::vector<eth::Bytes> items{
      eth::rlp::encodeBytes(SID.raw()),
      eth::rlp::encodeBytes(LID.raw()),
      eth::rlp::encodeString(addr),
      eth::rlp::encodeBytes(QID.raw()),
      eth::rlp::encodeString(Grant),
      eth::rlp::encodeBytes({}),
      eth::rlp::encodeUint(static_cast<uint64_t>(exp)),
      eth::rlp::encodeUint(static_cast<uint64_t>(iat)),
  };
  // Added only when set, because even an empty item would change the signed bytes. The list
  // therefore has 8 or 9 items.
  if (!ipGeo.empty()) items.push_back(eth::rlp::encodeString(ipGeo));
  return eth::rlp::encodeList(items);
}

// ---- reading ----

errors::Err Token::decodeLegacySignature(std::string_view sigText) {
  static const auto fail = errors::Template("decode legacy token signature", errors::K::Invalid);
  SigType = SigTypes.ES256K();
  auto raw = enc::Base64Decode(sigText);
  if (!raw) return fail(errors::Str(raw.error()));
  auto [sig, err] = sign::ES256K.FromString(eth::asString(*raw));
  if (err) return fail(err);
  Signature = sig;
  encDetails_.decLegacySignature = static_cast<int64_t>(Signature.raw().size());
  return nullptr;
}

errors::Err Token::decodeLegacyString(std::string_view s, int depth) {
  // Errors carry a redacted form of the token text, so that the bearer does not end up in
  // messages.
  const auto fail = [&](errors::Err cause) {
    return errors::E("decode legacy auth token", errors::K::Invalid, "token_string", redacted(s), cause);
  };
  const auto dot = s.find('.');
  // Without a dot the position is npos, and substr then takes the whole text.
  const std::string_view b = s.substr(0, dot);
  const bool hasSig = dot != std::string_view::npos;
  const std::string_view sigText = hasSig ? s.substr(dot + 1) : std::string_view{};
  encDetails_.encLegacyBody = static_cast<int64_t>(b.size());

  auto json = enc::Base64Decode(b);
  if (!json) return fail(errors::Str(json.error()));
  encDetails_.decLegacyBody = static_cast<int64_t>(json->size());
  uncompressedTokenData_ = *json;
  TokenDataLegacy l;
  if (auto err = l.UnmarshalJSON(eth::asString(*json))) return fail(err);

  if (!l.Tok.empty() && l.QID.IsValid()) {
    // The claims carry a current token text: that token is the result.
    if (depth + 1 > kMaxTokenNesting)
      return fail(errors::NoTrace("decode legacy auth token", errors::K::Invalid, "reason", "tokens nested too deeply"));
    *this = Token();
    // The reset just before drops the JSON and sizes noted for the carrying text, so the result
    // describes the carried token alone. Passing depth + 1 bounds texts that carry one another.
    if (auto err = decode(l.Tok, depth + 1)) return fail(err);
    return nullptr;
  }

  if (hasSig) {
    // The extra 1 is the dot, so body and signature sizes add up to the full length.
    encDetails_.encLegacySignature = static_cast<int64_t>(sigText.size() + 1);
    if (auto err = decodeLegacySignature(sigText)) return fail(err);
    // The signature covers the Base64 text, not the JSON inside it.
    payload_.assign(b.begin(), b.end());
  } else {
    SigType = SigTypes.Unsigned();
  }
  encoded_ = std::string(s);
  encDetails_.full = static_cast<int64_t>(s.size());

  if (isVynClientToken(l, hasSig)) {
    // The authorisation inside the claims becomes a state-channel token. Its payload is rebuilt
    // from the claims, as the text holds only the signature over it.
    auto emb = New(Types.StateChannel(), Formats.Legacy(), SigTypes.Unsigned());
    l.CopyToTokenData(*emb, Types.StateChannel());
    emb->SigType = SigTypes.ES256K();
    emb->Signature = l.AuthSig;
    if (auto p = emb->encodeLegacySigBytes()) emb->payload_ = *p;
    if (hasSig) {
      auto outer = Signature.SignerAddress(payload_);
      if (!outer) return fail(outer.error());
      auto inner = emb->Signature.SignerAddress(emb->payload_);
      if (!inner) return fail(inner.error());
      // If one key signed both the authorisation and the whole text, there is no separate client,
      // and the claims go directly into an editor-signed token. An unsigned text skips this
      // comparison.
      if (*outer == *inner) {
        Type = Types.EditorSigned();
        l.CopyToTokenData(*this, Types.EditorSigned());
        return nullptr;
      }
    }
    Type = Types.Client();
    // The client keeps only its key, space and library; the other claims are found in the embedded
    // token.
    claims() = TokenData{};
    Ctx = std::make_shared<structured::Map>();
    AFGHPublicKey = l.AFGHPublicKey;
    SID = emb->SID;
    LID = emb->LID;
    Embedded = emb;
    return nullptr;
  }

  // Copied before the type is known, because the choice below looks at the transaction and part
  // hashes in the token.
  l.CopyToTokenData(*this, Types.Plain());
  if (hasSig) {
    // The transaction hash is tested first, so claims with both hashes give a Tx token.
    Type = HasEthTxHash() ? Types.Tx() : !hash::IsNil(QPHash) ? Types.Node() : Types.Plain();
    if (EthAddr.isZero())
      return errors::E("decodeLegacyString", errors::K::Invalid, "reason", "invalid ethereum address", "addr",
                       l.EthAddr);
  } else {
    Type = Types.Anonymous();
    if (!AFGHPublicKey.empty())
      return errors::E("decodeLegacyString", errors::K::Invalid, "reason", "anonymous token may not have AFGH key");
  }
  return nullptr;
}

// The flag tells whether the text has this form at all. Without a dot it is false with no error;
// with one it is true, and the second value holds the outcome.
std::pair<bool, errors::Err> Token::decodeLegacySigned(std::string_view s, int depth) {
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos) return {false, nullptr};
  static const auto fail = errors::Template("decode legacy signed token", errors::Default(errors::K::Invalid));
  const std::string_view t = s.substr(0, dot), sigText = s.substr(dot + 1);
  // The split is at the last dot, so a further one in front means more than one signature: a.b.c
  // leaves a.b.
  if (t.find('.') != std::string_view::npos) return {true, fail("reason", "multiple legacy signatures!")};
  encDetails_.encLegacyBody = static_cast<int64_t>(t.size());
  // The difference counts the dot as well as the signature text.
  encDetails_.encLegacySignature = static_cast<int64_t>(s.size() - t.size());
  if (depth + 1 > kMaxTokenNesting) return {true, fail("reason", "tokens nested too deeply")};
  auto inner = std::make_shared<Token>();
  if (auto err = inner->decode(t, depth + 1)) return {true, fail(err)};
  Embedded = inner;
  SID = inner->SID;
  LID = inner->LID;
  Format = Formats.LegacySigned();
  Type = Types.Client();
  // The outer signature covers the inner text exactly as it was received, so that text is the
  // payload.
  payload_.assign(t.begin(), t.end());
  encoded_ = std::string(s);
  encDetails_.full = static_cast<int64_t>(s.size());
  if (auto err = decodeLegacySignature(sigText)) return {true, fail(err)};
  return {true, nullptr};
}

}  // namespace vyn::format::authtoken
