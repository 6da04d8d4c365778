#pragma once
// A small CBOR (RFC 7049) item model with a writer and a bounded reader. The typed conversion with the
// system's extension tags sits on top of it (codecs.hpp); this layer knows nothing of those types.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "eth/common/bytes.hpp"

namespace vyn::format::codecs::cbor {

struct Item;
using ItemList = std::vector<Item>;
using ItemPairs = std::vector<std::pair<Item, Item>>;

struct Simple {  // simple values other than booleans and null (undefined is 23)
  uint8_t value = 23;
  bool operator==(const Simple&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
struct NegInt {  // the value -1 - n
  uint64_t n = 0;
  bool operator==(const NegInt&) const = default;
};
struct Tagged;

struct Item {
  std::variant<Null, bool, uint64_t, NegInt, double, std::string, eth::Bytes, ItemList, ItemPairs,
               std::shared_ptr<Tagged>, Simple>
      v;

  Item() = default;
  // From any of the alternatives (implicit by design). The constraint keeps types that merely hold an Item
  // (an expected of one) out, whose conversion clang would otherwise check without end.
  template <class T>
    requires(std::is_constructible_v<decltype(v), T> && !std::is_same_v<std::remove_cvref_t<T>, Item>)
  Item(T x) : v(std::move(x)) {}  // NOLINT
  bool operator==(const Item& o) const;
};

struct Tagged {
  uint64_t tag = 0;
  Item item;
  bool operator==(const Tagged&) const = default;
};

inline bool Item::operator==(const Item& o) const {
  if (v.index() != o.v.index()) return false;
  if (auto* t = std::get_if<std::shared_ptr<Tagged>>(&v)) {
    auto& u = std::get<std::shared_ptr<Tagged>>(o.v);
    return (*t && u) ? **t == *u : *t == u;
  }
  return v == o.v;
}

inline Item tagged(uint64_t tag, Item item) {
  return Item(std::make_shared<Tagged>(Tagged{tag, std::move(item)}));
}

// Nesting deeper than this fails to read instead of exhausting the stack.
inline constexpr int kMaxDepth = 128;

// Writes the item. Map pairs are written in the order held; the caller sorts them when it wants the
// canonical order.
void write(const Item& item, eth::Bytes& out);
eth::Bytes write(const Item& item);

// Reads one item from the front of data; `used` receives the number of bytes it took. Indefinite-length
// items are accepted. Errors are plain texts ("unexpected end of data", "nesting too deep", ...).
std::expected<Item, std::string> read(eth::BytesView data, size_t* used = nullptr);

}  // namespace vyn::format::codecs::cbor
