#pragma once
// Lazily computed texts: a Stringer passed as an error or log field value is computed only when the value is
// printed or written.
#include <functional>
#include <string>
#include <utility>

namespace vyn::util::stringutil {

class Stringer {
 public:
  Stringer() = default;
  Stringer(std::nullptr_t) {}
  explicit Stringer(std::function<std::string()> fn) : fn_(std::move(fn)) {}

  // The function's result, or "nil" when there is no function.
  std::string String() const { return fn_ ? fn_() : std::string("nil"); }
  std::string MarshalText() const { return String(); }
  bool isNil() const { return !fn_; }

 private:
  std::function<std::string()> fn_;
};

}  // namespace vyn::util::stringutil
