// RLP decoding of arbitrary bytes: every item, nested to any depth, read with each reader; a decoded item
// encodes back to its own bytes.
//
// Every item a reader takes is checked against the promise itself, in this build as in any other: it lies
// within what it was read from (the input, or the list holding it), its header is the one canonical header of
// its kind and payload length, and what follows it is the rest of what it was read from. The readers take an
// item exactly when a plain reading of its header (below) says it is whole and canonical, so the lengths at a
// bound are taken and those one past it refused. An integer taken from a payload fits its width.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <vector>

#include "eth/rlp/rlp.hpp"

namespace {

using eth::BytesView;

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "rlp_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

// The item at the front of `in` as its header reads plainly: a byte below 0x80 is itself; 0x80..0xb7 and
// 0xc0..0xf7 a string or list of up to 55 bytes; 0xb8..0xbf and 0xf8..0xff one to eight length bytes without
// a leading zero giving 56 or more. Whole: the payload ends within `in`. Canonical: a one-byte string of a
// byte below 0x80 is that byte alone.
struct Plain {
  eth::rlp::Kind kind;
  size_t header, length;
};
std::optional<Plain> plainItem(BytesView in) {
  if (in.empty()) return std::nullopt;
  const uint8_t b = in[0];
  const eth::rlp::Kind kind = b >= 0xc0 ? eth::rlp::Kind::List : eth::rlp::Kind::String;
  const uint8_t base = b >= 0xc0 ? 0xc0 : 0x80;
  Plain p{kind, 1, 0};
  if (b < 0x80) {
    p = {eth::rlp::Kind::String, 0, 1};
  } else if (b - base <= 55) {
    p.length = b - base;
  } else {
    const size_t n = b - base - 55;
    if (in.size() < 1 + n || in[1] == 0) return std::nullopt;
    unsigned __int128 l = 0;
    for (size_t i = 0; i < n; ++i) l = l << 8 | in[1 + i];
    if (l < 56 || l > in.size() - 1 - n) return std::nullopt;
    p = {kind, 1 + n, size_t(l)};
  }
  if (p.length > in.size() - p.header) return std::nullopt;
  if (b == 0x81 && in[1] < 0x80) return std::nullopt;
  return p;
}

// The canonical header of an item of that kind and payload.
eth::Bytes headerOf(const eth::rlp::Item& it) {
  if (!it.isList()) {
    const eth::Bytes whole = eth::rlp::encodeBytes(it.payload);
    return eth::Bytes(whole.begin(), whole.end() - it.payload.size());
  }
  const size_t n = it.payload.size();
  eth::Bytes h;
  if (n <= 55) return eth::Bytes{uint8_t(0xc0 + n)};
  for (size_t l = n; l; l >>= 8) h.insert(h.begin(), uint8_t(l));
  h.insert(h.begin(), uint8_t(0xf7 + h.size()));
  return h;
}

// What any reader's item read from the front of `from` must be, `rest` what it left.
void checkItem(const eth::rlp::Item& it, BytesView from, BytesView rest) {
  // Within `from`, by addresses alone: nothing outside it is read to check this.
  check(it.raw.data() == from.data() && it.raw.size() <= from.size());
  check(it.payload.size() <= it.raw.size() &&
        it.payload.data() + it.payload.size() == it.raw.data() + it.raw.size());
  check(rest.data() == from.data() + it.raw.size() && rest.size() == from.size() - it.raw.size());
  const auto plain = plainItem(from);
  check(plain && plain->kind == it.kind && plain->header + plain->length == it.raw.size() &&
        plain->length == it.payload.size());
  const eth::Bytes header = headerOf(it);
  check(header.size() == it.raw.size() - it.payload.size() &&
        std::equal(header.begin(), header.end(), it.raw.begin()));
}

void checkUints(BytesView p) {
  const bool canonical = p.empty() || p[0] != 0;
  check(eth::rlp::payloadToUint64(p).has_value() == (canonical && p.size() <= 8));
  check(eth::rlp::payloadToUint256(p).has_value() == (canonical && p.size() <= 32));
}

// One item read from the front of `from` with readItem: taken exactly when its plain reading is whole and
// canonical, and then as checkItem says.
std::optional<eth::rlp::Item> readChecked(BytesView from, BytesView* rest) {
  BytesView after;
  auto item = eth::rlp::readItem(from, &after);
  check(item.has_value() == plainItem(from).has_value());
  if (!item) return std::nullopt;
  checkItem(*item, from, after);
  *rest = after;
  return *item;
}

// Walks an item's nested lists with an explicit stack, as outside input may nest past any recursion bound;
// each list is read both with a ListReader and item by item with readItem, which must agree.
void walk(eth::rlp::Item top) {
  struct Open {
    eth::rlp::ListReader reader;
    BytesView left;  // of the list's payload, read with readItem
  };
  std::vector<Open> stack;
  if (!top.isList()) {
    checkUints(top.payload);
    return;
  }
  auto open = eth::rlp::ListReader::of(top);
  check(open.has_value());
  stack.push_back({*open, top.payload});
  while (!stack.empty()) {
    auto& [r, left] = stack.back();
    check(r.done() == left.empty() && r.remainingBytes() == left.size());
    if (r.done()) {
      check(r.finish().has_value());
      stack.pop_back();
      continue;
    }
    const BytesView from = left;
    auto item = r.next();
    auto again = readChecked(from, &left);
    check(item.has_value() == again.has_value());
    if (!item) {
      stack.pop_back();
      continue;
    }
    checkItem(*item, from, left);
    if (item->isList()) {
      auto inner = eth::rlp::ListReader::of(*item);
      check(inner.has_value());
      stack.push_back({*inner, item->payload});
    } else {
      checkUints(item->payload);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  auto one = eth::rlp::decode(in);
  if (one) {
    BytesView after;
    (void)eth::rlp::readItem(in, &after);
    checkItem(*one, in, after);
    check(after.empty());
    // A strict decode accepts only canonical forms, so the item re-encodes to the same bytes.
    eth::Bytes again = one->isList() ? eth::Bytes(one->raw.begin(), one->raw.end())
                                     : eth::rlp::encodeBytes(one->payload);
    check(one->isList() || again == eth::Bytes(in.begin(), in.end()));
    walk(*one);
  }
  BytesView rest = in;
  for (int i = 0; i < 1000 && !rest.empty(); ++i) {
    auto item = readChecked(rest, &rest);
    if (!item) break;
    walk(*item);
  }
  return 0;
}
