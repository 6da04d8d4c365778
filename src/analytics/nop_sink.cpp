/*
 * Counts rows instead of storing them: PutData updates the totals and the day's count, and OnDone
 * prints them without resetting, so it can be repeated.
 */
#include "src/analytics/nop_sink.hpp"

#include "src/log/log.hpp"

namespace vyn::analytics {

errors::Err NopSink::PutData(int64_t tsMillis, Row row) {
  const std::string day = DayText(tsMillis);
  {
    std::lock_guard lk(w_);
    ++dayCounts_[day];
  }
  // fetch_add returns the old value, so each call gets its own n and one call alone logs each
  // thousand.
  const uint64_t n = counter_.fetch_add(1) + 1;
  const uint64_t size = dataSize_.fetch_add(row.size()) + row.size();
  if (n % 1000 == 0) log::Get("/tamrin/analytics").Info("CURRENT row count, data size", "count", n, "size", size);
  return nullptr;
}

errors::Err NopSink::OnDone() {
  err_ << "FINAL row count: " << counter_.load() << " - size " << dataSize_.load() << "\n" << std::flush;
  for (const auto& [day, n] : DayCounts()) out_ << day << ": " << n << "\n";
  out_ << std::flush;
  return nullptr;
}

std::map<std::string, uint64_t> NopSink::DayCounts() const {
  std::lock_guard lk(w_);
  return dayCounts_;
}

}  // namespace vyn::analytics
