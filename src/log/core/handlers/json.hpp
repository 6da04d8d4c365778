#pragma once
// A handler that writes each entry's JSON form and a newline, one entry at a time. It is created with HTML
// escaping off.
#include <mutex>

#include "src/log/core/logger.hpp"
#include "src/log/core/writer.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::log::core::handlers::json {

class Handler : public core::Handler {
 public:
  explicit Handler(WriterPtr w) : w_(std::move(w)) {}
  errors::Err HandleLog(const Entry& e) override;

  // The encoder's own operations.
  errors::Err Encode(const util::jsonutil::Json& value);
  void SetEscapeHTML(bool on);
  void SetIndent(std::string prefix, std::string indent);

 private:
  errors::Err writeJSON(const std::string& compact);

  std::mutex mu_;
  WriterPtr w_;
  bool escapeHTML_ = false;
  std::string prefix_, indent_;
};

std::shared_ptr<Handler> New(WriterPtr w);
// Writes to standard error.
const std::shared_ptr<Handler>& Default();

}  // namespace vyn::log::core::handlers::json
