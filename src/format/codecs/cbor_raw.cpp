/*
 * Turns CBOR bytes into a tree of items and back. Reading is one recursive descent over the input
 * with a shared position, so each nested item starts where the one before it ended; writing visits
 * the same variants and appends to a single buffer. The reader accepts indefinite lengths,
 * overlong arguments and short floats, while the writer has one form for each value: definite
 * lengths, shortest heads and 8-byte floats. A round trip can therefore change the bytes, but the
 * order of map pairs is kept.
 */
#include "src/format/codecs/cbor_raw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vyn::format::codecs::cbor {
namespace {

// Puts the major type in the top three bits and n in the shortest form that holds it, most
// significant byte first. With major 0, 10 becomes 0x0a and 500 becomes 0x19 0x01 0xf4.
void head(eth::Bytes& out, uint8_t major, uint64_t n) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  // Values up to 23 fit in the low five bits; 24 to 27 there announce 1, 2, 4 or 8 bytes that
  // follow.
  if (n < 24) {
    out.push_back(m | static_cast<uint8_t>(n));
    return;
  }
  int bytes;
  if (n <= 0xff) {
    out.push_back(m | 24);
    bytes = 1;
  } else if (n <= 0xffff) {
    out.push_back(m | 25);
    bytes = 2;
  } else if (n <= 0xffffffffULL) {
    out.push_back(m | 26);
    bytes = 4;
  } else {
    out.push_back(m | 27);
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Holds the buffer by reference, so nested visits through *this append to the same output.
struct Writer {
  eth::Bytes& out;
  void operator()(const Null&) { out.push_back(0xf6); }
  void operator()(bool b) { out.push_back(b ? 0xf5 : 0xf4); }
  void operator()(uint64_t n) { head(out, 0, n); }
  // CBOR stores a negative number as -1 - n, and n is kept in that raw form: 499 stands for -500.
  // This reaches down to -2^64, which int64_t cannot hold.
  void operator()(const NegInt& n) { head(out, 1, n.n); }
  void operator()(double d) {
    out.push_back(0xfb);
    // Copying the bits keeps negative zero and NaN payloads. 1.5 is written as 0xfb 0x3f 0xf8 and
    // six zero bytes.
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void operator()(const std::string& s) {
    head(out, 3, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void operator()(const eth::Bytes& b) {
    head(out, 2, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  void operator()(const ItemList& l) {
    head(out, 4, l.size());
    for (const auto& x : l) std::visit(*this, x.v);
  }
  // The head counts pairs, not single items. Pairs go out as stored, neither sorted nor checked
  // for repeated keys, so a caller that needs a fixed key order must arrange them first.
  void operator()(const ItemPairs& m) {
    head(out, 5, m.size());
    for (const auto& [k, x] : m) {
      std::visit(*this, k.v);
      std::visit(*this, x.v);
    }
  }
  void operator()(const std::shared_ptr<Tagged>& t) {
    // Writing null instead of nothing keeps the item count of an enclosing container right.
    if (!t) {
      out.push_back(0xf6);
      return;
    }
    head(out, 6, t->tag);
    std::visit(*this, t->item.v);
  }
  void operator()(const Simple& s) {
    // Small values share the initial byte: 23 gives 0xf7, while 200 gives 0xf8 0xc8.
    if (s.value < 24) {
      out.push_back(static_cast<uint8_t>(0xe0 | s.value));
    } else {
      out.push_back(0xf8);
      out.push_back(s.value);
    }
  }
};

// Splits h into a sign bit, five exponent bits and ten mantissa bits; a double holds each half
// value exactly. For 0x3e00 the exponent is 15 and the mantissa 512, so 1536 * 2^-10 gives 1.5.
double halfToDouble(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double val;
  if (exp == 0) {
    // Subnormal numbers have no implicit leading bit: 0x0001 is 2^-24, and a zero mantissa gives
    // zero.
    val = std::ldexp(mant, -24);
  } else if (exp != 31) {
    // 1024 restores the implicit leading bit, and 25 is the exponent bias of 15 plus the ten
    // mantissa bits.
    val = std::ldexp(mant + 1024, exp - 25);
  } else {
    val = mant == 0 ? INFINITY : NAN;
  }
  return (h & 0x8000) ? -val : val;
}

// Room made ahead for a container's declared count: a little, never the count itself. Every nesting level
// would reserve again for the same bytes left (a short input could claim gigabytes); past this the vector
// grows with the items actually read.
constexpr uint64_t kMaxReserve = 64;
size_t reserveFor(uint64_t declared) { return size_t(std::min(declared, kMaxReserve)); }

// Keeps pos at or below d.size(), so d.size() - pos cannot wrap. After an error pos stays where
// reading stopped.
struct Reader {
  eth::BytesView d;
  size_t pos = 0;

  using R = std::expected<Item, std::string>;

  // Returns the number held in info itself or in the bytes after it. Longer forms than needed are
  // accepted: 0x18 0x05 reads as 5. An info of 31 is an error here, so callers that allow
  // indefinite lengths must handle it first.
  std::expected<uint64_t, std::string> argument(uint8_t info) {
    if (info < 24) return info;
    int n;
    switch (info) {
      case 24: n = 1; break;
      case 25: n = 2; break;
      case 26: n = 4; break;
      case 27: n = 8; break;
      default: return std::unexpected("invalid additional information " + std::to_string(info));
    }
    if (d.size() - pos < static_cast<size_t>(n)) return std::unexpected("unexpected end of data");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | d[pos++];
    return v;
  }

  // Reads the content of byte and text strings. In 0x5f 0x41 0x01 0x41 0x02 0xff, two chunks of
  // one byte each are joined into 0x01 0x02.
  std::expected<eth::Bytes, std::string> chunk(uint8_t major, uint8_t info) {
    if (info == 31) {  // indefinite length: definite chunks of the same major type up to the break
      eth::Bytes all;
      for (;;) {
        if (pos >= d.size()) return std::unexpected("unexpected end of data");
        const uint8_t ib = d[pos++];
        if (ib == 0xff) return all;
        // Refusing an indefinite chunk inside another also keeps the recursive call below to a
        // single level.
        if ((ib >> 5) != major || (ib & 0x1f) == 31) return std::unexpected("invalid indefinite-length chunk");
        auto part = chunk(major, ib & 0x1f);
        if (!part) return part;
        all.insert(all.end(), part->begin(), part->end());
      }
    }
    auto n = argument(info);
    if (!n) return std::unexpected(n.error());
    // Comparing with the bytes left avoids the overflow that pos + *n could have, and doing it
    // before the copy means that a huge declared length allocates nothing.
    if (*n > d.size() - pos) return std::unexpected("unexpected end of data");
    eth::Bytes b(d.begin() + static_cast<ptrdiff_t>(pos), d.begin() + static_cast<ptrdiff_t>(pos + *n));
    pos += *n;
    return b;
  }

  // Consumes the break byte only if it is next. At the end of the data it returns false, and the
  // item() call that follows reports the truncated input.
  bool atBreak() {
    if (pos < d.size() && d[pos] == 0xff) {
      ++pos;
      return true;
    }
    return false;
  }

  R item(int depth) {
    // The outermost item has depth 0, and each list, map or tag around an item adds one. The limit
    // bounds the recursion and with it the use of the stack.
    if (depth > kMaxDepth) return std::unexpected("nesting too deep");
    if (pos >= d.size()) return std::unexpected("unexpected end of data");
    const uint8_t ib = d[pos++];
    // For example, 0x83 splits into major 4 and info 3, a list of three items.
    const uint8_t major = ib >> 5, info = ib & 0x1f;
    switch (major) {
      case 0: {
        auto n = argument(info);
        if (!n) return std::unexpected(n.error());
        return Item(*n);
      }
      case 1: {
        auto n = argument(info);
        if (!n) return std::unexpected(n.error());
        return Item(NegInt{*n});
      }
      case 2: {
        auto b = chunk(2, info);
        if (!b) return std::unexpected(b.error());
        return Item(std::move(*b));
      }
      case 3: {
        auto b = chunk(3, info);
        if (!b) return std::unexpected(b.error());
        return Item(std::string(b->begin(), b->end()));
      }
      case 4: {
        ItemList l;
        if (info == 31) {
          while (!atBreak()) {
            auto x = item(depth + 1);
            if (!x) return x;
            l.push_back(std::move(*x));
          }
          return Item(std::move(l));
        }
        auto n = argument(info);
        if (!n) return std::unexpected(n.error());
        if (*n > d.size() - pos) return std::unexpected("unexpected end of data");  // each item takes a byte
        l.reserve(reserveFor(*n));
        for (uint64_t i = 0; i < *n; ++i) {
          auto x = item(depth + 1);
          if (!x) return x;
          l.push_back(std::move(*x));
        }
        return Item(std::move(l));
      }
      case 5: {
        ItemPairs m;
        // Reads the key first, as on the wire; a key can be of any kind, and repeated keys are
        // kept. A break in place of the value is refused by item(), so an indefinite map cannot
        // end on a lone key.
        auto pair = [&]() -> std::expected<void, std::string> {
          auto k = item(depth + 1);
          if (!k) return std::unexpected(k.error());
          auto x = item(depth + 1);
          if (!x) return std::unexpected(x.error());
          m.emplace_back(std::move(*k), std::move(*x));
          return {};
        };
        if (info == 31) {
          while (!atBreak()) {
            if (auto r = pair(); !r) return std::unexpected(r.error());
          }
          return Item(std::move(m));
        }
        auto n = argument(info);
        if (!n) return std::unexpected(n.error());
        // A pair takes at least two bytes, so with 5 bytes left a count of 3 is refused. Halving
        // the rest avoids the overflow of doubling the count.
        if (*n > (d.size() - pos) / 2) return std::unexpected("unexpected end of data");
        m.reserve(reserveFor(*n));
        for (uint64_t i = 0; i < *n; ++i) {
          if (auto r = pair(); !r) return std::unexpected(r.error());
        }
        return Item(std::move(m));
      }
      case 6: {
        auto n = argument(info);
        if (!n) return std::unexpected(n.error());
        // A tag counts as a nesting level, so a long chain of tags hits the depth limit too.
        auto x = item(depth + 1);
        if (!x) return x;
        return tagged(*n, std::move(*x));
      }
      default: {
        switch (info) {
          case 20: return Item(false);
          case 21: return Item(true);
          case 22: return Item(Null{});
          case 24: {
            if (pos >= d.size()) return std::unexpected("unexpected end of data");
            // The two-byte form holds only values from 32: the smaller ones have their own one-byte form.
            if (d[pos] < 32) return std::unexpected("invalid simple value " + std::to_string(d[pos]));
            return Item(Simple{d[pos++]});
          }
          case 25: {
            // The argument is taken as raw bits here, not as a number. Half and single floats
            // widen to double without loss.
            auto n = argument(info);
            if (!n) return std::unexpected(n.error());
            return Item(halfToDouble(static_cast<uint16_t>(*n)));
          }
          case 26: {
            auto n = argument(info);
            if (!n) return std::unexpected(n.error());
            return Item(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(*n))));
          }
          case 27: {
            auto n = argument(info);
            if (!n) return std::unexpected(n.error());
            return Item(std::bit_cast<double>(*n));
          }
          // Breaks in their proper place are consumed by atBreak() or chunk(), so one that arrives
          // here is misplaced.
          case 31: return std::unexpected("unexpected break");
          default:
            if (info < 20 || info == 23) return Item(Simple{info});  // 23: undefined
            // Only 28 to 30 are left at this point.
            return std::unexpected("invalid additional information " + std::to_string(info));
        }
      }
    }
  }
};

}  // namespace

// Appends to out and keeps what it already holds.
void write(const Item& item, eth::Bytes& out) { std::visit(Writer{out}, item.v); }

eth::Bytes write(const Item& item) {
  eth::Bytes out;
  write(item, out);
  return out;
}

// Reads one item and does not treat bytes after it as an error. For 0x01 0x02 it returns 1 and
// sets used to 1, so a caller can step through a sequence. The count is optional and is left
// untouched on failure.
std::expected<Item, std::string> read(eth::BytesView data, size_t* used) {
  Reader r{data};
  auto x = r.item(0);
  if (x && used) *used = r.pos;
  return x;
}

}  // namespace vyn::format::codecs::cbor
