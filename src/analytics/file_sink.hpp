#pragma once
// The file sink: every row becomes one line of JSON in the file of its local calendar day,
// "<prefix>-<yyyy-mm-dd>.ndjson" (".ndjson.gz" when compressed). Files are created with mode 0644 and
// appended to, so a later run with the same prefix adds its rows (a compressed file then holds one gzip
// member per run). Folders in the prefix must exist. Each row gets its row id as "insertID".
//
// Lines are valid JSON whatever the values hold (see AppendJson). A day file is opened by the first row of
// that day and stays open until OnDone; lines of one day never interleave, lines of different days are
// written in parallel.
//
// Crash safety: with a journal, the sink tells it each day file's length before it first appends to the
// file, and OnDone writes every file through to the disk before it returns. A run that ends before its
// progress is recorded can then be undone by cutting the files back to those lengths (see the export's
// state file), so a rerun neither loses nor repeats lines.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/analytics/sink.hpp"

namespace vyn::analytics {

// Records, before a file sink first appends to a file, the file's length then (none: it does not exist
// yet). Called once per file and sink run, from the task that writes the first row; a failure refuses the
// row and nothing is written to the file.
class FileJournal {
 public:
  virtual ~FileJournal() = default;
  virtual errors::Err Opening(const std::string& path, std::optional<uint64_t> length) = 0;
};

class FileSink final : public DataSink {
 public:
  FileSink(std::string filePrefix, bool compress, std::shared_ptr<FileJournal> journal = nullptr);
  ~FileSink() override;

  errors::Err PutData(int64_t tsMillis, Row row) override;
  // Writes out every day file (buffer, or the gzip stream's rest and trailer), syncs it to the disk and
  // closes it. A failure is logged ("FAILED to CLOSE partition file") and the first one is returned: lines
  // may be missing from that file. Files are forgotten afterwards.
  errors::Err OnDone() override;

  // The path of the file of a day text.
  std::string DayPath(const std::string& day) const;

  class DayFile;

 private:
  std::string filePrefix_;
  bool compress_;
  std::shared_ptr<FileJournal> journal_;
  std::mutex mapMtx_;
  std::map<std::string, std::shared_ptr<DayFile>> dayPartMap_;
};

}  // namespace vyn::analytics
