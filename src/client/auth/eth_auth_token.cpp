/*
 * Builds, signs, writes out, reads back and checks a client's access token. The fields become
 * Base64 text of a JSON object, and that text, kept in tokenString_, is what gets hashed, sent and
 * verified. Signing fills tokenString_ on the sending side and ParseBearer fills it on the
 * receiving side, so Verify works on both without encoding again. Set the fields before signing,
 * or before the first ToBearer of an anonymous token: a later change does not reach a text that is
 * already kept.
 */
#include "src/client/auth/eth_auth_token.hpp"

#include <nlohmann/json.hpp>

#include "eth/common/keccak.hpp"
#include "eth/common/nesting.hpp"
#include "src/format/sign/sign.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::client::auth {
namespace {

namespace enc = util::encoding;

const auto signFail = errors::Template("signWithFunc", errors::K::Invalid);
const auto bearerFail = errors::Template("ToBearer", errors::K::Invalid);
const auto verifyFail = errors::Template("verify", errors::K::Permission);
const auto parseFail = errors::Template("parse token", errors::K::Invalid);

// Leaves out an empty value unless always is set. The text starts as "{", so a length above 1
// means a member is already there and a comma is due.
void member(std::string& out, std::string_view key, std::string_view value, bool always) {
  if (value.empty() && !always) return;
  if (out.size() > 1) out += ',';
  util::jsonutil::appendQuoted(out, key);
  out += ':';
  util::jsonutil::appendQuoted(out, value);
}

}  // namespace

EthAuthToken& EthAuthToken::WithEthAddr(const eth::Address& addr) {
  EthAddr = addr.hex();
  return *this;
}
EthAuthToken& EthAuthToken::WithTxID(std::string txID) {
  EthTxID = std::move(txID);
  return *this;
}
EthAuthToken& EthAuthToken::WithAFGHPublicKey(std::string pk) {
  AFGHPublicKey = std::move(pk);
  return *this;
}
EthAuthToken& EthAuthToken::WithSignature(std::string sig) {
  Signature = std::move(sig);
  return *this;
}

// The order of the members and the choice of which empty ones to drop decide the signed bytes, so
// changing either gives another hash for the same token. Signature stays out because it is made
// over this very text.
errors::Result<std::string> EthAuthToken::encodeToBytes() const {
  std::string json = "{";
  member(json, "qspace_id", QSpaceID.String(), true);
  member(json, "qlib_id", QLibID.String(), false);
  member(json, "addr", EthAddr, true);
  member(json, "tx_id", EthTxID, false);
  member(json, "qphash", QPHash, false);
  member(json, "afgh_pk", AFGHPublicKey, false);
  json += '}';
  return enc::Base64Encode(enc::asBytes(json));
}

errors::Err EthAuthToken::SignWithFunc(const SignFunc& sign) {
  auto encoded = encodeToBytes();
  if (!encoded) return signFail(encoded.error());
  // The text is kept and the old signature dropped before the signer runs, so a failure below
  // cannot leave an earlier signature beside a newer text.
  tokenString_ = std::move(*encoded);
  Signature.clear();
  // The hash is taken over the Base64 text, not over the JSON inside it; Verify has to hash the
  // same form.
  auto hash = eth::keccak256(std::string_view(tokenString_));
  auto sig = sign(eth::BytesView(hash.data(), hash.size()));
  if (!sig) return signFail(sig.error());
  // Must come before the access to raw[64], which is the last of the 65 bytes.
  if (sig->size() != eth::kSignatureLength)
    return signFail("reason", "signature must be 65 bytes long", "len", sig->size());
  eth::Bytes raw = *sig;
  // Signers differ in how they number V: 28 becomes 28 - 27 = 1, while 0 to 3 are already in the
  // wanted form and stay.
  if (raw[64] > 3) raw[64] -= 27;
  Signature = format::sign::NewSig(format::sign::ES256K, raw).String();
  return nullptr;
}

// The key is captured by reference, which holds because SignWithFunc calls the function before it
// returns and does not store it.
errors::Err EthAuthToken::SignWith(const eth::PrivateKey& key) {
  return SignWithFunc([&key](eth::BytesView hash) -> errors::Result<eth::Bytes> {
    auto s = eth::Sign(hash, key);
    if (!s) return std::unexpected(errors::Str(s.error().message));
    return eth::Bytes(s->begin(), s->end());
  });
}

