/*
 * Turns access token claims into JSON, CBOR and a positional binary form and back, and does the
 * same in JSON for the legacy claims. JsonReader and CborReader offer the same method names, so
 * the template readWire can pull the wire keys from either form. Both readers hold on to the first
 * error and turn later reads into no-ops, so callers read the fields in a row and test the error
 * once. The decoders fill a fresh record and move it into the object as their last step, so a
 * failed decode leaves the old claims as they were.
 */
#include "src/format/authtoken/token_data.hpp"

#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/common/nesting.hpp"
#include "src/format/codecs/codecs.hpp"
#include "src/format/link/tree_json.hpp"
#include "src/format/link/values.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::format::authtoken {
namespace {

using Json = nlohmann::ordered_json;
namespace enc = util::encoding;

// Zero milliseconds stands for "not set" in both directions: a zero time gives 0, which the
// encoders leave out, and fromMillis turns a missing 0 back into the zero time.
int64_t millis(const utc::UTC& t) { return t.IsZero() ? 0 : t.UnixMilli(); }
utc::UTC fromMillis(int64_t ms) { return ms == 0 ? utc::UTC() : utc::UTC::UnixMilli(ms); }
// A null context and an empty one count the same here, so an empty map is left out of the JSON and
// CBOR forms and comes back as null.
bool hasCtx(const structured::MapRef& m) { return m && !m->empty(); }

errors::Err dataError(const char* op, std::string reason) {
  return errors::E(op, errors::K::Invalid, "reason", std::move(reason));
}

errors::Result<std::string> marshal(const Json& j, const util::jsonutil::WriteOptions& opts = {}) {
  auto s = util::jsonutil::Marshal(j, opts);
  if (!s) return std::unexpected(dataError("json", s.error()));
  return *s;
}

// Reading helpers over a parsed JSON object: wrong kinds fail, null leaves the value alone.
struct JsonReader {
  // Held by reference: the parsed JSON must outlive the reader.
  const nlohmann::json& obj;
  const char* op;
  // Once set, this makes get return null, so no later read changes a value or replaces the error.
  errors::Err err;

  // A missing key, a JSON null and an earlier error look the same to the caller: null, which
  // leaves the output at its default.
  const nlohmann::json* get(const char* key) {
    if (err) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, const char* want) {
    if (!err) err = errors::E(op, errors::K::Invalid, "reason", std::string("cannot read ") + key + " as " + want);
  }
  void text(const char* key, std::string& out) {
    if (auto* v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "text");
    }
  }
  // Missing and empty text both leave the output untouched. The error is tested too because text
  // may just have failed on a value of the wrong kind.
  void bytes(const char* key, eth::Bytes& out) {  // Base64 text
    std::string s;
    text(key, s);
    if (s.empty() || err) return;
    auto b = enc::Base64Decode(s);
    if (!b) err = errors::E(op, errors::K::Invalid, "key", key, errors::Str(b.error()));
    else out = std::move(*b);
  }
  void integer(const char* key, int64_t& out) {
    if (auto* v = get(key)) {
      // The parser keeps large positive numbers as unsigned, so 9223372036854775808 (INT64_MAX +
      // 1) must be refused here or it would turn negative in the conversion. Numbers with a
      // fraction or exponent, such as 1.5, are floats to the parser and fail as well.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
        out = v->get<int64_t>();
      else fail(key, "integer");
    }
  }
  void boolean(const char* key, bool& out) {
    if (auto* v = get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "bool");
    }
  }
  void identifier(const char* key, id::ID& out) {
    if (auto* v = get(key)) {
      if (!v->is_string()) return fail(key, "ID");
      if (auto e = out.UnmarshalText(v->get<std::string>())) err = e;
    }
  }
  void hashRef(const char* key, hash::Ref& out) {
    std::string s;
    text(key, s);
    if (err || s.empty()) return;
    auto h = hash::FromString(s);
    if (!h) err = errors::E(op, errors::K::Invalid, h.error());
    else out = *h;
  }
  void ctx(const char* key, structured::MapRef& out) {
    if (auto* v = get(key)) {
      // This test must come before the conversion: the map is dereferenced below without a null
      // check, which counts on a JSON object becoming a map tree.
      if (!v->is_object()) return fail(key, "map");
      auto t = link::TreeFromJSON(*v);
      if (!t) err = t.error();
      else out = *t->getIf<structured::MapRef>();
    }
  }
};

// The CBOR counterpart of JsonReader. Values arrive already typed, so byte strings, IDs and hashes
// are taken by type and not parsed from text.
struct CborReader {
  const structured::Map& m;
  errors::Err err;

