#pragma once
// A channel between tasks: a bounded FIFO queue with blocking send and receive, and close. send blocks while
// the queue is full (nothing is dropped); after close, send fails and receivers drain what is left, then get
// nothing.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace eth::event {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity ? capacity : 1) {}
  // A channel that calls onReady (outside its lock) after each value that arrives and when it closes: one task
  // can then wait for several channels at once.
  Chan(size_t capacity, std::function<void()> onReady) : cap_(capacity ? capacity : 1), onReady_(std::move(onReady)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full; false when the channel is (or becomes) closed or the stop token fires.
  bool send(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait(lk, st, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    lk.unlock();
    ready();
    return true;
  }
  // Never blocks: false when full or closed.
  bool trySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      notEmpty_.notify_one();
    }
    ready();
    return true;
  }
  // Waits at most d for room; moves v in only on success (false when full after d, or closed).
  template <class Rep, class Period>
  bool sendFor(T& v, std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait_for(lk, d, [&] { return closed_ || q_.size() < cap_; }) || closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    lk.unlock();
    ready();
    return true;
  }
  // Blocks until a value arrives; nothing once closed and drained (or when the stop token fires).
  std::optional<T> recv(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return popLocked();
  }
  template <class Rep, class Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return popLocked();
  }
  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      notEmpty_.notify_all();
      notFull_.notify_all();
    }
    ready();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  void ready() {
    if (onReady_) onReady_();
  }
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  size_t cap_;
  const std::function<void()> onReady_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace eth::event
