#pragma once
// The dynamic value of error fields, log fields and structured-data trees: absent, a boolean, a signed or
// unsigned 64-bit integer, a double, a text, a kind, an error, a list, a text-keyed map, or a value of one of
// the system's own types (anything with a `String()` text form). Lists and maps are shared by reference.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace vyn::errors {

// A kind classifies an error; kinds compare by their text, and any text is a valid kind.
struct Kind {
  std::string text;
  Kind() = default;
  explicit Kind(std::string t) : text(std::move(t)) {}
  explicit Kind(const char* t) : text(t) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const Kind&, const Kind&) = default;
};

// A default kind: the same text as a kind, but applied only when no explicit kind is set.
struct DefaultKind {
  std::string text;
  DefaultKind() = default;
  explicit DefaultKind(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const DefaultKind&, const DefaultKind&) = default;
};

inline DefaultKind Default(const Kind& k) { return DefaultKind(k.text); }

// Any error value: the structured Error record, a plain message, an error list, or another error type.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text.
  virtual std::string Message() const = 0;
  // Errors with a JSON form of their own write it into `out` and return true; others return false.
  virtual bool MarshalJSONTo(nlohmann::ordered_json& out) const { return false; }
};
using Err = std::shared_ptr<ErrorValue>;

// A plain error whose text is `text` (not an Error record).
Err Str(std::string text);

// Type-erased holder of a value of the system's own types (identifiers, times, durations, stringers...).
class Custom {
 public:
  virtual ~Custom() = default;
  virtual std::string text() const = 0;
  // The JSON form; by default the text form as a JSON string.
  virtual void toJson(nlohmann::ordered_json& out) const;
  virtual bool equals(const Custom& other) const { return this == &other; }
  // A reference-like value that is null (an absent stringer function, for example).
  virtual bool isNil() const { return false; }
  // The zero value of its type.
  virtual bool isEmpty() const { return false; }
  virtual const std::type_info& type() const = 0;
};

// Types with a text form `String()`; those that also have `toJson(ordered_json&)` are written that way.
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasJsonForm = requires(const T& t, nlohmann::ordered_json& j) { t.toJson(j); };
template <class T>
concept HasIsNil = requires(const T& t) {
  { t.isNil() } -> std::convertible_to<bool>;
};

void setJsonString(nlohmann::ordered_json& out, const std::string& s);

// A platform duration held as a value: printed in the standard duration text ("1h0m0s", "1.5µs"), written
// to JSON as its number of nanoseconds.
struct DurationValue {
  std::int64_t ns = 0;
  std::string String() const;
  void toJson(nlohmann::ordered_json& out) const;
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};

template <class T>
class CustomOf final : public Custom {
 public:
  explicit CustomOf(T v) : value(std::move(v)) {}
  std::string text() const override { return std::string(value.String()); }
  void toJson(nlohmann::ordered_json& out) const override {
    if constexpr (HasJsonForm<T>)
      value.toJson(out);
    else
      setJsonString(out, text());
  }
  bool equals(const Custom& other) const override {
    if constexpr (std::equality_comparable<T>) {
      auto* o = dynamic_cast<const CustomOf<T>*>(&other);
      return o != nullptr && o->value == value;
    } else {
      return this == &other;
    }
  }
  bool isNil() const override {
    if constexpr (HasIsNil<T>)
      return value.isNil();
    else
      return false;
  }
  bool isEmpty() const override {
    if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>)
      return value == T{};
    else
      return isNil();
  }
  const std::type_info& type() const override { return typeid(T); }
  T value;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using ListPtr = std::shared_ptr<List>;
using MapPtr = std::shared_ptr<Map>;
using CustomPtr = std::shared_ptr<const Custom>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Kind,
                               DefaultKind, Err, ListPtr, MapPtr, CustomPtr>;

  Value() = default;
  Value(std::nullptr_t) {}
  template <class T>
    requires std::same_as<T, bool>
  Value(T b) : v_(b) {}
  template <class T>
    requires(std::integral<T> && std::is_signed_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <class T>
    requires(std::integral<T> && std::is_unsigned_v<T> && !std::same_as<T, bool>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) {
    if (s != nullptr) v_ = std::string(s);
  }
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Kind k) : v_(std::move(k)) {}
  Value(DefaultKind k) : v_(std::move(k)) {}
  template <class T>
    requires std::derived_from<T, ErrorValue>
  Value(std::shared_ptr<T> e) {
    if (e) v_ = Err(std::move(e));
  }
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)
      : Value(DurationValue{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  Value(ListPtr l) : v_(std::move(l)) {}  // shared; a null pointer is an absent list
  Value(MapPtr m) : v_(std::move(m)) {}   // shared; a null pointer is an absent map
  Value(CustomPtr c) : v_(std::move(c)) {}
  template <class T>
    requires(HasString<T> && !std::derived_from<T, ErrorValue> && !std::same_as<std::remove_cvref_t<T>, Value>)
  Value(T v) : v_(CustomPtr(std::make_shared<CustomOf<T>>(std::move(v)))) {}
  template <class T>
    requires(!std::same_as<T, Value> && std::constructible_from<Value, const T&>)
  Value(const std::vector<T>& xs) {
    auto l = std::make_shared<List>();
    l->reserve(xs.size());
    for (const auto& x : xs) l->emplace_back(x);
    v_ = std::move(l);
  }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool isAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }
  // The error held, or null.
  Err asError() const {
    auto* e = std::get_if<Err>(&v_);
    return e ? *e : nullptr;
  }
  // The value of a system type held, or null.
  template <class T>
  const T* as() const {
    auto* c = std::get_if<CustomPtr>(&v_);
    if (c == nullptr || !*c) return nullptr;
    auto* h = dynamic_cast<const CustomOf<T>*>(c->get());
    return h ? &h->value : nullptr;
  }

  // The default printed text: a text unchanged, numbers in decimal (floats in their shortest form), true or
  // false, a kind as its text, an error by its message, lists as "[a b]", maps as "map[k:v]" (keys sorted),
  // other values by their own text form, and an absent value as "<nil>".
  std::string text() const;
  void appendText(std::string& out) const;

  // Deep equality: same type and content, recursively through lists and maps; errors are equal only when
  // they are the same object.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// The JSON tree of a value: lists and maps as JSON lists and objects, kinds as strings, an Error record as
// its JSON object, an error with a JSON form of its own in that form, any other error as an empty object,
// a value of a system type by its own JSON form (by default its text form as a string).
void ToJson(nlohmann::ordered_json& out, const Value& v);
// A value from a JSON tree: numbers as doubles, objects as maps, null as absent.
Value FromJson(const nlohmann::ordered_json& j);

}  // namespace vyn::errors
