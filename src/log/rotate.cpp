/*
 * Keeps a log file below a byte limit by moving it aside and starting a new one under the same
 * name. Write opens the file on first use, counts its bytes in size_ and calls rotateLocked before
 * a write that would pass max_. Rotation closes the file, shifts the numbered backups, opens a new
 * file and then lets millLocked compress and prune. Methods ending in Locked expect the caller to
 * hold mu_. An fd_ of -1 means no file is open, and the next Write opens one.
 */
#include "src/log/rotate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>


#include "src/errors/errors.hpp"
#include "src/util/compress/compress.hpp"

namespace vyn::log {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMB = 100;

// Reads errno, so call it right after the failed system call.
errors::Err sysErr(const std::string& what, const std::string& path) {
  return errors::E("rotate log file", errors::K::IO, "reason", what + ": " + std::strerror(errno), "file", path);
}

std::string backup(const std::string& name, int n, bool gz) {
  return name + "." + std::to_string(n) + (gz ? ".gz" : "");
}

// The highest backup number present (plain or compressed).
int highestBackup(const std::string& name) {
  // Counting stops at the first gap: with .1, .2 and .4 present the result is 2. The number after
  // the result is therefore free, which the shift in rotateLocked relies on.
  int n = 0;
  std::error_code ec;
  while (fs::exists(backup(name, n + 1, false), ec) || fs::exists(backup(name, n + 1, true), ec)) ++n;
  return n;
}

// Packs src in memory and removes it only once dst is in place, so a failure before that keeps the
// plain backup.
bool gzipFile(const std::string& src, const std::string& dst) {
  std::error_code ec;
  auto size = fs::file_size(src, ec);
  if (ec) return false;
  std::string data(size, '\0');
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::size_t got = 0;
  while (got < size) {
    ssize_t r = ::read(in, data.data() + got, size - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(in);
  data.resize(got);
  auto packed = util::compress::Compress(
      util::compress::BytesView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
      util::compress::Format::Gzip);
  if (!packed) return false;
  std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  std::string_view rest(reinterpret_cast<const char*>(packed->data()), packed->size());
  bool ok = true;
  while (!rest.empty()) {
    ssize_t w = ::write(out, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  // close stands first so that it runs even after a failed write; its own failure also counts, as
  // it can report a late write error.
  ok = ::close(out) == 0 && ok;
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  // The temporary file lies in the same directory, so the rename puts a complete dst in place in
  // one step.
  fs::rename(tmp, dst, ec);
  if (ec) return false;
  fs::remove(src, ec);
  return true;
}

}  // namespace

// With maxBytes 0, a MaxSize of 10 gives 10 * 1048576 = 10485760 bytes. cfg_ is declared before
// max_ and so is already set when max_ reads it; the parameter cfg has been moved from by then.
RotatingFile::RotatingFile(FileConfig cfg, int64_t maxBytes)
    : cfg_(std::move(cfg)), max_(maxBytes > 0 ? maxBytes : (cfg_.MaxSize > 0 ? cfg_.MaxSize : kDefaultMaxSizeMB) * kMegabyte) {}

RotatingFile::~RotatingFile() { Close(); }

errors::Err RotatingFile::openLocked() {
  std::error_code ec;
  fs::path p(cfg_.Filename);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  fd_ = ::open(cfg_.Filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return sysErr("open", cfg_.Filename);
  struct stat st {};
  // Bytes left by an earlier run count towards the limit, since the file is opened for appending.
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return nullptr;
}

errors::Err RotatingFile::Write(std::string_view data) {
  std::lock_guard g(mu_);
  // Data longer than the limit would not fit even in an empty file, so it is refused before
  // anything is opened or rotated.
  if (static_cast<int64_t>(data.size()) > max_) {
    return errors::E("rotate log file", errors::K::Invalid, "reason", "write length exceeds maximum file size",
                     "length", static_cast<int64_t>(data.size()), "max", max_);
  }
  if (fd_ < 0) {
    if (auto e = openLocked()) return e;
  }
  // A file may reach the limit exactly: with 90 bytes held and a limit of 100, 10 more stay, while
  // 11 rotate first.
  if (size_ + static_cast<int64_t>(data.size()) > max_) {
    if (auto e = rotateLocked()) return e;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr("write", cfg_.Filename);
    }
    // Counted per successful call, so size_ still matches the file if a later pass fails.
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

// Takes the lock that Write already holds when it rotates; std::mutex cannot be locked twice by
// one thread, hence the separate rotateLocked.
errors::Err RotatingFile::Rotate() {
  std::lock_guard g(mu_);
  return rotateLocked();
}

errors::Err RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If a later step fails, the next Write sees -1 and opens the file again instead of using a
    // closed descriptor.
    fd_ = -1;
  }
  const std::string& name = cfg_.Filename;
  std::error_code ec;
  if (fs::exists(name, ec)) {
    // Goes from the highest number down: .2 must become .3 before .1 becomes .2, or it would be
    // overwritten.
    for (int i = highestBackup(name); i >= 1; --i) {
      for (bool gz : {false, true}) {
        if (fs::exists(backup(name, i, gz), ec)) fs::rename(backup(name, i, gz), backup(name, i + 1, gz), ec);
      }
    }
    fs::rename(name, backup(name, 1, false), ec);
    if (ec) return errors::E("rotate log file", errors::K::IO, "reason", "rename: " + ec.message(), "file", name);
  }
  // Compression and pruning run after the new file is open, and their failures are not reported to
  // the writer.
  if (auto e = openLocked()) return e;
  millLocked();
  return nullptr;
}

void RotatingFile::millLocked() {
  const std::string& name = cfg_.Filename;
  std::error_code ec;
  // Only .1 is compressed, as it is the backup just made; the shift keeps the .gz ending of older
  // ones.
  if (cfg_.Compress && fs::exists(backup(name, 1, false), ec)) gzipFile(backup(name, 1, false), backup(name, 1, true));
  int n = highestBackup(name);
  auto now = fs::file_time_type::clock::now();
  for (int i = n; i >= 1; --i) {
    // With MaxBackups 3 and backups .1 to .4, only .4 is dropped for its number.
    bool drop = cfg_.MaxBackups > 0 && i > cfg_.MaxBackups;
    for (bool gz : {false, true}) {
      std::string b = backup(name, i, gz);
      if (!fs::exists(b, ec)) continue;
      bool old = false;
      if (cfg_.MaxAge > 0) {
        auto t = fs::last_write_time(b, ec);
        // A MaxAge of 3 means more than 72 hours since the last modification. A backup whose time
        // cannot be read is not treated as old.
        old = !ec && now - t > std::chrono::hours(24) * cfg_.MaxAge;
      }
      if (drop || old) fs::remove(b, ec);
    }
  }
}

// A second call finds -1 and does nothing; a Write after Close opens the file again.
errors::Err RotatingFile::Close() {
  std::lock_guard g(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return nullptr;
}

}  // namespace vyn::log
