/*
 * Writes values as RLP into one buffer and reads them back as views into the caller's input, so
 * decoded items are valid only while that input lives. When encoding, a list's items are written
 * first and its header is inserted before them once their length is known. When decoding, readItem
 * checks a single header and its bounds, and decode, ListReader and countItems are built on it.
 * Nested content is checked only when it is opened and read in turn.
 */
#include "eth/rlp/rlp.hpp"

#include <cstring>

namespace eth::rlp {
namespace {

// Bytes needed for v without leading zeros: 1024 has 53 leading zero bits, 53 / 8 = 6, so 8 - 6 =
// 2. Zero is handled apart because the builtin is undefined for it.
inline unsigned byteLen(uint64_t v) { return v ? unsigned(8 - __builtin_clzll(v) / 8) : 0; }

inline void putBigEndian(uint8_t* p, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

}  // namespace

// ---------------------------------------------------------------- encoding

void Encoder::header(uint8_t shortBase, size_t len) {
  if (len < 56) {
    out_.push_back(uint8_t(shortBase + len));
    return;
  }
  unsigned n = byteLen(len);
  size_t at = out_.size();
  out_.resize(at + 1 + n);
  out_[at] = uint8_t(shortBase + 55 + n);
  putBigEndian(out_.data() + at + 1, len, n);
}

Encoder& Encoder::bytes(BytesView b) {
  // A byte below 0x80 is its own encoding; with a header, readItem would refuse it.
  if (b.size() == 1 && b[0] < 0x80) {
    out_.push_back(b[0]);
    return *this;
  }
  header(0x80, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Encoder& Encoder::uint(uint64_t v) {
  // Zero is the empty string, not a zero byte, which payloadToUint64 would reject as a leading
  // zero.
  if (v == 0) {
    out_.push_back(0x80);
  } else if (v < 0x80) {
    out_.push_back(uint8_t(v));
  } else {
    unsigned n = byteLen(v);
    out_.push_back(uint8_t(0x80 + n));
    size_t at = out_.size();
    out_.resize(at + n);
    putBigEndian(out_.data() + at, v, n);
  }
  return *this;
}

Encoder& Encoder::uint(const uint256& v) {
  if (v.fitsU64()) return uint(v.low64());
  auto a = v.toBytes32();
  unsigned n = v.byteLength();
  return bytes(BytesView(a.data() + 32 - n, n));
}

Encoder& Encoder::bigEndianUint(BytesView b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  // Input of zeros only leaves an empty view, which encodes as 0x80, the same as uint(0).
  return bytes(b.subspan(i));
}

Encoder& Encoder::raw(BytesView encoded) {
  out_.insert(out_.end(), encoded.begin(), encoded.end());
  return *this;
}

// Everything written since mark becomes the payload and moves up to make room for the header.
// Inner lists must be ended before outer ones, or their marks would no longer fit the shifted
// bytes. A payload of 56 bytes gets the header f8 38.
Encoder& Encoder::endList(size_t mark) {
  size_t len = out_.size() - mark;
  if (len < 56) {
    out_.insert(out_.begin() + ptrdiff_t(mark), uint8_t(0xc0 + len));
    return *this;
  }
  unsigned n = byteLen(len);
  uint8_t h[9];
  h[0] = uint8_t(0xf7 + n);
  putBigEndian(h + 1, len, n);
  out_.insert(out_.begin() + ptrdiff_t(mark), h, h + 1 + n);
  return *this;
}

// Nine bytes is the longest header: one prefix and up to eight length bytes.
Bytes encodeBytes(BytesView b) { return Encoder(b.size() + 9).bytes(b).take(); }
Bytes encodeString(std::string_view s) { return encodeBytes(asBytes(s)); }
Bytes encodeUint(uint64_t v) { return Encoder(9).uint(v).take(); }
Bytes encodeUint(const uint256& v) { return Encoder(33).uint(v).take(); }

size_t listHeaderSize(size_t n) { return n < 56 ? 1 : 1 + byteLen(n); }

Bytes encodeList(const std::vector<Bytes>& items) {
  size_t total = 0;
  for (auto& i : items) total += i.size();
  Encoder e(total + 9);
  size_t m = e.beginList();
  for (auto& i : items) e.raw(i);
  e.endList(m);
  return e.take();
}

// ---------------------------------------------------------------- decoding

Result<Item> readItem(BytesView in, BytesView* rest) {
  if (in.empty()) return fail(kErrEmpty);
  uint8_t b = in[0];
  size_t hdr = 1, len = 0;
  Kind kind = Kind::String;
  if (b < 0x80) {
    hdr = 0;
    len = 1;
  } else if (b < 0xb8) {
    len = b - 0x80;
    if (len == 1) {
      if (in.size() < 2) return fail(ErrorKind::ValueTooLarge, kErrValueTooLarge);
      if (in[1] < 0x80) return fail(kErrCanonSize);
    }
  } else if (b < 0xc0 || b >= 0xf8) {
    kind = b < 0xc0 ? Kind::String : Kind::List;
    size_t n = b < 0xc0 ? size_t(b - 0xb7) : size_t(b - 0xf7);
    if (in.size() < 1 + n) return fail(ErrorKind::ValueTooLarge, kErrValueTooLarge);
    if (in[1] == 0) return fail(kErrCanonSize);
    uint64_t l = 0;
    // n is at most 8, so the length fits 64 bits: f8 38 reads as 0x38 = 56, the smallest length
    // allowed in this form.
    for (size_t i = 0; i < n; ++i) l = l << 8 | in[1 + i];
    if (l < 56) return fail(kErrCanonSize);
    hdr = 1 + n;
    // Compared by subtraction, since hdr + l could wrap for a huge l; the size check above keeps
    // the difference from underflowing.
    if (l > in.size() - hdr) return fail(ErrorKind::ValueTooLarge, kErrValueTooLarge);
    len = size_t(l);
  } else {
    kind = Kind::List;
    len = b - 0xc0;
  }
  if (len > in.size() - hdr) return fail(ErrorKind::ValueTooLarge, kErrValueTooLarge);
  Item it{kind, in.subspan(hdr, len), in.subspan(0, hdr + len)};
  // Set only on success: callers pass the same view as input and rest, and a failed read leaves it
  // where it was.
  if (rest) *rest = in.subspan(hdr + len);
  return it;
}

Result<Item> decode(BytesView in, bool allowTrailing) {
  BytesView rest;
  auto it = readItem(in, &rest);
  if (!it) return it;
  if (!allowTrailing && !rest.empty()) return fail(kErrMoreThanOne);
  return it;
}

Result<uint64_t> payloadToUint64(BytesView p) {
  if (p.size() > 8) return fail(kErrUintOverflow);
  // An empty payload passes and yields 0.
  if (!p.empty() && p[0] == 0) return fail(kErrCanonInt);
  uint64_t v = 0;
  for (auto c : p) v = v << 8 | c;
  return v;
}

Result<uint256> payloadToUint256(BytesView p) {
  if (p.size() > 32) return fail(kErrUintOverflow);
  if (!p.empty() && p[0] == 0) return fail(kErrCanonInt);
  return uint256::fromBigEndian(p);
}

Result<ListReader> ListReader::open(BytesView in, bool allowTrailing) {
  auto it = decode(in, allowTrailing);
  if (!it) return std::unexpected(std::move(it.error()));
  return of(*it);
}

Result<ListReader> ListReader::of(const Item& item) {
  if (!item.isList()) return fail(kErrExpectedList);
  return ListReader(item.payload);
}

Result<Item> ListReader::next() {
  if (rest_.empty()) return fail(kErrTooFew);
  auto it = readItem(rest_, &rest_);
  // Inside a list, running out of bytes means the item overruns the list, so the error is
  // reworded.
  if (!it && it.error().is(ErrorKind::ValueTooLarge)) return fail(kErrElemTooLarge);
  return it;
}

Result<BytesView> ListReader::bytes() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  // The item is already consumed here, so the caller cannot retry it as a list.
  if (it->isList()) return fail(kErrExpectedString);
  return it->payload;
}

Result<uint64_t> ListReader::uint64() {
  auto b = bytes();
  if (!b) return std::unexpected(std::move(b.error()));
  return payloadToUint64(*b);
}

Result<uint256> ListReader::uint256v() {
  auto b = bytes();
  if (!b) return std::unexpected(std::move(b.error()));
  return payloadToUint256(*b);
}

namespace {
// A string of exactly N bytes.
Result<BytesView> fixedBytes(Result<BytesView> b, size_t n, const char* what) {
  if (!b) return b;
  if (b->size() != n)
    return fail(std::string(b->size() < n ? "rlp: input string too short for " : "rlp: input string too long for ") + what);
  return b;
}
}  // namespace

Result<Address> ListReader::address() {
  auto b = fixedBytes(bytes(), 20, "address");
  if (!b) return std::unexpected(std::move(b.error()));
  return BytesToAddress(*b);
}

Result<Hash> ListReader::hash() {
  auto b = fixedBytes(bytes(), 32, "hash");
  if (!b) return std::unexpected(std::move(b.error()));
  return BytesToHash(*b);
}

Result<ListReader> ListReader::list() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  return of(*it);
}

Result<void> ListReader::finish() const {
  if (!rest_.empty()) return fail(kErrTooMany);
  return {};
}

// Counts this level only; items inside nested lists are not examined.
Result<size_t> countItems(BytesView p) {
  size_t n = 0;
  while (!p.empty()) {
    auto it = readItem(p, &p);
    if (!it) return it.error().is(ErrorKind::ValueTooLarge) ? fail(kErrElemTooLarge) : std::unexpected(it.error());
    ++n;
  }
  return n;
}

}  // namespace eth::rlp
