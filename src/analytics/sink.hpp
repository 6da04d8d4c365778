#pragma once
// DataSink: where the rows of one export definition go (BigQuery, daily files, or only counted).
#include <cstdint>

#include "src/analytics/value.hpp"
#include "src/errors/errors.hpp"

namespace vyn::analytics {

class DataSink {
 public:
  virtual ~DataSink() = default;
  // Finishes the sink: writes out what is pending, reports totals. May be called more than once; a later
  // call stores no further rows.
  virtual errors::Err OnDone() = 0;
  // Takes one row with its time in milliseconds since the Unix epoch. Called from several threads at once.
  virtual errors::Err PutData(int64_t tsMillis, Row row) = 0;
};

}  // namespace vyn::analytics
