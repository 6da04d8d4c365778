/*
 * Tells whether a dynamic value is null or empty by the alternative its variant storage holds.
 * Custom values answer for themselves through isNil and isEmpty, but only after their own pointer
 * is known to be set.
 */
#include "src/util/ifutil/ifutil.hpp"

#include <string>

namespace vyn::util::ifutil {

bool IsNil(const errors::Value& v) {
  const auto& s = v.storage();
  if (std::holds_alternative<std::monostate>(s)) return true;
  if (auto* l = std::get_if<errors::ListPtr>(&s)) return !*l;
  if (auto* m = std::get_if<errors::MapPtr>(&s)) return !*m;
  if (auto* e = std::get_if<errors::Err>(&s)) return !*e;
  if (auto* c = std::get_if<errors::CustomPtr>(&s)) return !*c || (*c)->isNil();
  return false;
}

bool IsEmpty(const errors::Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // Pointer-like alternatives come before the final comparison with T{}, which would find a
        // null list but not one without elements.
        if constexpr (std::is_same_v<T, std::monostate>)
          return true;
        else if constexpr (std::is_same_v<T, errors::ListPtr> || std::is_same_v<T, errors::MapPtr>)
          return !x || x->empty();
        else if constexpr (std::is_same_v<T, errors::Err>)
          return !x;
        else if constexpr (std::is_same_v<T, errors::CustomPtr>)
          return !x || x->isEmpty();
        else if constexpr (std::is_same_v<T, errors::Kind> || std::is_same_v<T, errors::DefaultKind>)
          return x.text.empty();
        else
          return x == T{};
      },
      v.storage());
}

}  // namespace vyn::util::ifutil
