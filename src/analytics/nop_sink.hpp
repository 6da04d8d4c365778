#pragma once
// The counting sink: stores nothing, counts rows, fields and rows per day, for trying out a definition.
// Every 1000th row logs "CURRENT row count, data size"; OnDone writes "FINAL row count: N - size M" to the
// error stream and one line "day: count" per day, in date order, to the output stream.
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "src/analytics/sink.hpp"

namespace vyn::analytics {

class NopSink final : public DataSink {
 public:
  explicit NopSink(std::ostream& out = std::cout, std::ostream& err = std::cerr) : out_(out), err_(err) {}

  errors::Err PutData(int64_t tsMillis, Row row) override;
  errors::Err OnDone() override;

  uint64_t Count() const { return counter_.load(); }
  uint64_t DataSize() const { return dataSize_.load(); }
  std::map<std::string, uint64_t> DayCounts() const;

 private:
  std::ostream& out_;
  std::ostream& err_;
  mutable std::mutex w_;
  std::atomic<uint64_t> counter_{0};
  std::atomic<uint64_t> dataSize_{0};
  std::map<std::string, uint64_t> dayCounts_;
};

}  // namespace vyn::analytics
