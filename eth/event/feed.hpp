#pragma once
// One-to-many delivery of events: each subscriber gets every value sent after it subscribed, through a
// channel of its own. send() blocks while a subscriber's channel is full, so nothing is dropped; a
// subscriber that should never hold up the sender uses a large enough channel or trySend semantics of its own.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "eth/event/chan.hpp"
#include "eth/event/subscription.hpp"

namespace eth::event {

template <class T>
class Feed {
 public:
  // Values go to ch until the subscription is ended.
  std::shared_ptr<Subscription> subscribe(std::shared_ptr<Chan<T>> ch) {
    auto entry = std::make_shared<Entry>();
    entry->ch = std::move(ch);
    {
      std::lock_guard lk(mu_);
      subs_.push_back(entry);
    }
    return std::make_shared<FeedSub>(this, entry, alive_);
  }
  // Delivers v to every subscriber; returns how many got it.
  size_t send(const T& v) {
    std::vector<std::shared_ptr<Entry>> subs;
    {
      std::lock_guard lk(mu_);
      subs = subs_;
    }
    size_t n = 0;
    for (auto& e : subs)
      if (!e->stop.stop_requested() && e->ch->send(v, e->stop.get_token())) ++n;
    return n;
  }
  size_t subscribers() const {
    std::lock_guard lk(mu_);
    return subs_.size();
  }
  ~Feed() {
    std::lock_guard lk(mu_);
    *alive_ = false;
    for (auto& e : subs_) e->stop.request_stop();
  }

 private:
  struct Entry {
    std::shared_ptr<Chan<T>> ch;
    std::stop_source stop;
  };
  void remove(const std::shared_ptr<Entry>& e) {
    std::lock_guard lk(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), e), subs_.end());
  }
  class FeedSub : public Subscription {
   public:
    FeedSub(Feed* f, std::shared_ptr<Entry> e, std::shared_ptr<bool> alive) : f_(f), e_(std::move(e)), alive_(std::move(alive)) {}
    void unsubscribe() override {
      std::call_once(once_, [&] {
        e_->stop.request_stop();  // releases a send blocked on this subscriber
        if (*alive_) f_->remove(e_);
        err_.close();
      });
    }
    Chan<Error>& err() override { return err_; }
    ~FeedSub() override { unsubscribe(); }

   private:
    Feed* f_;
    std::shared_ptr<Entry> e_;
    std::shared_ptr<bool> alive_;
    std::once_flag once_;
    Chan<Error> err_;
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace eth::event
