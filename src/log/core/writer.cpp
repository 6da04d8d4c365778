/*
 * Writes log data straight to file descriptors 1 and 2, without buffering, through two shared
 * writers that are each made on first use.
 */
#include "src/log/core/writer.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vyn::log::core {

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errors::Err Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // Nothing was consumed when a signal interrupts the call, so the same data is tried again.
        if (errno == EINTR) continue;
        return errors::Str(std::string("write: ") + std::strerror(errno));
      }
      // After a short write the loop goes on with the remaining bytes.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return nullptr;
  }

 private:
  int fd_;
};

}  // namespace

WriterPtr Stdout() {
  static WriterPtr w = std::make_shared<FdWriter>(1);
  return w;
}

WriterPtr Stderr() {
  static WriterPtr w = std::make_shared<FdWriter>(2);
  return w;
}

}  // namespace vyn::log::core
