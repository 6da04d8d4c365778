/*
 * Supplies the tests with fixed keys, IDs, times and tokens, so that each run sees the same
 * claims. stateChannel builds a token signed by kmsKey; validToken builds the other types, signs
 * them with userKey where they take a signature, and embeds a stateChannel token in client tokens.
 */
#pragma once
// Valid tokens of every type for the tests of this folder.
#include "eth/common/hex.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/format/authtoken/token.hpp"

namespace vyn::format::authtoken::testing {

// 63 zeros and one digit make the 64 hex digits of a 32-byte key. The result is dereferenced
// unchecked, so the digit must be hex and not 0, as zero is no valid secp256k1 key.
inline eth::PrivateKey key(char digit) { return *eth::PrivateKey::fromHex(std::string(63, '0') + digit); }
inline const eth::PrivateKey& kmsKey() {
  static const auto k = key('3');
  return k;
}
inline const eth::PrivateKey& userKey() {
  static const auto k = key('5');
  return k;
}

inline const id::ID kSpace = id::NewID(id::QSpace, eth::Bytes(20, 0x51));
inline const id::ID kLib = id::NewID(id::QLib, eth::Bytes(20, 0x52));
inline const id::ID kQ = id::NewID(id::Q, eth::Bytes(20, 0x53));
inline const utc::UTC kIssued = utc::UTC::UnixMilli(1'700'000'000'123);
// 3,600,000 ms after kIssued, so one hour. Both times end in 123 ms, which an encoding cut to
// seconds would lose.
inline const utc::UTC kExpires = utc::UTC::UnixMilli(1'700'003'600'123);

// Returns placeholder texts instead of failing, so a comparison in a test prints what was missing.
inline std::string own(const errors::Err& e, std::string_view field) {
  auto r = errors::asError(e);
  if (!r) return "<not a record>";
  auto [v, ok] = r->Fields().Get(field);
  return ok ? v.text() : "<absent>";
}

inline hash::Ref partHash() {
  auto h = std::make_shared<hash::Hash>();
  h->Type = {hash::QPart, hash::Unencrypted};
  h->Digest = eth::Bytes(32, 0x61);
  h->Size = 1234;
  return h;
}

// A signed state-channel token, as the KMS issues it.
inline TokenPtr stateChannel(const tokenFormat* f = Formats.Json()) {
  auto t = New(Types.StateChannel(), f, SigTypes.Unsigned());
  t->SID = kSpace;
  t->LID = kLib;
  t->QID = kQ;
  t->Subject = "0x" + std::string(40, 'a');
  t->Grant = Grants.Read;
  t->IssuedAt = kIssued;
  t->Expires = kExpires;
  (*t->Ctx)["vyn:ip-geo"] = "eu-west";
  (*t->Ctx)["num"] = 7;
  // Signing comes last because the digest covers the claims set above; it also turns the unsigned
  // type into ES256K.
  auto err = t->SignWith(kmsKey());
  if (err) throw std::runtime_error(errors::message(err));
  return t;
}

// A valid, signed token of the type in the format (unsigned where the type refuses signatures).
inline TokenPtr validToken(const tokenType* type, const tokenFormat* f) {
  auto t = New(type, f, SigTypes.Unsigned());
  t->SID = kSpace;
  // Replaces the token begun above, since this type needs the KMS key and not userKey.
  if (type == Types.StateChannel()) return stateChannel(f);
  if (type == Types.Anonymous()) return t;
  if (type == Types.Tx()) t->EthTxHash = eth::BytesToHash(eth::Bytes(32, 0x71));
  if (type == Types.Node()) t->QPHash = partHash();
  if (type == Types.EditorSigned() || type == Types.SignedLink()) {
    t->QID = kQ;
    t->Subject = "editor";
    t->Grant = Grants.Update;
    t->IssuedAt = kIssued;
    t->Expires = kExpires;
  }
  if (type == Types.SignedLink()) {
    auto vyn = std::make_shared<structured::Map>();
    (*vyn)["lnk"] = "/meta/a";
    (*vyn)["src"] = kQ.String();
    (*t->Ctx)["vyn"] = vyn;
  }
  if (type == Types.Client()) {
    // Set before signing, because the payload that is hashed begins with the embedded token. It is
    // plain JSON whatever format the outer token has.
    t->Embedded = stateChannel(Formats.Json());
    t->AFGHPublicKey = "afgh";
  }
  if (auto err = t->SignWith(userKey())) throw std::runtime_error(errors::message(err));
  return t;
}

}  // namespace vyn::format::authtoken::testing
