#pragma once
// MapDecode fills a C++ value from a tree node: records by their described fields (JSON names matched
// exactly, else without regard to letter case; unknown keys ignored; "squash" records flattened), lists,
// arrays, text-keyed maps, optionals and shared pointers, and types that read themselves from a generic map
// (UnmarshalMap) or from text (UnmarshalText).
#include "src/errors/errors.hpp"
#include "src/format/structured/decode.hpp"
#include "src/format/structured/resolve.hpp"

namespace vyn::util::codecutil {

template <class T>
errors::Err MapDecode(const format::structured::Tree& source, T& target) {
  if (auto st = format::structured::DecodeInto(source, target, "")) return format::structured::DecodeError(*st);
  return nullptr;
}

template <class T>
errors::Err MapDecode(const format::structured::Tree& source, T* target) {
  if (target == nullptr) return errors::E("map decode", errors::K::Invalid, "reason", "target is a null reference");
  return MapDecode(source, *target);
}

}  // namespace vyn::util::codecutil
