#pragma once
// The file sink: every row becomes one line of JSON in the file of its local calendar day,
// "<prefix>-<yyyy-mm-dd>.ndjson" (".ndjson.gz" when compressed). Files are created with mode 0644 and
// appended to, so a later run with the same prefix adds its rows (a compressed file then holds one gzip
// member per run). Folders in the prefix must exist. Each row gets its row id as "insertID".
//
// Lines are valid JSON whatever the values hold (see AppendJson). A day file is opened by the first row of
// that day and stays open until OnDone; lines of one day never interleave, lines of different days are
// written in parallel.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/analytics/sink.hpp"

namespace vyn::analytics {

class FileSink final : public DataSink {
 public:
  FileSink(std::string filePrefix, bool compress);
  ~FileSink() override;

  errors::Err PutData(int64_t tsMillis, Row row) override;
  // Writes out every day file (buffer, or the gzip stream's rest and trailer) and closes it; a failure is
  // logged ("FAILED to CLOSE partition file") and does not fail the call. Files are forgotten afterwards.
  errors::Err OnDone() override;

  // The path of the file of a day text.
  std::string DayPath(const std::string& day) const;

  class DayFile;

 private:
  std::string filePrefix_;
  bool compress_;
  std::mutex mapMtx_;
  std::map<std::string, std::shared_ptr<DayFile>> dayPartMap_;
};

}  // namespace vyn::analytics
