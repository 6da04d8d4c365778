#pragma once
// Tree values: the in-memory form of decoded JSON and CBOR data. A node is absent, a generic map (text keys
// to nodes), a generic list, or a leaf (text, numbers, booleans, typed values). The node type is the
// system's dynamic value (errors::Value): generic maps and lists are held by reference, so copying a node
// shares them, and a write that does not copy changes them in place, visibly to every holder. A null map or
// list reference is a nil map or list.
#include <nlohmann/json.hpp>

#include "src/errors/value.hpp"

namespace vyn::format::structured {

using Tree = errors::Value;
using Map = errors::Map;
using List = errors::List;
using MapRef = errors::MapPtr;
using ListRef = errors::ListPtr;

inline Tree NewMap() { return Tree(std::make_shared<Map>()); }
inline Tree NewList() { return Tree(std::make_shared<List>()); }

inline bool IsAbsent(const Tree& t) { return t.isAbsent(); }
// The generic map or list held (null for a nil one or for another node).
inline Map* AsMap(const Tree& t) {
  auto* p = t.getIf<MapRef>();
  return p ? p->get() : nullptr;
}
inline List* AsList(const Tree& t) {
  auto* p = t.getIf<ListRef>();
  return p ? p->get() : nullptr;
}

// Conversion to and from JSON documents. Generic maps keep their keys sorted; typed values are written in
// their own JSON form.
Tree FromJSON(const nlohmann::ordered_json& j);
Tree FromJSON(const nlohmann::json& j);
nlohmann::ordered_json ToJSON(const Tree& t);

}  // namespace vyn::format::structured
