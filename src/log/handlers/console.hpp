#pragma once
// Console lines: seconds and milliseconds since the handler was made, a four-letter level, the message and
// every field, optionally coloured with terminal escape sequences.
#include <array>
#include <atomic>
#include <string_view>

#include "src/log/handlers/line.hpp"
#include "src/utc/utc.hpp"

namespace vyn::log::handlers::console {

inline constexpr std::array<std::string_view, 6> Levels{"TRCE", "DBG ", "    ", "WARN", "ERR!", "FATL"};
inline constexpr std::array<int, 6> Colors{37, 33, 34, 35, 31, 31};
inline constexpr std::array<int, 6> Intensities{0, 0, 0, 0, 0, 1};

class Handler : public LineHandler {
 public:
  explicit Handler(core::WriterPtr w) : LineHandler(std::move(w)), start_(utc::Now()) {}
  std::string Line(const core::Entry& e) const override;
  void WithColor(bool colored) {
    std::lock_guard g(mu);
    noColor_.store(!colored, std::memory_order_relaxed);
  }
  const utc::UTC& Start() const { return start_; }

 private:
  utc::UTC start_;
  std::atomic<bool> noColor_{false};
};

inline std::shared_ptr<Handler> New(core::WriterPtr w) { return std::make_shared<Handler>(std::move(w)); }
inline const std::shared_ptr<Handler>& Default() { return DefaultOf<Handler>(); }  // standard error

}  // namespace vyn::log::handlers::console