  // A key holding an absent value is treated like a missing key, matching how JsonReader handles
  // null.
  const structured::Tree* get(const char* key) {
    if (err) return nullptr;
    auto it = m.find(key);
    if (it == m.end() || it->second.isAbsent()) return nullptr;
    return &it->second;
  }
  void fail(const char* key, const char* want) {
    if (!err)
      err = errors::E("decode token data cbor", errors::K::Invalid, "reason",
                      std::string("cannot read ") + key + " as " + want);
  }
  void bytes(const char* key, eth::Bytes& out) {
    if (auto* v = get(key)) {
      if (auto* b = v->as<link::ByteString>()) out = b->data;
      else fail(key, "byte string");
    }
  }
  void text(const char* key, std::string& out) {
    if (auto* v = get(key)) {
      if (auto* s = v->getIf<std::string>()) out = *s;
      else fail(key, "text");
    }
  }
  void identifier(const char* key, id::ID& out) {
    if (auto* v = get(key)) {
      // An ID may come as an ID value or as a plain byte string, whose bytes then become the ID.
      // Other kinds fail.
      if (auto* i = v->as<id::ID>()) out = *i;
      else if (auto* b = v->as<link::ByteString>()) out = id::ID(b->data);
      else fail(key, "ID");
    }
  }
  void hashRef(const char* key, hash::Ref& out) {
    if (auto* v = get(key)) {
      if (auto* h = v->as<hash::HashValue>()) out = h->h;
      else fail(key, "hash");
    }
  }
  void integer(const char* key, int64_t& out) {
    if (auto* v = get(key)) {
      if (auto* i = v->getIf<int64_t>()) out = *i;
      else fail(key, "integer");
    }
  }
  void ctx(const char* key, structured::MapRef& out) {
    if (auto* v = get(key)) {
      if (auto* mp = v->getIf<structured::MapRef>()) out = *mp;
      else fail(key, "map");
    }
  }
};


// The wire record's fields, read the same way from the JSON and the CBOR forms.
template <class Reader>
errors::Err readWire(Reader& r, TokenData& fresh) {
  // Hash, address and times go through locals because their wire types differ from the claim
  // types. They are converted after the error test below.
  eth::Bytes txh, adr;
  int64_t iat = 0, exp = 0;
  r.bytes("txh", txh);
  r.bytes("adr", adr);
  r.text("apk", fresh.AFGHPublicKey);
  r.hashRef("qph", fresh.QPHash);
  r.identifier("spc", fresh.SID);
  r.identifier("lib", fresh.LID);
  r.identifier("qid", fresh.QID);
  r.text("sub", fresh.Subject);
  r.text("gra", fresh.Grant);
  r.integer("iat", iat);
  r.integer("exp", exp);
  r.ctx("ctx", fresh.Ctx);
  // One test covers the twelve reads above. As the first error wins, the order of the reads
  // decides which bad field is reported.
  if (r.err) return r.err;
  fresh.EthTxHash = eth::BytesToHash(txh);
  fresh.EthAddr = eth::BytesToAddress(adr);
  fresh.IssuedAt = fromMillis(iat);
  fresh.Expires = fromMillis(exp);
  return nullptr;
}

errors::Result<nlohmann::json> parseObject(eth::BytesView b, const char* op) {
  // The depth is checked on the raw text before parsing, so input nested too deeply is refused
  // before a tree is built from it. Unclosed deep input therefore reports its nesting and not a
  // syntax error.
  if (!eth::jsonDepthWithin(eth::asString(b))) return std::unexpected(dataError(op, eth::nestingError()));
  // The last argument turns exceptions off: bad syntax yields a discarded value, tested on the
  // next line.
  auto j = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(dataError(op, "invalid JSON"));
  // A JSON null passes, and the callers decide what it means: DecodeJSON clears the claims, while
  // the legacy UnmarshalJSON keeps them.
  if (!j.is_object() && !j.is_null()) return std::unexpected(dataError(op, "JSON value is not an object"));
  return j;
}

Json ctxJson(const structured::MapRef& m) { return structured::ToJSON(structured::Tree(m)); }

}  // namespace

