#pragma once
// Raw lines: "<UTC time> <message padded to 25> name=value ..." without the "logger" and "raw" fields, then
// the value of the "raw" field, when it is not empty text, followed by a blank line.
#include <mutex>

#include "src/log/core/logger.hpp"
#include "src/log/core/writer.hpp"

namespace vyn::log::handlers::raw {

class Handler : public core::Handler {
 public:
  explicit Handler(core::WriterPtr w) : Writer(std::move(w)) {}
  errors::Err HandleLog(const core::Entry& e) override;
  static std::string Line(const core::Entry& e);

  std::mutex mu;
  core::WriterPtr Writer;
};

std::shared_ptr<Handler> New(core::WriterPtr w);
const std::shared_ptr<Handler>& Default();  // standard error

}  // namespace vyn::log::handlers::raw
