/*
 * Converts signatures between text and a byte string that starts with the scheme code, and
 * recovers the signer's address from them. One prefix table serves both directions: parsing looks
 * the scheme up by its prefix, and printing looks the prefix up by the code. Recovery first
 * normalizes V, then gets a public key from hash and signature, and derives the address from that
 * key.
 */
#include "src/format/sign/sign.hpp"

#include "eth/crypto/secp256k1.hpp"
#include "src/format/id/coded_text.hpp"
#include "src/format/id/prefix_table.hpp"

namespace vyn::format::sign {
namespace {

constexpr id::PrefixTable<4> kTable{{{
                                        {0, "sunk___", ""},
                                        {1, "ES256K_", ""},
                                        {2, "EIP191P", ""},
                                        {3, "EIP712T", ""},
                                    }},
                                    sigPrefixLen};
static_assert(kTable.consistent(), "invalid Signature prefix definition");

// A code without a table entry prints with the prefix of code 0, so code 9 gives "sunk___" and the
// text keeps its seven-character head. SigCode::Prefix returns "" for the same code.
std::string_view printPrefix(uint8_t c) {
  auto p = kTable.prefix(c);
  return p.empty() ? kTable.prefix(0) : p;
}

bool recovers(SigCode c) { return c == ES256K || c == EIP191Personal; }

}  // namespace

std::string_view SigCode::Prefix() const { return kTable.prefix(value); }

errors::Result<Sig> FromString(std::string_view s) {
  auto r = id::parseCodedText(s, kTable, "parse Sig");
  if (!r) return std::unexpected(r.error());
  return Sig(std::move(*r));
}

Sig NewSig(SigCode code, eth::BytesView codeBytes) { return Sig(id::codedBytes(code, codeBytes)); }

std::pair<Sig, errors::Err> SigCode::FromString(std::string_view s) const {
  auto r = sign::FromString(s);
  if (!r) return {Sig(), r.error()};
  // The check has to run before the Sig is moved into the pair, since it reads the Sig's bytes.
  auto err = r->AssertCode(*this);
  return {std::move(*r), std::move(err)};
}

std::string SigCode::ToString(eth::BytesView b) const {
  if (b.empty()) return {};
  return NewSig(*this, sign::EthAdjustBytes(*this, b)).String();
}

// A V of 27 becomes 0 and 28 becomes 1, while 0 to 3 are already recovery ids. Bytes after the
// 65th are dropped only when V is lowered: 70 bytes with V = 1 come back as 70 bytes.
eth::Bytes EthAdjustBytes(SigCode code, eth::BytesView bts) {
  if (recovers(code) && bts.size() > 64 && bts[64] >= 4) {
    eth::Bytes out(bts.begin(), bts.begin() + 65);
    out[64] = static_cast<uint8_t>(out[64] - 27);
    return out;
  }
  return eth::Bytes(bts.begin(), bts.end());
}

eth::Hash32 HashEIP191Personal(eth::BytesView message) {
  // The literal is split after \x19 because a hex escape takes every hex digit that follows, and
  // the E of "Ethereum" is one. The length counts bytes, so "hello" adds "5".
  const std::string head = "\x19" "Ethereum Signed Message:\n" + std::to_string(message.size());
  eth::Keccak256 k;
  k.update(eth::asBytes(head));
  k.update(message);
  return k.finish();
}

std::string Sig::String() const { return id::codedText(printPrefix(Code()), b_); }

errors::Err Sig::UnmarshalText(std::string_view text) {
  auto r = sign::FromString(text);
  // On a parse error the Sig keeps its old value.
  if (!r) return errors::E("unmarshal Sig", errors::K::Invalid, r.error());
  *this = std::move(*r);
  return nullptr;
}

errors::Err Sig::AssertCode(SigCode c) const {
  // An empty Sig fails for SUNKNOWN too, although its Code() reads 0.
  if (!b_.empty() && Code() == c) return nullptr;
  return errors::E("SIG SigCode check", errors::K::Invalid, "expected", std::string(c.Prefix()), "actual",
                   std::string(printPrefix(Code())));
}

bool Sig::Is(std::string_view s) const {
  auto r = sign::FromString(s);
  // Compares code and bytes without adjusting V, so the same signature with V = 28 and with V = 1
  // counts as different.
  return r && *r == *this;
}

eth::Bytes Sig::EthAdjustBytes() const {
  if (b_.empty()) return {};
  return sign::EthAdjustBytes(Code(), Bytes());
}

errors::Result<eth::Address> Sig::SignerAddress(eth::BytesView signedBytes) const {
  // Hashes the bytes as they are. For a personal message, pass HashEIP191Personal's result to
  // SignerAddressFromHash instead.
  const auto h = eth::keccak256(signedBytes);
  return SignerAddressFromHash(h);
}

errors::Result<eth::Address> Sig::SignerAddressFromHash(eth::BytesView hash) const {
  static const auto fail = errors::Template("SignerAddress", errors::K::Invalid);
  const SigCode code = Code();
  if (!recovers(code))
    return std::unexpected(
        fail("reason", "address recovery not available for signature type", "sig_type", code.value));
  // The qualified name is needed because the member EthAdjustBytes hides the free function here.
  const eth::Bytes sig = sign::EthAdjustBytes(code, Bytes());
  auto pub = eth::Ecrecover(hash, sig);
  if (!pub) return std::unexpected(fail(errors::Str(pub.error().message)));
  auto key = eth::UnmarshalPubkey(*pub);
  if (!key) return std::unexpected(fail(errors::Str(key.error().message)));
  return eth::PubkeyToAddress(*key);
}

}  // namespace vyn::format::sign
