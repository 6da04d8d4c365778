/*
 * Implements the type descriptions and the equality that the expression language rests on. Types
 * are small trees compared by structure: SameType demands identical shape, while Assignable lets
 * dyn stand for anything. Values carry their kind as the index of a variant, which kind() maps to
 * the type enumeration. Equal first tries a numeric comparison across int, uint and double and
 * only then requires matching kinds, descending into lists and maps.
 */
#include "src/analytics/cel/value.hpp"

#include <cmath>
#include <optional>

namespace vyn::analytics::cel {
namespace {

TypePtr make(Type::Kind k) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  return t;
}

// Compares two numbers of any numeric kind; nullopt when a value is not a number.
std::optional<int> numCompare(const Val& a, const Val& b) {
  auto asLong = [](const Val& v) -> std::optional<long double> {
    if (auto* i = v.getIf<int64_t>()) return static_cast<long double>(*i);
    if (auto* u = v.getIf<uint64_t>()) return static_cast<long double>(*u);
    if (auto* d = v.getIf<double>()) return static_cast<long double>(*d);
    return std::nullopt;
  };
  // Exact comparison for two integers of different signedness.
  if (auto* i = a.getIf<int64_t>()) {
    // A negative int is below every uint and must be settled before the cast, which would make it
    // huge. -1 against 0u gives -1.
    if (auto* u = b.getIf<uint64_t>()) return *i < 0 ? -1 : (static_cast<uint64_t>(*i) < *u ? -1 : (static_cast<uint64_t>(*i) > *u ? 1 : 0));
  }
  if (auto* u = a.getIf<uint64_t>()) {
    if (auto* i = b.getIf<int64_t>()) return *i < 0 ? 1 : (*u < static_cast<uint64_t>(*i) ? -1 : (*u > static_cast<uint64_t>(*i) ? 1 : 0));
  }
  auto x = asLong(a), y = asLong(b);
  if (!x || !y) return std::nullopt;
  // The 2 says that both are numbers but not equal; nullopt would say that one is no number. Equal
  // therefore finds NaN unequal even to itself.
  if (std::isnan(static_cast<double>(*x)) || std::isnan(static_cast<double>(*y))) return 2;  // unordered
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

}  // namespace

std::string Type::String() const {
  switch (kind) {
    case Kind::Dyn: return "dyn";
    case Kind::Null: return "null_type";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    // A missing element type prints as dyn, so a bare list type reads "list(dyn)".
    case Kind::List: return "list(" + (elem ? elem->String() : "dyn") + ")";
    case Kind::Map: return "map(" + (key ? key->String() : "dyn") + ", " + (elem ? elem->String() : "dyn") + ")";
    case Kind::Type: return "type";
  }
  return "dyn";
}

// The simple types are single shared instances, whereas ListOf and MapOf allocate on each call.
// Pointer comparison is therefore no test for equal types; use SameType.
TypePtr Type::Dyn() { static const TypePtr t = make(Kind::Dyn); return t; }
TypePtr Type::Null() { static const TypePtr t = make(Kind::Null); return t; }
TypePtr Type::Bool() { static const TypePtr t = make(Kind::Bool); return t; }
TypePtr Type::Int() { static const TypePtr t = make(Kind::Int); return t; }
TypePtr Type::Uint() { static const TypePtr t = make(Kind::Uint); return t; }
TypePtr Type::Double() { static const TypePtr t = make(Kind::Double); return t; }
TypePtr Type::String_() { static const TypePtr t = make(Kind::String); return t; }
TypePtr Type::Bytes() { static const TypePtr t = make(Kind::Bytes); return t; }
TypePtr Type::TypeType() { static const TypePtr t = make(Kind::Type); return t; }

TypePtr Type::ListOf(TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::List;
  t->elem = std::move(elem);
  return t;
}

TypePtr Type::MapOf(TypePtr key, TypePtr value) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Map;
  t->key = std::move(key);
  t->elem = std::move(value);
  return t;
}

bool SameType(const TypePtr& a, const TypePtr& b) {
  if (a->kind != b->kind) return false;
  // The recursion dereferences the element types, so list and map types compared here need them
  // set.
  if (a->kind == Type::Kind::List) return SameType(a->elem, b->elem);
  if (a->kind == Type::Kind::Map) return SameType(a->key, b->key) && SameType(a->elem, b->elem);
  return true;
}

bool Assignable(const TypePtr& param, const TypePtr& arg) {
  // Applied at every level: list(dyn) accepts list(int), but list(int) does not accept
  // list(string).
  if (param->kind == Type::Kind::Dyn || arg->kind == Type::Kind::Dyn) return true;
  if (param->kind != arg->kind) return false;
  if (param->kind == Type::Kind::List) return Assignable(param->elem, arg->elem);
  if (param->kind == Type::Kind::Map) return Assignable(param->key, arg->key) && Assignable(param->elem, arg->elem);
  return true;
}

Type::Kind Val::kind() const {
  // The numbers follow the order of alternatives in Val::Storage. Reordering or inserting an
  // alternative there requires the same change here.
  switch (v_.index()) {
    case 0: return Type::Kind::Null;
    case 1: return Type::Kind::Bool;
    case 2: return Type::Kind::Int;
    case 3: return Type::Kind::Uint;
    case 4: return Type::Kind::Double;
    case 5: return Type::Kind::String;
    case 6: return Type::Kind::Bytes;
    case 7: return Type::Kind::List;
    default: return Type::Kind::Map;
  }
}

std::string Val::typeName() const {
  switch (kind()) {
    // Lists and maps are named without parameters, since a value does not record its element type;
    // String() would print "list(dyn)".
    case Type::Kind::List: return "list";
    case Type::Kind::Map: return "map";
    default: {
      Type t;
      t.kind = kind();
      return t.String();
    }
  }
}

bool Equal(const Val& a, const Val& b) {
  // Must come before the index check, because 1, 1u and 1.0 sit in different alternatives and
  // still count as equal.
  if (auto c = numCompare(a, b)) return *c == 0;
  if (a.storage().index() != b.storage().index()) return false;
  if (const ValList* l = a.list()) {
    const ValList* m = b.list();
    if (l->size() != m->size()) return false;
    for (size_t i = 0; i < l->size(); ++i)
      if (!Equal((*l)[i], (*m)[i])) return false;
    return true;
  }
  if (const ValMap* x = a.map()) {
    const ValMap* y = b.map();
    // With equal sizes and unique keys, finding each entry of x in y is enough; no second pass
    // from y to x is needed.
    if (x->size() != y->size()) return false;
    for (const auto& [k, v] : *x) {
      bool found = false;
      // Maps are plain vectors of pairs, so each key is searched linearly and entry order does not
      // matter. Equal on the keys lets 1 find 1u. The cost grows with the product of the sizes.
      for (const auto& [k2, v2] : *y) {
        if (Equal(k, k2)) {
          if (!Equal(v, v2)) return false;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  // Null, bool, string and bytes remain. Lists and maps must not get here, as the variant would
  // compare their shared pointers, not their contents.
  return a.storage() == b.storage();
}

}  // namespace vyn::analytics::cel
