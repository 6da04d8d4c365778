#pragma once
// A token bucket: `rate` tokens a second up to `burst`. A peer's reading loop takes one token per message and
// waits when the bucket is empty, so a peer that floods requests is slowed to the rate (TCP back-pressure does
// the rest) while other peers go on.
#include <algorithm>
#include <chrono>
#include <functional>

namespace eth::p2p {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  TokenBucket(double rate, double burst, Now now = [] { return Clock::now(); })
      : rate_(rate), burst_(burst), tokens_(burst), now_(std::move(now)), last_(now_()) {}

  // Takes a token; returns how long to wait before the message it pays for may be handled (zero when a token
  // was there). The debt is taken at once, so waiting that long and calling again is fair.
  Clock::duration take() {
    refill();
    tokens_ -= 1;
    if (tokens_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
  }

 private:
  void refill() {
    auto t = now_();
    double secs = std::chrono::duration<double>(t - last_).count();
    last_ = t;
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
  }
  double rate_, burst_, tokens_;
  Now now_;
  Clock::time_point last_;
};

}  // namespace eth::p2p
