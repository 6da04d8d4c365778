#pragma once
// Export rows: maps from field names to values, and the forms every sink shares.
//
// A value is absent, a text, a signed or unsigned 64-bit integer, an arbitrary-precision integer (kept as
// its decimal text), a boolean, a 64-bit float, a 20-byte chain address, a 32-byte value, another
// fixed-length byte array, a nested map or a list. Nested maps and lists are shared by reference; a handler
// that changes one owns it.
//
// Forms:
//   plain text  AppendPlain: texts unchanged, numbers in decimal (floats in their shortest form, exponent
//               form outside 1e-4..1e6), "true"/"false", "<nil>", byte arrays and lists as "[a b c]", maps as
//               "map[k:v ...]" with keys in order.
//   JSON        AppendJson: the form of a row in files and in BigQuery requests: texts as escaped strings,
//               integers and floats as numbers (non-finite floats as the strings "NaN", "Infinity",
//               "-Infinity"), addresses as 0x lower-case hex strings, other byte arrays as arrays of numbers,
//               maps as objects, lists as arrays, absent as null.
//   row id      MakeDocId: 28 characters of Base64 naming a row by its fields and values.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "eth/common/address.hpp"

namespace vyn::analytics {

class Value;
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;
using MapPtr = std::shared_ptr<Map>;
using ListPtr = std::shared_ptr<List>;
// One export row. Its time travels beside it (PutData's tsMillis) and in its field "ts_millis".
using Row = Map;

// An integer of any size, as its decimal text ("-" before a negative value).
struct BigInteger {
  std::string decimal;
  friend bool operator==(const BigInteger&, const BigInteger&) = default;
};

// A fixed-length byte array other than an address or a 32-byte value.
struct FixedBytes {
  std::vector<uint8_t> bytes;
  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, std::string, int64_t, uint64_t, BigInteger, bool, double, eth::Address,
                               eth::Hash, FixedBytes, MapPtr, ListPtr>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  template <class T>
    requires std::is_same_v<T, bool>
  Value(T b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(BigInteger b) : v_(std::move(b)) {}
  Value(const eth::Address& a) : v_(a) {}
  Value(const eth::Hash& h) : v_(h) {}
  Value(FixedBytes b) : v_(std::move(b)) {}
  Value(MapPtr m) : v_(std::move(m)) {}
  Value(ListPtr l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}

  const Storage& storage() const { return v_; }
  bool isAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* getIf() {
    return std::get_if<T>(&v_);
  }
  // The text held, or null.
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // The map or list held (null pointer for other values).
  Map* map() const {
    auto* m = std::get_if<MapPtr>(&v_);
    return m ? m->get() : nullptr;
  }
  List* list() const {
    auto* l = std::get_if<ListPtr>(&v_);
    return l ? l->get() : nullptr;
  }

  // Deep equality (maps and lists by content).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

void AppendPlain(std::string& out, const Value& v);
std::string PlainText(const Value& v);

void AppendJson(std::string& out, const Value& v);
std::string ToJson(const Value& v);
// A whole row as one JSON object followed by nothing (no line feed).
void AppendRowJson(std::string& out, const Row& row);

// The id of a row: SHA-256 over the fields in ascending name order, each written as its length-prefixed
// name, a type tag and its length-prefixed canonical value (nested maps and lists recursively), so that
// distinct rows, also rows that print alike (the integer 5 and the text "5"), get distinct ids; the first
// 20 bytes of the digest in standard Base64 with padding (28 characters). Sinks that store a row add the
// id as the field "insertID", computed before the field is added.
std::string MakeDocId(const Row& row);

inline constexpr std::string_view kInsertIdField = "insertID";
inline constexpr std::string_view kTsMillisField = "ts_millis";

// The local calendar date of a row time (milliseconds since the Unix epoch, whole seconds counted) as
// "2024-03-05".
std::string DayText(int64_t tsMillis);

}  // namespace vyn::analytics
