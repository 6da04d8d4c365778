#pragma once
// A log file that rotates by size: when a write would take the file past its maximum size, the file is
// renamed to <name>.1 (older backups move up one number: .1 -> .2 ...) and a new file is started. Backups
// beyond MaxBackups, and backups older than MaxAge days, are removed; with Compress each backup is written
// gzip-compressed as <name>.N.gz.
#include <cstdint>
#include <mutex>
#include <string>

#include "src/log/core/writer.hpp"

namespace vyn::log {

struct FileConfig {
  std::string Filename;  // "filename"
  int MaxSize = 0;       // "maxsize": megabytes; 0 means 100
  int MaxAge = 0;        // "maxage": days; 0 keeps backups whatever their age
  int MaxBackups = 0;    // "maxbackups": 0 keeps every backup
  bool LocalTime = false;  // "localtime": kept for configuration files; numbered backups carry no time
  bool Compress = false;   // "compress"
  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

class RotatingFile : public core::Writer {
 public:
  // maxBytes, when above 0, replaces MaxSize (small sizes for tests).
  explicit RotatingFile(FileConfig cfg, int64_t maxBytes = 0);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  errors::Err Write(std::string_view data) override;
  // Starts a new file now.
  errors::Err Rotate();
  errors::Err Close();
  const FileConfig& Config() const { return cfg_; }

 private:
  errors::Err openLocked();
  errors::Err rotateLocked();
  void millLocked();

  FileConfig cfg_;
  int64_t max_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace vyn::log
