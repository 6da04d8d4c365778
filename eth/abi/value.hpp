#pragma once
// Dynamic ABI values: what the codec packs and unpacks. Integers of every width are held as 256-bit words
// (signed ones in two's complement); fixed-size byte arrays and byte strings both as Bytes; arrays, slices
// and tuples as lists.
#include <string>
#include <variant>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/uint256.hpp"

namespace eth::abi {

struct Value {
  using List = std::vector<Value>;
  std::variant<std::monostate, bool, uint256, Address, Bytes, std::string, List> v;

  Value() = default;
  static Value boolean(bool b) { return make(b); }
  static Value uint(const uint256& u) { return make(u); }
  static Value int64(int64_t i) {
    uint256 u{uint64_t(i)};
    if (i < 0) u.w[1] = u.w[2] = u.w[3] = ~0ULL;
    return make(u);
  }
  static Value address(const Address& a) { return make(a); }
  static Value bytes(Bytes b) { return make(std::move(b)); }
  static Value string(std::string s) { return make(std::move(s)); }
  static Value list(List l) { return make(std::move(l)); }

  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool asBool() const { return std::get<bool>(v); }
  const uint256& asUint() const { return std::get<uint256>(v); }
  const Address& asAddress() const { return std::get<Address>(v); }
  const Bytes& asBytes() const { return std::get<Bytes>(v); }
  const std::string& asString() const { return std::get<std::string>(v); }
  const List& asList() const { return std::get<List>(v); }
  bool operator==(const Value&) const = default;

 private:
  template <class T>
  static Value make(T&& x) {
    Value r;
    r.v = std::forward<T>(x);
    return r;
  }
};

}  // namespace eth::abi
