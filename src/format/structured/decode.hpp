/*
 * Fills a C++ value from a tree node by choosing a branch at compile time from the target's type
 * and then checking the node's kind at run time. Records, lists, text maps and pointers call back
 * into the same function for their parts, and a record does so through the setters in its field
 * descriptions. Each level extends the path in `where`, so a failure names the exact place, such
 * as "a.list[2]". An empty status means success, and the first failure ends the decoding.
 */
#pragma once
// Filling C++ values from tree nodes (the work behind codecutil::MapDecode). Map keys match a record's
// fields by JSON name (the declared name when there is none), exactly or else without regard to letter
// case; keys without a field are ignored; texts and numbers are not converted into each other; embedded
// records marked "squash" take their keys from the same map. A type that fills itself from a generic map
// (UnmarshalMap) or from text (UnmarshalText) is given the incoming map or text.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "src/format/structured/record.hpp"

namespace vyn::format::structured {

// The kind name of a node as decoding errors print it.
std::string NodeTypeName(const Tree& t);

namespace detail {

// For failures found by the decoder itself. causeFailure is the counterpart for errors reported by
// a type's own unmarshal method.
inline DecodeStatus failAt(const std::string& where, std::string reason) {
  return DecodeFailure{where, std::move(reason), nullptr};
}

// Leaves out the dot at the top level: "" and "a" give "a", then "a" and "b" give "a.b".
inline std::string join(const std::string& where, const std::string& k) {
  return where.empty() ? k : where + "." + k;
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// are needed since std::tolower is undefined for negative char values.
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <class V>
DecodeStatus unconvertible(const Tree& src, const std::string& where) {
  return failAt(where, "expected type '" + typeName<V>() + "', got unconvertible type '" + NodeTypeName(src) + "'");
}

// Accepts the different error types that unmarshal methods use. An errors::Err is kept whole as
// the cause, an exception-like value gives its what() text, and anything else must convert to a
// string. The order matters: the first form that fits is taken.
template <class E>
DecodeStatus causeFailure(const std::string& where, E err) {
  DecodeFailure f{where, "", nullptr};
  if constexpr (std::is_convertible_v<E, errors::Err>) {
    f.cause = errors::Err(std::move(err));
  } else if constexpr (requires { err.what(); }) {
    f.cause = errors::Str(std::string(err.what()));
  } else {
    f.cause = errors::Str(std::string(err));
  }
  return f;
}

}  // namespace detail

// The branch order is part of the behavior. A type's own unmarshal methods come before the generic
// rules, and a type that has them still reaches the later branches when the node is of another
// kind. New special cases belong above the broader test that would also match them, as bool stands
// above the integral types.
template <class V>
DecodeStatus DecodeInto(const Tree& src, V& out, const std::string& where) {
  using namespace detail;
  if constexpr (requires(V& v, const Map& m) { v.UnmarshalMap(m); }) {
    if (const Map* m = AsMap(src)) {
      // Decodes into a fresh value and moves it over only on success, so a failed call leaves the
      // target as it was. It also means that old contents are replaced, not merged.
      V nv{};
      auto r = nv.UnmarshalMap(*m);
      if (!r) return causeFailure(where, r.error());
      out = std::move(nv);
      return std::nullopt;
    }
  }
  if constexpr (requires(V& v, std::string_view s) { v.UnmarshalText(s); }) {
    if (const std::string* s = src.getIf<std::string>()) {
      V nv{};
      auto r = nv.UnmarshalText(*s);
      if (!r) return causeFailure(where, r.error());
      out = std::move(nv);
      return std::nullopt;
    }
  }
  if (src.isAbsent()) return std::nullopt;  // nothing to store: the target keeps its value
  if constexpr (std::is_same_v<V, Tree>) {
    out = src;
  } else if constexpr (std::is_same_v<V, MapRef>) {
    if (!src.is<MapRef>()) return unconvertible<V>(src, where);
    out = *src.getIf<MapRef>();
  } else if constexpr (std::is_same_v<V, ListRef>) {
    if (!src.is<ListRef>()) return unconvertible<V>(src, where);
    out = *src.getIf<ListRef>();
  } else if constexpr (std::is_same_v<V, std::string>) {
    const std::string* s = src.getIf<std::string>();
    if (!s) return unconvertible<V>(src, where);
    out = *s;
  } else if constexpr (std::is_same_v<V, bool>) {
    const bool* b = src.getIf<bool>();
    if (!b) return unconvertible<V>(src, where);
    out = *b;
  } else if constexpr (std::is_integral_v<V>) {
    using L = std::numeric_limits<V>;
    if (const int64_t* i = src.getIf<int64_t>()) {
      // Negative numbers are refused first for unsigned targets, which makes the cast to uint64_t
      // in the range check below exact.
      if (*i < 0 && !L::is_signed) return failAt(where, "cannot store " + std::to_string(*i) + " in '" + typeName<V>() + "'");
      if constexpr (L::is_signed) {
        if (*i < static_cast<int64_t>(L::min()) || *i > static_cast<int64_t>(L::max()))
          return failAt(where, "value " + std::to_string(*i) + " overflows '" + typeName<V>() + "'");
      } else {
        if (static_cast<uint64_t>(*i) > static_cast<uint64_t>(L::max()))
          return failAt(where, "value " + std::to_string(*i) + " overflows '" + typeName<V>() + "'");
      }
      out = static_cast<V>(*i);
    } else if (const uint64_t* u = src.getIf<uint64_t>()) {
      if (*u > static_cast<uint64_t>(L::max()))
        return failAt(where, "value " + std::to_string(*u) + " overflows '" + typeName<V>() + "'");
      out = static_cast<V>(*u);
    } else if (const double* d = src.getIf<double>()) {
      // The upper test uses max + 1 with >= because the largest 64-bit values have no exact
      // double, while the power of two above them has. A fraction is cut toward zero: for a
      // uint8_t, 255.9 is stored as 255 and 256.0 overflows. The finite test must come before the
      // cast, which is undefined for NaN.
      if (!std::isfinite(*d) || *d < static_cast<double>(L::min()) || *d >= static_cast<double>(L::max()) + 1.0)
        return failAt(where, "value " + src.text() + " overflows '" + typeName<V>() + "'");
      out = static_cast<V>(*d);
    } else {
      return unconvertible<V>(src, where);
    }
  } else if constexpr (std::is_floating_point_v<V>) {
    if (const int64_t* i = src.getIf<int64_t>()) out = static_cast<V>(*i);
    else if (const uint64_t* u = src.getIf<uint64_t>()) out = static_cast<V>(*u);
    else if (const double* d = src.getIf<double>()) out = static_cast<V>(*d);
    else return unconvertible<V>(src, where);
  } else if constexpr (Described<V>) {
    const Map* m = AsMap(src);
    if (!m) return unconvertible<V>(src, where);
    for (const auto& f : Describe<V>::Fields()) {
      if (!f.exported || !f.set) continue;
      if (f.Squash()) {
        // A squashed record gets the whole source node and the unchanged path, so its fields are
        // looked up beside those of the outer record and errors show no extra level.
        if (auto st = f.set(out, src, where)) return st;
        continue;
      }
      std::string key = f.JSONName();
      if (key == "-") continue;
      if (key.empty()) key = f.name;
      // The exact lookup goes first, so with both "Name" and "name" in the map a field called
      // "Name" gets its own entry. The scan ignoring case is a fallback and takes the first match
      // in the map's order.
      auto it = m->find(key);
      if (it == m->end()) {
        it = std::find_if(m->begin(), m->end(), [&](const auto& e) { return equalFold(e.first, key); });
      }
      if (it == m->end()) continue;
      // The path uses the field's key, not the spelling found in the map.
      if (auto st = f.set(out, it->second, join(where, key))) return st;
    }
  } else if constexpr (isVector<V>::value) {
    const List* l = AsList(src);
    if (!l) return unconvertible<V>(src, where);
    // Elements start from default values, not from the old vector, so an absent node in the list
    // leaves a default element.
    V nv(l->size());
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (auto st = DecodeInto((*l)[i], nv[i], where + "[" + std::to_string(i) + "]")) return st;
    }
    out = std::move(nv);
  } else if constexpr (isArray<V>::value) {
    const List* l = AsList(src);
    if (!l) return unconvertible<V>(src, where);
    // A shorter list is allowed: it fills the front of the array, and the remaining elements keep
    // their values. Unlike the vector branch, this one writes straight into the target.
    if (l->size() > out.size())
      return failAt(where, "expected source data to have length less or equal to " + std::to_string(out.size()) +
                               ", got " + std::to_string(l->size()));
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (auto st = DecodeInto((*l)[i], out[i], where + "[" + std::to_string(i) + "]")) return st;
    }
  } else if constexpr (isTextMap<V>()) {
    const Map* m = AsMap(src);
    if (!m) return unconvertible<V>(src, where);
    for (const auto& [k, e] : *m) {
      // Entries are added to the existing map: keys not in the source stay, and a key that is
      // present gets a newly decoded value in place of its old one. With {a:1, b:2} in the target
      // and {b:3} in the source the result is {a:1, b:3}.
      typename V::mapped_type nv{};
      if (auto st = DecodeInto(e, nv, where + "[" + k + "]")) return st;
      out[k] = std::move(nv);
    }
  } else if constexpr (isPointerLike<V>::value) {
    using E = std::decay_t<decltype(*out)>;
    // Starts from a copy of the current pointee, so record fields missing from the source keep
    // their values. The result goes into a new object, so other holders of a shared pointer still
    // see the old one, and a failure changes nothing.
    E nv{};
    if (out) nv = *out;
    if (auto st = DecodeInto(src, nv, where)) return st;
    if constexpr (requires { out = std::make_shared<E>(std::move(nv)); }) {
      out = std::make_shared<E>(std::move(nv));
    } else {
      out = std::move(nv);
    }
  } else {
    return failAt(where, "unsupported type: " + typeName<V>());
  }
  return std::nullopt;
}

}  // namespace vyn::format::structured
