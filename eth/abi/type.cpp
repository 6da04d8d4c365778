/*
 * Turns ABI type texts into Type trees and tells from such a tree how much room a value takes in
 * an encoding's head. parseType peels one array suffix at a time from the right and recurses on
 * the rest until a plain name is left, so the canonical text is built from the inside out as the
 * calls return. headSize asks isDynamic first, so its products and sums meet static types only.
 */
#include "eth/abi/type.hpp"

#include <algorithm>
#include <charconv>

namespace eth::abi {

bool Type::isDynamic() const {
  switch (kind) {
    case Kind::Bytes:
    case Kind::String:
    case Kind::Slice:
      return true;
    case Kind::Array:
      // A fixed array is dynamic when its element is, whatever its length: string[2] is, uint8[2]
      // is not.
      return elem->isDynamic();
    case Kind::Tuple:
      for (auto& c : components)
        if (c.isDynamic()) return true;
      return false;
    default:
      return false;
  }
}

size_t Type::headSize() const {
  if (isDynamic()) return 32;
  // Static arrays and tuples lie inline, so their sizes multiply and add: uint8[2][3] takes 3 * (2
  // * 32) = 192 bytes.
  if (kind == Kind::Array) return size * elem->headSize();
  if (kind == Kind::Tuple) {
    size_t n = 0;
    for (auto& c : components) n += c.headSize();
    return n;
  }
  return 32;
}

namespace {

// Accepts plain decimal digits that fit an unsigned. A leading zero, a sign or trailing characters
// fail, so "08" is refused, while "0" parses and is left to the callers to refuse.
bool parseNumber(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Result<Type> parseType(std::string_view text, const std::vector<std::pair<std::string, Type>>& components) {
  auto bad = [&] { return fail("abi: invalid type '" + std::string(text) + "'"); };
  if (text.empty()) return bad();
  if (std::count(text.begin(), text.end(), '[') > kMaxArrayDimensions)
    return fail("abi: type nesting too deep (more than " + std::to_string(kMaxArrayDimensions) + " array dimensions)");
  // Array suffixes bind last: "uint8[2][]" is a slice of uint8[2].
  if (text.back() == ']') {
    auto open = text.rfind('[');
    if (open == std::string_view::npos) return bad();
    auto inner = parseType(text.substr(0, open), components);
    if (!inner) return inner;
    // Drops both brackets: in "uint8[12]" open is 5 and the size 9, so len takes 9 - 5 - 2 = 2
    // characters, "12".
    auto len = text.substr(open + 1, text.size() - open - 2);
    Type t;
    t.elem = std::make_shared<Type>(std::move(*inner));
    if (len.empty()) {
      t.kind = Kind::Slice;
      t.canonical = t.elem->canonical + "[]";
    } else {
      if (!parseNumber(len, t.size) || t.size == 0) return bad();
      t.kind = Kind::Array;
      t.canonical = t.elem->canonical + "[" + std::string(len) + "]";
    }
    return t;
  }
  Type t;
  // Matches a prefix with an optional width. With step 8 and max 256, "uint24" passes while
  // "uint12" (12 % 8 = 4) fails. The width is written into the canonical text, so "uint" and
  // "uint256" give the same signature.
  auto sized = [&](std::string_view prefix, Kind k, unsigned def, unsigned step, unsigned max) -> bool {
    if (text.substr(0, prefix.size()) != prefix) return false;
    auto rest = text.substr(prefix.size());
    unsigned n = def;
    if (!rest.empty() && (!parseNumber(rest, n) || n == 0 || n > max || n % step)) return false;
    t.kind = k;
    t.size = n;
    t.canonical = std::string(prefix) + std::to_string(n);
    return true;
  };
  if (text == "address") {
    t.kind = Kind::Address, t.canonical = "address";
  } else if (text == "bool") {
    t.kind = Kind::Bool, t.canonical = "bool";
  } else if (text == "string") {
    t.kind = Kind::String, t.canonical = "string";
  } else if (text == "bytes") {
    t.kind = Kind::Bytes, t.canonical = "bytes";
  } else if (text == "function") {
    t.kind = Kind::Function, t.size = 24, t.canonical = "function";
  } else if (text == "tuple") {
    t.kind = Kind::Tuple;
    t.canonical = "(";
    for (size_t i = 0; i < components.size(); ++i) {
      if (i) t.canonical += ",";
      t.canonical += components[i].second.canonical;
      t.names.push_back(components[i].first);
      t.components.push_back(components[i].second);
    }
    t.canonical += ")";
  } else if (text.starts_with("uint")) {
    if (!sized("uint", Kind::Uint, 256, 8, 256)) return bad();
  } else if (text.starts_with("int")) {
    if (!sized("int", Kind::Int, 256, 8, 256)) return bad();
  } else if (text.starts_with("bytes")) {
    if (!sized("bytes", Kind::FixedBytes, 0, 1, 32)) return bad();
  } else {
    return bad();
  }
  return t;
}

}  // namespace eth::abi
