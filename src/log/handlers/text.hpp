#pragma once
// Text lines: "<UTC time> <LEVEL> <message padded to 25> name=value ..." with the last "error" field at the
// end. Each line is built without a lock and written with one call under the handler's mutex.
#include <array>
#include <string_view>

#include "src/log/handlers/line.hpp"

namespace vyn::log::handlers::text {

inline constexpr std::array<std::string_view, 6> Levels{"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

class Handler : public LineHandler {
 public:
  using LineHandler::LineHandler;
  // The line for an entry (time stamp from the UTC clock, not the entry).
  std::string Line(const core::Entry& e) const override;
};

inline std::shared_ptr<Handler> New(core::WriterPtr w) { return std::make_shared<Handler>(std::move(w)); }
inline const std::shared_ptr<Handler>& Default() { return DefaultOf<Handler>(); }  // standard error

}  // namespace vyn::log::handlers::text
