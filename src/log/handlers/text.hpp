#pragma once
// Text lines: "<UTC time> <LEVEL> <message padded to 25> name=value ..." with the last "error" field at the
// end. Each line is built without a lock and written with one call under the handler's mutex.
#include <array>
#include <mutex>
#include <string_view>

#include "src/log/core/logger.hpp"
#include "src/log/core/writer.hpp"

namespace vyn::log::handlers::text {

inline constexpr std::array<std::string_view, 6> Levels{"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};

class Handler : public core::Handler {
 public:
  explicit Handler(core::WriterPtr w) : Writer(std::move(w)) {}
  errors::Err HandleLog(const core::Entry& e) override;
  // The line for an entry (time stamp from the UTC clock, not the entry).
  static std::string Line(const core::Entry& e);

  std::mutex mu;
  core::WriterPtr Writer;
};

std::shared_ptr<Handler> New(core::WriterPtr w);
const std::shared_ptr<Handler>& Default();  // standard error

}  // namespace vyn::log::handlers::text
