#pragma once
// Helpers shared by the contract operations of this package (not part of its interface).
#include <string>

#include "eth/abi/bind/generated.hpp"
#include "src/errors/errors.hpp"

namespace vyn::server::trans::detail {

inline std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }
inline std::unexpected<errors::Err> failEth(const eth::Error& e) { return std::unexpected(errors::Str(e.message)); }

// Unwraps a chain-library result into the system's error form.
template <class T>
errors::Result<T> ok(eth::Result<T> r) {
  if (!r) return failEth(r.error());
  return std::move(*r);
}
inline errors::Result<void> ok(eth::Result<void> r) {
  if (!r) return failEth(r.error());
  return {};
}
// Unwraps a view call.
template <class T>
errors::Result<T> ok(eth::bind::CallResult<T> r) {
  if (r.err) return failEth(*r.err);
  return std::move(r.value);
}

}  // namespace vyn::server::trans::detail

// Evaluates an expression giving an errors::Result; returns its error from the enclosing function, else
// declares `var` holding the value.
#define VYN_TRY(var, expr)                                 \
  auto var##_r_ = (expr);                                  \
  if (!var##_r_) return std::unexpected(var##_r_.error()); \
  auto var = std::move(*var##_r_)

// The same for a result without a value.
#define VYN_CHECK(expr)                                      \
  do {                                                       \
    auto vyn_check_r_ = (expr);                              \
    if (!vyn_check_r_) return std::unexpected(vyn_check_r_.error()); \
  } while (0)
