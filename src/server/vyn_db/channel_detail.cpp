/*
 * Turns access charges into their stored RLP bytes and back, and builds the bytes a client signs.
 * ChannelDetail::encode writes the seven-item layout, while decodeDetailsCompat offers a record to
 * decodeLayout once per known layout, newest first, and takes the first that fits exactly. Both
 * directions share small helpers that keep numbers in canonical form, so a decoded value has one
 * encoding. PackBatchTransaction lays out the chit in fixed widths and HashBatchTransaction hashes
 * it. Nothing here holds state, and failures come back as results.
 */
#include "src/server/vyn_db/channel_detail.hpp"

#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"
#include "src/server/vyn_db/store.hpp"
#include "src/util/encoding/encoding.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::server::vyn_db {

using eth::BigInt;
using eth::Bytes;
using eth::BytesView;

namespace {

// Zero becomes the empty string 0x80, and other values are written as their big-endian bytes. The
// sign is not written, so encode refuses negative numbers before calling this.
void putBig(eth::rlp::Encoder& e, const BigInt& v) {
  if (v.sign() == 0)
    e.uint(uint64_t(0));
  else
    e.bigEndianUint(v.toBigEndian());
}

eth::Result<BigInt> readBig(eth::rlp::ListReader& r) {
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  // RLP integers carry no leading zero: the bytes 00 05 are refused where 05 is accepted. Zero
  // itself arrives as an empty string, which passes.
  if (!b->empty() && (*b)[0] == 0) return eth::fail(eth::rlp::kErrCanonInt);
  return BigInt::fromBigEndian(*b);
}

eth::Result<std::vector<std::string>> readStrings(eth::rlp::ListReader& r) {
  auto l = r.list();
  if (!l) return std::unexpected(l.error());
  std::vector<std::string> out;
  while (!l->done()) {
    auto s = l->bytes();
    if (!s) return std::unexpected(s.error());
    out.emplace_back(reinterpret_cast<const char*>(s->data()), s->size());
  }
  return out;
}

void putStrings(eth::rlp::Encoder& e, const std::vector<std::string>& v) {
  auto m = e.beginList();
  for (auto& s : v) e.string(s);
  e.endList(m);
}

// The layouts differ in their number of items: 7 current, 6 v2, 4 v1.
eth::Result<ChannelDetail> decodeLayout(BytesView in, int items) {
  auto r = eth::rlp::ListReader::open(in);
  if (!r) return std::unexpected(r.error());
  ChannelDetail d;
  // Stays in place for the six- and four-item layouts, which carry no op code.
  d.OpCode = OpAccessRequest;
  if (items == 7) {
    auto op = r->uint64();
    if (!op) return std::unexpected(op.error());
    // The op code is read as 64 bits, so a value above 32 bits must fail here or the cast below
    // would silently cut it.
    if (*op > 0xffffffffULL) return eth::fail(eth::rlp::kErrUintOverflow);
    d.OpCode = uint32_t(*op);
  }
  auto amount = readBig(*r);
  if (!amount) return std::unexpected(amount.error());
  d.Amount = *amount;
  auto to = r->address();
  if (!to) return std::unexpected(to.error());
  d.To = *to;
  auto sig = r->bytes();
  if (!sig) return std::unexpected(sig.error());
  d.Sig.assign(sig->begin(), sig->end());
  auto status = readBig(*r);
  if (!status) return std::unexpected(status.error());
  d.Status = *status;
  if (items >= 6) {
    auto keys = readStrings(*r);
    if (!keys) return std::unexpected(keys.error());
    d.CtxKeys = std::move(*keys);
    auto vals = readStrings(*r);
    if (!vals) return std::unexpected(vals.error());
    d.CtxVals = std::move(*vals);
  }
  // Refuses leftover items. Without this, a five-item record would pass as v1, since its first
  // four items read correctly and the fifth would be dropped unnoticed.
  if (auto f = r->finish(); !f) return std::unexpected(f.error());
  return d;
}

}  // namespace

