/*
 * Appends fixed-size chunks until a read returns zero bytes, so no size is asked for beforehand,
 * and closes the descriptor on each return after a successful open.
 */
#include "eth/common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace eth {

Result<std::string> readWholeFile(const std::filesystem::path& p, size_t maxBytes, std::string_view what) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message may overwrite errno.
    const int err = errno;
    const std::string message = "open " + p.string() + ": " + std::strerror(err);
    return err == ENOENT ? fail(ErrorKind::NotFound, message) : fail(message);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("read " + p.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // Tested after the append, so out may pass maxBytes by up to one buffer before the refusal.
    if (out.size() > maxBytes) {
      ::close(fd);
      return fail("read " + p.string() + ": larger than " + std::string(what) + " can be");
    }
  }
  ::close(fd);
  return out;
}

}  // namespace eth
