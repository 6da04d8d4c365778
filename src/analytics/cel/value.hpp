#pragma once
// Runtime values and static types of the expression language of computed export fields: a subset of the
// Common Expression Language (CEL) with its value kinds, operators and standard functions (see env.hpp).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vyn::analytics::cel {

// ---- static types ----

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Type {
  enum class Kind { Dyn, Null, Bool, Int, Uint, Double, String, Bytes, List, Map, Type };
  Kind kind = Kind::Dyn;
  TypePtr elem;  // list element, map value
  TypePtr key;   // map key

  // "int", "list(string)", "map(string, dyn)", "null_type", ...
  std::string String() const;

  static TypePtr Dyn();
  static TypePtr Null();
  static TypePtr Bool();
  static TypePtr Int();
  static TypePtr Uint();
  static TypePtr Double();
  static TypePtr String_();
  static TypePtr Bytes();
  static TypePtr TypeType();
  static TypePtr ListOf(TypePtr elem);
  static TypePtr MapOf(TypePtr key, TypePtr value);
};

// Whether a value of type `arg` may be passed where `param` is expected (dyn on either side matches).
bool Assignable(const TypePtr& param, const TypePtr& arg);
bool SameType(const TypePtr& a, const TypePtr& b);

// ---- runtime values ----

struct Null {
  friend bool operator==(Null, Null) { return true; }
};
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Val;
using ValList = std::vector<Val>;
using ValMap = std::vector<std::pair<Val, Val>>;  // keys: bool, int, uint or string; unique

class Val {
 public:
  using Storage = std::variant<Null, bool, int64_t, uint64_t, double, std::string, Bytes, std::shared_ptr<const ValList>,
                               std::shared_ptr<const ValMap>>;
  Val() = default;
  Val(Null) {}
  Val(bool b) : v_(b) {}
  Val(int64_t i) : v_(i) {}
  Val(uint64_t u) : v_(u) {}
  Val(double d) : v_(d) {}
  Val(std::string s) : v_(std::move(s)) {}
  Val(const char* s) : v_(std::string(s)) {}
  Val(Bytes b) : v_(std::move(b)) {}
  Val(ValList l) : v_(std::make_shared<const ValList>(std::move(l))) {}
  Val(ValMap m) : v_(std::make_shared<const ValMap>(std::move(m))) {}

  const Storage& storage() const { return v_; }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  const ValList* list() const {
    auto* l = std::get_if<std::shared_ptr<const ValList>>(&v_);
    return l ? l->get() : nullptr;
  }
  const ValMap* map() const {
    auto* m = std::get_if<std::shared_ptr<const ValMap>>(&v_);
    return m ? m->get() : nullptr;
  }
  // The runtime type's kind.
  Type::Kind kind() const;
  // The type name as errors print it ("string", "list", ...).
  std::string typeName() const;

 private:
  Storage v_;
};

// Equality of the language: numbers compare by value across int, uint and double; lists and maps
// element-wise; values of other different kinds are unequal.
bool Equal(const Val& a, const Val& b);

// An evaluation failure ("no such key: x", "division by zero", ...).
using EvalResult = std::expected<Val, std::string>;

}  // namespace vyn::analytics::cel
