#pragma once
// Destinations of log lines: standard output and error, an in-memory buffer, or any other Writer (the
// rotating log file is one). A Writer is called with whole lines.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/errors/value.hpp"

namespace vyn::log::core {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Err Write(std::string_view data) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

WriterPtr Stdout();
WriterPtr Stderr();

// Collects what is written; safe for concurrent use.
class BufferWriter : public Writer {
 public:
  errors::Err Write(std::string_view data) override {
    std::lock_guard g(mu_);
    buf_ += data;
    return nullptr;
  }
  std::string String() const {
    std::lock_guard g(mu_);
    return buf_;
  }
  void Reset() {
    std::lock_guard g(mu_);
    buf_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace vyn::log::core
