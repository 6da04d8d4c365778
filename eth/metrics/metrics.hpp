#pragma once
// Process-wide metrics: counters, gauges, meters, histograms and timers kept in registries by name.
// Collection is off until setEnabled(true); while off every update is a no-op (one relaxed atomic load).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace eth::metrics {

bool enabled();
void setEnabled(bool on);

class Counter {
 public:
  void inc(int64_t n = 1) { if (enabled()) v_.fetch_add(n, std::memory_order_relaxed); }
  void dec(int64_t n = 1) { if (enabled()) v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t count() const { return v_.load(std::memory_order_relaxed); }
  void clear() { v_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class Gauge {
 public:
  void update(int64_t v) { if (enabled()) v_.store(v, std::memory_order_relaxed); }
  void inc(int64_t n = 1) { if (enabled()) v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class GaugeFloat {
 public:
  void update(double v) { if (enabled()) v_.store(v, std::memory_order_relaxed); }
  double value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Exponentially weighted moving averages of the rate of events over 1, 5 and 15 minutes, ticked every 5 s
// (the tick is driven lazily by readers and writers, so no background task is needed).
class Meter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Meter(Clock::time_point start = Clock::now());
  void mark(int64_t n = 1);
  struct Snapshot {
    int64_t count = 0;
    double rate1 = 0, rate5 = 0, rate15 = 0, rateMean = 0;
  };
  Snapshot snapshot(Clock::time_point now = Clock::now());

 private:
  void tickTo(Clock::time_point now);  // under mu_
  std::mutex mu_;
  Clock::time_point start_, lastTick_;
  int64_t count_ = 0, uncounted_ = 0;
  double r1_ = 0, r5_ = 0, r15_ = 0;
  bool init_ = false;
};

// Histogram over a bounded uniform reservoir sample (Vitter's algorithm R) of at most 1028 values.
class Histogram {
 public:
  explicit Histogram(size_t reservoir = 1028) : cap_(reservoir) {}
  void update(int64_t v);
  struct Snapshot {
    int64_t count = 0, min = 0, max = 0, sum = 0;
    double mean = 0, stddev = 0, variance = 0;
    std::vector<double> percentiles(const std::vector<double>& ps) const;
    std::vector<int64_t> sample;  // sorted
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  size_t cap_;
  std::vector<int64_t> values_;
  int64_t count_ = 0, min_ = 0, max_ = 0, sum_ = 0;
  uint64_t rng_ = 0x9e3779b97f4a7c15ULL;
};

// A histogram of durations in nanoseconds together with a meter of their rate.
class Timer {
 public:
  void update(std::chrono::nanoseconds d);
  void updateSince(std::chrono::steady_clock::time_point t) { update(std::chrono::steady_clock::now() - t); }
  Histogram& histogram() { return h_; }
  Meter& meter() { return m_; }

 private:
  Histogram h_;
  Meter m_;
};

using Metric = std::variant<std::shared_ptr<Counter>, std::shared_ptr<Gauge>, std::shared_ptr<GaugeFloat>,
                            std::shared_ptr<Meter>, std::shared_ptr<Histogram>, std::shared_ptr<Timer>>;

class Registry {
 public:
  // Returns the metric registered under name, registering a new one when absent. A name registered with
  // another kind yields a fresh unregistered metric of the asked kind (the caller still gets a working one).
  std::shared_ptr<Counter> counter(const std::string& name) { return get<Counter>(name); }
  std::shared_ptr<Gauge> gauge(const std::string& name) { return get<Gauge>(name); }
  std::shared_ptr<GaugeFloat> gaugeFloat(const std::string& name) { return get<GaugeFloat>(name); }
  std::shared_ptr<Meter> meter(const std::string& name) { return get<Meter>(name); }
  std::shared_ptr<Histogram> histogram(const std::string& name) { return get<Histogram>(name); }
  std::shared_ptr<Timer> timer(const std::string& name) { return get<Timer>(name); }

  void unregister(const std::string& name);
  // Calls f for every metric in name order (on a copy of the table: f may use the registry).
  void each(const std::function<void(const std::string&, const Metric&)>& f) const;

 private:
  template <class T>
  std::shared_ptr<T> get(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = m_.find(name);
    if (it != m_.end()) {
      if (auto p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
      return std::make_shared<T>();
    }
    auto p = std::make_shared<T>();
    m_.emplace(name, p);
    return p;
  }
  mutable std::mutex mu_;
  std::map<std::string, Metric> m_;
};

Registry& defaultRegistry();

}  // namespace eth::metrics
