#pragma once
// Helpers shared by the request handlers of this package (not part of its interface).
#include <functional>
#include <string>

#include "eth/common/error.hpp"
#include "src/errors/errors.hpp"

namespace vyn::channel::detail {

inline std::unexpected<errors::Err> fail(std::string text) { return std::unexpected(errors::Str(std::move(text))); }
inline std::unexpected<errors::Err> failEth(const eth::Error& e) { return fail(e.message); }

// Runs the cancel operation of a call context on every way out.
class ContextGuard {
 public:
  explicit ContextGuard(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~ContextGuard() {
    if (cancel_) cancel_();
  }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  std::function<void()> cancel_;
};

}  // namespace vyn::channel::detail