errors::Result<eth::Bytes> TokenData::EncodeJSON() const {
  // The ordered JSON type writes keys in insertion order, so the order of the statements below is
  // the order in the text. Moving one changes the encoded bytes.
  Json j = Json::object();
  if (!EthTxHash.isZero()) j["txh"] = enc::Base64Encode(EthTxHash.view());
  if (!EthAddr.isZero()) j["adr"] = enc::Base64Encode(EthAddr.view());
  if (!AFGHPublicKey.empty()) j["apk"] = AFGHPublicKey;
  if (auto q = hash::String(QPHash); !q.empty()) j["qph"] = q;
  if (!SID.IsNil()) j["spc"] = SID.String();
  if (!LID.IsNil()) j["lib"] = LID.String();
  if (!QID.IsNil()) j["qid"] = QID.String();
  if (!Subject.empty()) j["sub"] = Subject;
  if (!Grant.empty()) j["gra"] = Grant;
  // The condition tests the milliseconds themselves, so a value of 0 writes no key.
  if (auto ms = millis(IssuedAt)) j["iat"] = ms;
  if (auto ms = millis(Expires)) j["exp"] = ms;
  if (hasCtx(Ctx)) j["ctx"] = ctxJson(Ctx);
  auto s = marshal(j);
  if (!s) return std::unexpected(s.error());
  return eth::toBytes(*s);
}

errors::Err TokenData::DecodeJSON(eth::BytesView b) {
  auto j = parseObject(b, "decode token data json");
  if (!j) return j.error();
  TokenData fresh;
  // For a JSON null the reads are skipped and the default record replaces the old claims.
  if (j->is_object()) {
    JsonReader r{*j, "decode token data json", nullptr};
    if (auto err = readWire(r, fresh)) return err;
  }
  *this = std::move(fresh);
  return nullptr;
}

errors::Result<eth::Bytes> TokenData::EncodeCBOR() const {
  auto m = std::make_shared<structured::Map>();
  // Hash and address are wrapped as byte strings, the kind CborReader::bytes asks for. The JSON
  // form carries the same bytes as Base64 text.
  if (!EthTxHash.isZero()) (*m)["txh"] = link::ByteString{EthTxHash.toBytes()};
  if (!EthAddr.isZero()) (*m)["adr"] = link::ByteString{EthAddr.toBytes()};
  if (!AFGHPublicKey.empty()) (*m)["apk"] = AFGHPublicKey;
  if (!hash::String(QPHash).empty()) (*m)["qph"] = hash::HashValue{QPHash};
  if (!SID.IsNil()) (*m)["spc"] = SID;
  if (!LID.IsNil()) (*m)["lib"] = LID;
  if (!QID.IsNil()) (*m)["qid"] = QID;
  if (!Subject.empty()) (*m)["sub"] = Subject;
  if (!Grant.empty()) (*m)["gra"] = Grant;
  // Times go in as integer milliseconds, the kind CborReader::integer reads back.
  if (auto ms = millis(IssuedAt)) (*m)["iat"] = ms;
  if (auto ms = millis(Expires)) (*m)["exp"] = ms;
  if (hasCtx(Ctx)) (*m)["ctx"] = Ctx;
  return codecs::EncodeCBOR(structured::Tree(m));
}


errors::Err TokenData::DecodeCBOR(eth::BytesView b) {
  auto t = codecs::DecodeCBOR(b);
  if (!t) return t.error();
  TokenData fresh;
  // An absent top-level value resets the claims, as null does in DecodeJSON. Other values that are
  // not maps are errors.
  if (!t->isAbsent()) {
    auto* m = structured::AsMap(*t);
    if (!m) return dataError("decode token data cbor", "CBOR value is not a map");
    CborReader r{*m, nullptr};
    if (auto err = readWire(r, fresh)) return err;
  }
  *this = std::move(fresh);
  return nullptr;
}

