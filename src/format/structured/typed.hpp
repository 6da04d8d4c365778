#pragma once
// Typed values inside trees: program records, typed lists, fixed-size arrays, typed maps and references,
// carried as leaves. Reading by path enters them through this interface; C++ has no reflection, so a record
// type states its fields once with a Describe specialisation (see record.hpp).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "src/format/structured/tree.hpp"

namespace vyn::format::structured {

enum class TypedKind {
  Record,   // a program record with described fields
  TextMap,  // a map whose key type is exactly text
  Map,      // a map with another key type
  List,     // a typed list (may be nil)
  Array,    // a fixed-size array (never nil)
  Pointer,  // a reference (may be nil)
  Other,    // anything else (a leaf)
};

// One field of a record as read resolution sees it, in declaration order.
struct FieldView {
  std::string name;                 // declared name
  std::optional<std::string> json;  // the JSON tag ("name,opt1,opt2") when the field has one
  bool tagged = false;              // the field carries any tag at all
  bool exported = true;             // readable from outside its type
  bool embedded = false;            // an embedded record whose fields are promoted (found by declared name)
  Tree value;

  // The JSON name (the tag up to the first comma), empty when there is none.
  std::string JSONName() const;
  bool HasOption(std::string_view opt) const;
};

class Typed : public errors::Custom {
 public:
  virtual TypedKind Kind() const = 0;
  virtual std::string TypeName() const = 0;
  virtual bool IsNil() const { return false; }
  bool isNil() const override { return IsNil(); }
  // TextMap: the entry of a key, if any.
  virtual std::optional<Tree> MapIndex(const std::string&) const { return std::nullopt; }
  // List and Array.
  virtual std::size_t Len() const { return 0; }
  virtual Tree Index(std::size_t) const { return {}; }
  // Pointer: the value referred to.
  virtual Tree Elem() const { return {}; }
  // Record: its fields in declaration order.
  virtual std::vector<FieldView> Fields() const { return {}; }
  std::string text() const override { return "{" + TypeName() + "}"; }
};

// The typed value held by a node, or null.
inline const Typed* AsTyped(const Tree& t) {
  auto* c = t.getIf<errors::CustomPtr>();
  return c && *c ? dynamic_cast<const Typed*>(c->get()) : nullptr;
}

// The readable type name of T (demangled).
std::string DemangledName(const std::type_info& t);

}  // namespace vyn::format::structured
