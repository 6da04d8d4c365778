#pragma once
// Subscriptions: a producer running on a task of its own until it returns or is asked to quit; its error is
// reported once on err(), which is then closed. unsubscribe() is idempotent and waits for the producer.
#include <functional>
#include <memory>
#include <thread>

#include "eth/common/error.hpp"
#include "eth/event/chan.hpp"

namespace eth::event {

class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void unsubscribe() = 0;
  // Yields the producer's error once (nothing when it ended without one or was unsubscribed), then closes.
  virtual Chan<Error>& err() = 0;
};

// Runs producer(stop token) on a new task. When it returns an error, that error is sent on err(); in every case
// err() is closed when the producer has ended.
std::shared_ptr<Subscription> newSubscription(std::function<Result<void>(std::stop_token)> producer);

// Several subscriptions held and ended together (e.g. by an owner's close).
class SubscriptionScope {
 public:
  void track(std::shared_ptr<Subscription> s);
  void close();  // unsubscribes every tracked subscription
  ~SubscriptionScope() { close(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace eth::event