namespace {

// Writes the length as a varint and then the bytes. "abc" becomes 03 61 62 63, and an empty field
// is the single byte 00, so an unset claim still holds its place.
void field(eth::Bytes& out, eth::BytesView b) {
  enc::AppendUvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

errors::Result<eth::Bytes> timeBytes(const utc::UTC& t) {
  // A zero time becomes an empty field, which Decode reads back as the zero time. Other times use
  // their own binary form and not the milliseconds of the JSON and CBOR forms.
  if (t.IsZero()) return eth::Bytes{};
  auto b = t.MarshalBinary();
  if (!b) return std::unexpected(b.error());
  return eth::Bytes(b->begin(), b->end());
}

// One length-prefixed field from the front of b.
errors::Result<eth::Bytes> readField(eth::BytesView& b) {
  // The view is taken by reference and moved past the length and the data, so repeated calls walk
  // through the fields and leave the view at whatever follows them.
  auto n = enc::ReadUvarint(b);
  if (!n) return std::unexpected(errors::Str(std::string(enc::VarintErrorText(n.error()))));
  b = b.subspan(n->length);
  // The claimed length is compared with what is left before it is used. Without this test the copy
  // below would read past the end of the input.
  if (n->value > b.size()) return std::unexpected(errors::Str("unexpected end of data"));
  eth::Bytes f(b.begin(), b.begin() + static_cast<ptrdiff_t>(n->value));
  b = b.subspan(n->value);
  return f;
}

}  // namespace

errors::Result<eth::Bytes> TokenData::Encode() const {
  eth::Bytes out;
  // The fields carry no names, so their order here must match the indexes in Decode. A zero hash
  // or address is written as an empty field and not as a run of zero bytes.
  field(out, EthTxHash.isZero() ? eth::BytesView{} : EthTxHash.view());
  field(out, EthAddr.isZero() ? eth::BytesView{} : EthAddr.view());
  field(out, eth::asBytes(AFGHPublicKey));
  const std::string q = hash::String(QPHash);
  field(out, eth::asBytes(q));
  field(out, SID.raw());
  field(out, LID.raw());
  field(out, QID.raw());
  field(out, eth::asBytes(Grant));
  // Issue time first, then expiry: fields 8 and 9 in Decode.
  for (const auto* t : {&IssuedAt, &Expires}) {
    auto b = timeBytes(*t);
    if (!b) return std::unexpected(errors::E("Encode", b.error()));
    field(out, *b);
  }
  errors::Err err;
  // The context needs no length prefix because it comes last. Unlike in the JSON and CBOR forms,
  // an empty map that is not null is handed to the encoder as a map.
  codecs::appendCBOR(Ctx ? structured::Tree(Ctx) : structured::Tree(), out, err);  // a nil context is null
  if (err) return std::unexpected(errors::E("Encode", err));
  return out;
}

errors::Err TokenData::Decode(eth::BytesView b) {
  const auto fail = [](errors::Err cause) { return errors::E("decode token data", errors::Default(errors::K::Invalid), cause); };
  TokenData fresh;
  // By index: 0 transaction hash, 1 address, 2 public key, 3 part hash text, 4 to 6 the SID, LID
  // and QID, 7 grant, 8 issue time, 9 expiry.
  eth::Bytes f[10];
  for (auto& x : f) {
    auto r = readField(b);
    if (!r) return fail(r.error());
    x = std::move(*r);
  }
  fresh.EthTxHash = eth::BytesToHash(f[0]);
  fresh.EthAddr = eth::BytesToAddress(f[1]);
  fresh.AFGHPublicKey = std::string(f[2].begin(), f[2].end());
  // An empty field means no hash was set, so it is not handed to the hash parser and the default
  // stays.
  if (!f[3].empty()) {
    auto h = hash::FromString(eth::asString(f[3]));
    if (!h) return fail(h.error());
    fresh.QPHash = *h;
  }
  fresh.SID = id::ID(f[4]);
  fresh.LID = id::ID(f[5]);
  fresh.QID = id::ID(f[6]);
  fresh.Grant = std::string(f[7].begin(), f[7].end());
  for (int i : {8, 9}) {
    utc::UTC t;
    if (!f[i].empty()) {
      if (auto err = t.UnmarshalBinary(f[i])) return fail(err);
    }
    (i == 8 ? fresh.IssuedAt : fresh.Expires) = t;
  }
  // After ten reads the view starts at the context value.
  auto ctx = codecs::DecodeCBOR(b);
  if (!ctx) return fail(ctx.error());
  // A null context leaves Ctx null. A value that is neither null nor a map fails the decode.
  if (!ctx->isAbsent()) {
    auto* m = ctx->getIf<structured::MapRef>();
    if (!m) return fail(errors::Str("context is not a map"));
    fresh.Ctx = *m;
  }
  *this = std::move(fresh);
  return nullptr;
}

std::string TokenData::IPGeo() const {
  if (!Ctx) return {};
  auto it = Ctx->find(kIPGeoKey);
  // The end test must come before the iterator is used. A value that is not text gives a null
  // pointer and so ends as "".
  auto* s = it == Ctx->end() ? nullptr : it->second.getIf<std::string>();
  return s ? *s : std::string();
}

id::ID TokenData::Signer() const {
  if (EthAddr.isZero()) return {};
  return id::NewID(id::User, EthAddr.view());
}

namespace {
// Unlike EncodeJSON, this writes txh, adr, iat and exp even when they are unset, with "" for a
// zero time. The result is for display: DecodeJSON refuses it, since it wants iat and exp as
// integers.
Json claimsJson(const TokenData& d) {
  Json j = Json::object();
  j["txh"] = d.EthTxHash.hex();
  j["adr"] = eth::toHex0x(d.EthAddr.view());
  if (!d.AFGHPublicKey.empty()) j["apk"] = d.AFGHPublicKey;
  if (auto q = hash::String(d.QPHash); !q.empty()) j["qph"] = q;
  if (!d.SID.IsNil()) j["spc"] = d.SID.String();
  if (!d.LID.IsNil()) j["lib"] = d.LID.String();
  if (!d.QID.IsNil()) j["qid"] = d.QID.String();
  if (!d.Subject.empty()) j["sub"] = d.Subject;
  if (!d.Grant.empty()) j["gra"] = d.Grant;
  j["iat"] = d.IssuedAt.IsZero() ? std::string() : d.IssuedAt.String();
  j["exp"] = d.Expires.IsZero() ? std::string() : d.Expires.String();
  if (hasCtx(d.Ctx)) j["ctx"] = ctxJson(d.Ctx);
  return j;
}
}  // namespace

std::string TokenData::AsJSON() const {
  auto s = marshal(claimsJson(*this));
  // A failed write gives "", so callers see no error here.
  return s ? *s : std::string();
}

std::string TokenData::AsJSONIndent(std::string_view prefix, std::string_view indent) const {
  util::jsonutil::WriteOptions opts;
  opts.prefix = prefix;
  opts.indent = indent;
  auto s = marshal(claimsJson(*this), opts);
  return s ? *s : std::string();
}

// ---- legacy claims ----

errors::Result<std::string> TokenDataLegacy::MarshalJSON() const {
  Json j = Json::object();
  // The address, public key, space ID and both times are written even when empty or zero. The
  // other claims with a test in front are left out when empty.
  j["addr"] = EthAddr;
  if (!EthTxHash.empty()) j["tx_id"] = EthTxHash;
  if (!QPHash.empty()) j["qphash"] = QPHash;
  j["afgh_pk"] = AFGHPublicKey;
  j["qspace_id"] = QSpaceID.String();
  if (!QLibID.IsNil()) j["qlib_id"] = QLibID.String();
  if (!QID.IsNil()) j["qid"] = QID.String();
  if (!GrantType.empty()) j["grant"] = GrantType;
  // Legacy times are written and read as the stored integers, with no conversion.
  j["iat"] = IssuedAt;
  j["exp"] = Expires;
  if (!IPGeo.empty()) j["ip_geo"] = IPGeo;
  if (hasCtx(Ctx)) j["ctx"] = ctxJson(Ctx);
  j["tx_required"] = false;
  if (!AuthSig.raw().empty()) j["auth_sig"] = AuthSig.String();
  if (!Tok.empty()) j["tok"] = Tok;
  return marshal(j);
}

std::string TokenDataLegacy::String() const {
  auto s = MarshalJSON();
  return s ? *s : std::string();
}

errors::Err TokenDataLegacy::UnmarshalJSON(std::string_view json) {
  auto j = parseObject(eth::asBytes(json), "decode legacy claims");
  if (!j) return j.error();
  // A JSON null succeeds and changes nothing.
  if (!j->is_object()) return nullptr;
  TokenDataLegacy fresh;
  JsonReader r{*j, "decode legacy claims", nullptr};
  // Address and hashes stay the text they came as, so their form is not checked here.
  r.text("addr", fresh.EthAddr);
  r.text("tx_id", fresh.EthTxHash);
  r.text("qphash", fresh.QPHash);
  r.text("afgh_pk", fresh.AFGHPublicKey);
  r.identifier("qspace_id", fresh.QSpaceID);
  r.identifier("qlib_id", fresh.QLibID);
  r.identifier("qid", fresh.QID);
  r.text("grant", fresh.GrantType);
  r.integer("iat", fresh.IssuedAt);
  r.integer("exp", fresh.Expires);
  r.text("ip_geo", fresh.IPGeo);
  r.ctx("ctx", fresh.Ctx);
  // Read by hand because JsonReader has no method for signatures. After an earlier error get
  // returns null, so that error is not overwritten.
  if (auto* v = r.get("auth_sig")) {
    if (!v->is_string()) r.fail("auth_sig", "signature");
    else if (auto e = fresh.AuthSig.UnmarshalText(v->get<std::string>())) r.err = e;
  }
  r.text("tok", fresh.Tok);
  if (r.err) return r.err;
  *this = std::move(fresh);
  return nullptr;
}

}  // namespace vyn::format::authtoken