errors::Result<Bytes> ChannelDetail::encode() const {
  if (Amount.sign() < 0 || Status.sign() < 0) return failText("rlp: cannot encode negative big.Int");
  eth::rlp::Encoder e(128 + Sig.size());
  auto m = e.beginList();
  e.uint(uint64_t(OpCode));
  putBig(e, Amount);
  e.address(To);
  e.bytes(Sig);
  putBig(e, Status);
  putStrings(e, CtxKeys);
  putStrings(e, CtxVals);
  e.endList(m);
  return e.take();
}

errors::Result<ChannelDetail> decodeDetailsCompat(BytesView value) {
  // A shorter record cannot satisfy a longer layout because it runs out of items, and a longer one
  // fails a shorter layout at finish, so at most one layout fits.
  for (int items : {7, 6, 4}) {
    if (auto d = decodeLayout(value, items)) return *d;
  }
  return failText("could not decode channel detail - current, v2 and v1 all failed: " +
                  util::encoding::Base64Encode(value));
}

errors::Result<void> ChannelDetail::PopulateContext(std::string_view json) {
  auto j = util::jsonutil::Parse(json);
  if (!j) return failText(j.error());
  if (j->is_null()) return {};
  if (!j->is_object()) return failText("json: cannot unmarshal " + std::string(j->type_name()) + " into map");
  // Collected apart from the members, so a non-string value halfway through leaves the old context
  // whole.
  std::vector<std::string> keys, vals;
  for (auto& [k, v] : j->items()) {
    if (!v.is_string()) return failText("json: cannot unmarshal " + std::string(v.type_name()) + " into string");
    keys.push_back(k);
    vals.push_back(v.get<std::string>());
  }
  if (keys.empty()) return {};
  CtxKeys = std::move(keys);
  CtxVals = std::move(vals);
  return {};
}

std::map<std::string, std::string> ChannelDetail::ContextMap() const {
  std::map<std::string, std::string> m;
  // Decoding does not compare the lengths of the two lists, so a stored record may hold more keys
  // than values; the surplus is ignored.
  const size_t n = std::min(CtxKeys.size(), CtxVals.size());
  for (size_t i = 0; i < n; ++i) m[CtxKeys[i]] = CtxVals[i];
  return m;
}

errors::Result<Bytes> PackBatchTransaction(const eth::Address& from, const eth::Address& to, const BigInt& amount,
                                           int64_t nonce) {
  // The ABI words of (address, address, uint256, uint256) without the 12 zero bytes in front of each address.
  auto word = [](const BigInt& v) -> std::optional<std::array<uint8_t, 32>> {
    if (v.sign() < 0) {
      // A negative value is written in two's complement, as the ABI writes int256 words.
      auto mag = (-v).toUint256();
      if (!mag) return std::nullopt;
      // Subtracting from zero wraps modulo 2^256: for -1 the magnitude is 1 and the word becomes
      // 32 bytes of 0xff.
      return (eth::uint256() - *mag).toBytes32();
    }
    auto u = v.toUint256();
    if (!u) return std::nullopt;
    return u->toBytes32();
  };
  auto a = word(amount);
  auto n = word(BigInt(long(nonce)));
  // Reached when the amount's magnitude needs more than 256 bits; a 64-bit nonce always fits its
  // word.
  if (!a || !n) return failText("behavior of Pack seems to have changed; expected 128 bytes, got 0");
  Bytes out;
  // 20 + 20 + 32 + 32 bytes.
  out.reserve(104);
  out.insert(out.end(), from.begin(), from.end());
  out.insert(out.end(), to.begin(), to.end());
  out.insert(out.end(), a->begin(), a->end());
  out.insert(out.end(), n->begin(), n->end());
  return out;
}

errors::Result<eth::Hash> HashBatchTransaction(const eth::Address& from, const eth::Address& to, const BigInt& amount,
                                               int64_t nonce) {
  auto p = PackBatchTransaction(from, to, amount, nonce);
  if (!p) return std::unexpected(p.error());
  return eth::Hash(eth::keccak256(*p));
}

}  // namespace vyn::server::vyn_db
