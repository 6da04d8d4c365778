#pragma once
// Raw lines: "<UTC time> <message padded to 25> name=value ..." without the "logger" and "raw" fields, then
// the value of the "raw" field, when it is not empty text, followed by a blank line.

#include "src/log/handlers/line.hpp"

namespace vyn::log::handlers::raw {

class Handler : public LineHandler {
 public:
  using LineHandler::LineHandler;
  // The line for an entry (time stamp from the UTC clock, not the entry).
  std::string Line(const core::Entry& e) const override;
};

inline std::shared_ptr<Handler> New(core::WriterPtr w) { return std::make_shared<Handler>(std::move(w)); }
inline const std::shared_ptr<Handler>& Default() { return DefaultOf<Handler>(); }  // standard error

}  // namespace vyn::log::handlers::raw
