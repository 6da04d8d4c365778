#pragma once
// The shared shape of the line handlers: a line is built without a lock and written with one call under
// the handler's mutex; write errors are ignored.
#include <memory>
#include <mutex>
#include <string>

#include "src/log/core/logger.hpp"
#include "src/log/core/writer.hpp"

namespace vyn::log::handlers {

class LineHandler : public core::Handler {
 public:
  explicit LineHandler(core::WriterPtr w) : Writer(std::move(w)) {}
  errors::Err HandleLog(const core::Entry& e) override {
    std::string l = Line(e);
    std::lock_guard g(mu);
    if (Writer) (void)Writer->Write(l);
    return nullptr;
  }
  virtual std::string Line(const core::Entry& e) const = 0;

  std::mutex mu;
  core::WriterPtr Writer;
};

// A handler of type H over standard error, made once.
template <class H>
const std::shared_ptr<H>& DefaultOf() {
  static const auto h = std::make_shared<H>(core::Stderr());
  return h;
}

}  // namespace vyn::log::handlers
