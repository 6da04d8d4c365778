/*
 * Does the arithmetic behind rates, distributions and timings, and holds the process-wide switch
 * that the update methods test first. Writers add to running totals under the object's mutex, and
 * a snapshot copies them out under the same mutex, so its figures belong together. A timer feeds
 * each duration to a histogram and one event to a meter. Snapshots ignore the switch, so figures
 * gathered earlier stay readable once it is off.
 */
#include "eth/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace eth::metrics {

namespace {
std::atomic<bool> gEnabled{false};
constexpr auto kTick = std::chrono::seconds(5);
// alpha = 1 - exp(-5s / (60s * minutes))
const double kA1 = 1 - std::exp(-5.0 / 60.0 / 1);
const double kA5 = 1 - std::exp(-5.0 / 60.0 / 5);
const double kA15 = 1 - std::exp(-5.0 / 60.0 / 15);
}  // namespace

bool enabled() { return gEnabled.load(std::memory_order_relaxed); }
void setEnabled(bool on) { gEnabled.store(on, std::memory_order_relaxed); }

Meter::Meter(Clock::time_point start) : start_(start), lastTick_(start) {}

void Meter::tickTo(Clock::time_point now) {
  // Waiting events all go to the first interval closed, later ones count as empty: 60 events seen
  // 10 s after the last tick give 12/s, then 0/s.
  while (now - lastTick_ >= kTick) {
    double instant = double(uncounted_) / std::chrono::duration<double>(kTick).count();
    uncounted_ = 0;
    if (!init_) {
      // The first interval seeds the averages, which would otherwise climb slowly from zero.
      r1_ = r5_ = r15_ = instant;
      init_ = true;
    } else {
      r1_ += kA1 * (instant - r1_);
      r5_ += kA5 * (instant - r5_);
      r15_ += kA15 * (instant - r15_);
    }
    // Moves by whole ticks, not to now: after 12 s two ticks close and 2 s carry over.
    lastTick_ += kTick;
  }
}

void Meter::mark(int64_t n) {
  if (!enabled()) return;
  std::lock_guard lk(mu_);
  // Ticks first, so that new events do not land in an interval already over.
  tickTo(Clock::now());
  count_ += n;
  uncounted_ += n;
}

Meter::Snapshot Meter::snapshot(Clock::time_point now) {
  std::lock_guard lk(mu_);
  tickTo(now);
  Snapshot s;
  s.count = count_;
  s.rate1 = r1_, s.rate5 = r5_, s.rate15 = r15_;
  double secs = std::chrono::duration<double>(now - start_).count();
  s.rateMean = secs > 0 ? double(count_) / secs : 0;
  return s;
}

void Histogram::update(int64_t v) {
  if (!enabled()) return;
  std::lock_guard lk(mu_);
  if (count_ == 0 || v < min_) min_ = v;
  if (count_ == 0 || v > max_) max_ = v;
  ++count_;
  sum_ += v;
  if (values_.size() < cap_) {
    values_.push_back(v);
  } else {
    rng_ ^= rng_ << 13, rng_ ^= rng_ >> 7, rng_ ^= rng_ << 17;
    // count_ already includes v, so v is kept with chance cap_/count_: with 10 slots, the 1000th
    // value gets in 1 time in 100.
    uint64_t r = rng_ % uint64_t(count_);
    if (r < cap_) values_[r] = v;
  }
}

Histogram::Snapshot Histogram::snapshot() const {
  std::lock_guard lk(mu_);
  Snapshot s;
  s.count = count_, s.min = min_, s.max = max_, s.sum = sum_;
  s.sample = values_;
  std::sort(s.sample.begin(), s.sample.end());
  if (!s.sample.empty()) {
    double sum = 0;
    for (auto v : s.sample) sum += double(v);
    // Mean and variance describe the sample only; count, min, max and sum cover every recorded
    // value.
    s.mean = sum / double(s.sample.size());
    double var = 0;
    for (auto v : s.sample) var += (double(v) - s.mean) * (double(v) - s.mean);
    s.variance = var / double(s.sample.size());
    s.stddev = std::sqrt(s.variance);
  }
  return s;
}

// Percentiles by linear interpolation between the closest ranks of the sorted sample.
std::vector<double> Histogram::Snapshot::percentiles(const std::vector<double>& ps) const {
  std::vector<double> out(ps.size(), 0);
  size_t n = sample.size();
  if (!n) return out;
  for (size_t i = 0; i < ps.size(); ++i) {
    // Ranks start at 1 and ps are fractions: for 1..100, 0.5 gives pos 50.5, halfway between 50
    // and 51.
    double pos = ps[i] * double(n + 1);
    if (pos < 1) out[i] = double(sample.front());
    else if (pos >= double(n)) out[i] = double(sample.back());
    else {
      double lower = double(sample[size_t(pos) - 1]), upper = double(sample[size_t(pos)]);
      out[i] = lower + (pos - std::floor(pos)) * (upper - lower);
    }
  }
  return out;
}

void Timer::update(std::chrono::nanoseconds d) {
  if (!enabled()) return;
  h_.update(d.count());
  m_.mark(1);
}

void Registry::unregister(const std::string& name) {
  std::lock_guard lk(mu_);
  m_.erase(name);
}

void Registry::each(const std::function<void(const std::string&, const Metric&)>& f) const {
  std::map<std::string, Metric> copy;
  {
    std::lock_guard lk(mu_);
    copy = m_;
  }
  // Runs unlocked, as mu_ is not recursive; the copied pointers keep the metrics alive.
  for (auto& [k, v] : copy) f(k, v);
}

Registry& defaultRegistry() {
  static Registry r;
  return r;
}

}  // namespace eth::metrics