errors::Result<std::string> EthAuthToken::ToBearer() {
  if (!EthAddr.empty()) {
    if (tokenString_.empty()) return std::unexpected(bearerFail("reason", "token not signed"));
    // Reached after a failed signing, or for a parsed bearer that had no signature part. The body
    // goes out alone, and Verify refuses a token in that state.
    if (Signature.empty()) return tokenString_;
    return tokenString_ + "." + enc::Base64Encode(enc::asBytes(Signature));
  }
  // The anonymous text is made once and then reused, which is why this method is not const. A
  // Signature set on a token without an address is not written.
  if (tokenString_.empty()) {
    auto encoded = encodeToBytes();
    if (!encoded) return std::unexpected(bearerFail(encoded.error()));
    tokenString_ = std::move(*encoded);
  }
  return tokenString_;
}

// The token carries no public key: the key is recovered from the signature and the hash of the
// kept text, and its address must equal EthAddr. Changed bytes therefore show up as a different
// signer or as a failed recovery.
errors::Err EthAuthToken::Verify() const {
  if (!Signature.empty()) {
    auto sig = format::sign::FromString(Signature);
    if (!sig) return verifyFail(sig.error());
    eth::Bytes bytes = format::sign::EthAdjustBytes(sig->Code(), sig->Bytes());
    auto hash = eth::keccak256(std::string_view(tokenString_));
    auto pub = eth::Ecrecover(eth::BytesView(hash.data(), hash.size()), bytes);
    if (!pub) return verifyFail(errors::Str(pub.error().message));
    auto signer = eth::PubkeyToAddress(*pub);
    if (signer != eth::HexToAddress(EthAddr))
      return verifyFail("reason", "invalid sender address or token was tampered with", "addr", EthAddr,
                        "client addr", signer.hex(), "signed bytes", tokenString_);
    return nullptr;
  }
  // From here on the token is unsigned, and the three refusals differ only in naming which of the
  // two fields was present.
  if (EthAddr.empty() && EthTxID.empty()) return nullptr;
  if (!EthAddr.empty() && !EthTxID.empty())
    return verifyFail("reason", "required: no address and no transaction id");
  if (!EthAddr.empty()) return verifyFail("reason", "required: no address");
  return verifyFail("reason", "required: no transaction");
}

errors::Err Verify(const EthAuthToken* t) {
  if (!t) return verifyFail("reason", "token is nil");
  return t->Verify();
}

errors::Result<EthAuthToken> ParseBearer(std::string_view bearer) {
  std::string_view body = bearer, sigPart;
  // The first dot is the separator, as the standard Base64 alphabet has none. A dot with nothing
  // after it is an error, not an unsigned token.
  if (auto dot = bearer.find('.'); dot != std::string_view::npos) {
    body = bearer.substr(0, dot);
    sigPart = bearer.substr(dot + 1);
    if (sigPart.empty()) return std::unexpected(parseFail("reason", "empty signature"));
  }
  auto json = enc::Base64Decode(body);
  if (!json) return std::unexpected(parseFail("reason", json.error()));
  // Checked on the raw text, so that too deep a nesting is refused before a tree is built from it.
  if (!eth::jsonDepthWithin(eth::asString(*json))) return std::unexpected(parseFail("reason", eth::nestingError()));
  // With exceptions turned off, a syntax error gives a discarded value, which is no object either;
  // the next check covers both cases.
  auto j = nlohmann::json::parse(json->begin(), json->end(), nullptr, false);
  if (!j.is_object()) return std::unexpected(parseFail("reason", "token is not a JSON object"));
  EthAuthToken t;
  // An absent member is fine and leaves the target as it was; a present one of another type, null
  // included, fails the whole parse.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string space, lib;
  if (!text("qspace_id", space) || !text("qlib_id", lib) || !text("addr", t.EthAddr) ||
      !text("tx_id", t.EthTxID) || !text("qphash", t.QPHash) || !text("afgh_pk", t.AFGHPublicKey))
    return std::unexpected(parseFail("reason", "member is not a text"));
  // An empty text, as written for a token without a space, skips Parse and leaves the identifier
  // empty.
  for (auto [s, out] : {std::pair{&space, &t.QSpaceID}, std::pair{&lib, &t.QLibID}}) {
    if (s->empty()) continue;
    auto id = format::id::Parse(*s);
    if (!id) return std::unexpected(parseFail(id.error()));
    *out = *id;
  }
  if (!sigPart.empty()) {
    auto sig = enc::Base64Decode(sigPart);
    if (!sig) return std::unexpected(parseFail("reason", sig.error()));
    // Only the Base64 layer is undone here. Whether the text is a well-formed signature is found
    // out in Verify.
    t.Signature.assign(sig->begin(), sig->end());
  }
  // Members unknown to the lookups above are ignored but remain in this text, so encoding again
  // from the fields could give other bytes.
  t.tokenString_ = std::string(body);
  return t;
}

}  // namespace vyn::client::auth
