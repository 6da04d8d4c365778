/*
 * Turns rows into JSON lines and appends them to one open file per local day. PutData finds the
 * day's file in a map, opening it on the day's first row, then builds the line without a lock and
 * hands it over. The map lock covers lookup and opening; each file's own lock covers its buffer or
 * gzip stream. Text gathers in memory, so an accepted row is known to be on the disk only once
 * OnDone has returned no failure.
 */
#include "src/analytics/file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "src/log/log.hpp"

namespace vyn::analytics {
namespace {

constexpr size_t kBufferBytes = 64 * 1024;

log::Log& lg() {
  static log::Log& l = log::Get("/tamrin/analytics");
  return l;
}

// write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is retried; a result of 0 counts as a failure, since retrying it could
// loop forever.
errors::Err writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::E("write partition file", errors::K::IO, errors::Str(std::strerror(errno)), "file", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

}  // namespace

// One open day file: its lines go through a buffer or a gzip stream; mtx_ keeps lines whole.
class FileSink::DayFile {
 public:
  static errors::Result<std::shared_ptr<DayFile>> open(const std::string& path, bool compress, FileJournal* journal) {
    if (journal != nullptr) {
      struct stat st {};
      std::optional<uint64_t> length;
      if (::stat(path.c_str(), &st) == 0)
        length = static_cast<uint64_t>(st.st_size);
      else if (errno != ENOENT)
        return std::unexpected(errors::E("open partition file", errors::K::IO, errors::Str(std::strerror(errno)), "file", path));
      // The journal must hear of the file before the open below: O_CREAT would create it, and a
      // file that did not exist could no longer be told from an empty one.
      if (auto e = journal->Opening(path, length)) return std::unexpected(errors::E("open partition file", e, "file", path));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
      return std::unexpected(errors::E("open partition file", errors::K::IO, errors::Str(std::strerror(errno)), "file", path));
    auto f = std::make_shared<DayFile>();
    f->path_ = path;
    f->fd_ = fd;
    if (compress) {
      // The stream owns fd and closes it; syncFd_ stays open so the file can be synced after the trailer.
      f->syncFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      f->gz_ = f->syncFd_ < 0 ? nullptr : gzdopen(fd, "ab");
      if (f->gz_ == nullptr) {
        ::close(fd);
        if (f->syncFd_ >= 0) ::close(f->syncFd_);
        // Both descriptors are closed by now; with fd_ at -1 the destructor's close does nothing,
        // rather than closing numbers that may already belong to other files.
        f->fd_ = f->syncFd_ = -1;
        return std::unexpected(errors::E("open partition file", errors::K::IO, errors::Str("gzip: cannot start a stream"), "file", path));
      }
      gzbuffer(f->gz_, kBufferBytes);
    } else {
      f->buf_.reserve(kBufferBytes);
    }
    return f;
  }

  ~DayFile() { (void)close(); }

  errors::Err write(std::string_view line) {
    std::lock_guard lk(mtx_);
    if (fd_ < 0) return errors::E("write partition file", errors::K::IO, "reason", "file closed", "file", path_);
    if (gz_ != nullptr) {
      if (gzwrite(gz_, line.data(), static_cast<unsigned>(line.size())) != static_cast<int>(line.size())) {
        int zerr = 0;
        return errors::E("write partition file", errors::K::IO, errors::Str(gzerror(gz_, &zerr)), "file", path_);
      }
      return nullptr;
    }
    buf_.append(line);
    // Lines gather until the buffer holds at least 65536 bytes and then go out together: with
    // 65500 bytes waiting, a line of 100 makes 65600 and all of it is written. A failure returned
    // here can therefore concern earlier rows too.
    if (buf_.size() < kBufferBytes) return nullptr;
    auto e = writeAll(fd_, buf_, path_);
    buf_.clear();
    return e;
  }

  // A negative fd_ marks a closed file, so a second call, such as the destructor's after OnDone,
  // does nothing, and a later write is refused.
  errors::Err close() {
    std::lock_guard lk(mtx_);
    if (fd_ < 0) return nullptr;
    errors::Err err;
    auto syncFail = [&] { return errors::E("sync partition file", errors::K::IO, errors::Str(std::strerror(errno)), "file", path_); };
    if (gz_ != nullptr) {
      int rc = gzclose(gz_);  // writes the rest of the stream and the trailer, closes fd_
      gz_ = nullptr;
      if (rc != Z_OK) err = errors::E("close partition file", errors::K::IO, "reason", "gzip close failed", "code", rc, "file", path_);
      if (!err && ::fsync(syncFd_) != 0) err = syncFail();
      ::close(syncFd_);
      syncFd_ = -1;
    } else {
      err = writeAll(fd_, buf_, path_);
      buf_.clear();
      if (!err && ::fsync(fd_) != 0) err = syncFail();
      if (::close(fd_) != 0 && !err)
        err = errors::E("close partition file", errors::K::IO, errors::Str(std::strerror(errno)), "file", path_);
    }
    fd_ = -1;
    return err;
  }

 private:
  std::mutex mtx_;
  std::string path_;
  int fd_ = -1;
  int syncFd_ = -1;
  gzFile gz_ = nullptr;
  std::string buf_;
};

FileSink::FileSink(std::string filePrefix, bool compress, std::shared_ptr<FileJournal> journal)
    : filePrefix_(std::move(filePrefix)), compress_(compress), journal_(std::move(journal)) {}

FileSink::~FileSink() { (void)OnDone(); }

std::string FileSink::DayPath(const std::string& day) const {
  return filePrefix_ + "-" + day + (compress_ ? ".ndjson.gz" : ".ndjson");
}

errors::Err FileSink::PutData(int64_t tsMillis, Row row) {
  const std::string day = DayText(tsMillis);
  std::shared_ptr<DayFile> file;
  {
    // Opening happens under the map lock, so two first rows of one day cannot both open the file.
    // A failed open stores nothing, and the next row of that day tries again.
    std::lock_guard lk(mapMtx_);
    auto it = dayPartMap_.find(day);
    if (it == dayPartMap_.end()) {
      auto opened = DayFile::open(DayPath(day), compress_, journal_.get());
      if (!opened) return opened.error();
      it = dayPartMap_.emplace(day, std::move(*opened)).first;
    }
    file = it->second;
  }
  std::string id = MakeDocId(row);
  row.insert_or_assign(std::string(kInsertIdField), Value(std::move(id)));
  thread_local std::string line;
  line.clear();
  AppendRowJson(line, row);
  line.push_back('\n');
  return file->write(line);
}

errors::Err FileSink::OnDone() {
  std::map<std::string, std::shared_ptr<DayFile>> files;
  {
    std::lock_guard lk(mapMtx_);
    // Taking the whole map leaves it empty, so a repeated OnDone finds no files and returns null.
    files.swap(dayPartMap_);
  }
  errors::Err first;
  for (auto& [day, f] : files) {
    if (auto e = f->close()) {
      lg().Warn("FAILED to CLOSE partition file", "partition", day, "error", e);
      if (!first) first = e;
    }
  }
  return first;
}

}  // namespace vyn::analytics
