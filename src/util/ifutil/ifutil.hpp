#pragma once
// Absent and empty checks on dynamic values and on plain C++ values.
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <type_traits>

#include "src/errors/value.hpp"

namespace vyn::util::ifutil {

// True when v is absent or a reference-like value (list, map, error, value of a system type that is a null
// reference) that is null; false for everything else, including empty texts and zero numbers.
bool IsNil(const errors::Value& v);
// True when v is absent; for lists and maps when they have no elements (or are null); for values of the
// system's types when they equal their zero value; for others when they are the zero value of their type
// (the empty text, 0, false).
bool IsEmpty(const errors::Value& v);

template <class T>
bool IsNil(const T* p) {
  return p == nullptr;
}
template <class T>
bool IsNil(const std::shared_ptr<T>& p) {
  return p == nullptr;
}
template <class T>
bool IsNil(const std::function<T>& f) {
  return !f;
}

// Containers: no elements; pointers: null or pointing to an empty value; optionals: empty or holding an
// empty value; anything else: equal to its zero value.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, errors::Value>) {
    return IsEmpty(v);
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr || IsEmpty(*v);
  } else if constexpr (requires { typename T::element_type; v.get(); }) {
    return v == nullptr || IsEmpty(*v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    return !v.has_value() || IsEmpty(*v);
  } else if constexpr (std::ranges::sized_range<T>) {
    return std::ranges::size(v) == 0;
  } else {
    return v == T{};
  }
}

}  // namespace vyn::util::ifutil
