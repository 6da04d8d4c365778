/*
 * Runs a producer on its own thread and carries its final error to a channel. A scope collects
 * subscriptions and ends them together; once closed, it ends late arrivals at once.
 */
#include "eth/event/subscription.hpp"

namespace eth::event {

namespace {

class FuncSub : public Subscription {
 public:
  explicit FuncSub(std::function<Result<void>(std::stop_token)> producer) {
    task_ = std::jthread([this, producer = std::move(producer)](std::stop_token st) {
      auto r = producer(st);
      // An error returned after a stop request is dropped.
      if (!r && !st.stop_requested()) err_.trySend(r.error());
      err_.close();
    });
  }
  ~FuncSub() override { unsubscribe(); }
  void unsubscribe() override {
    std::call_once(once_, [&] {
      task_.request_stop();
      // A producer unsubscribing itself must not join its own thread, so it only requests the
      // stop.
      if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
      err_.close();
    });
  }
  Chan<Error>& err() override { return err_; }

 private:
  Chan<Error> err_{1};
  std::once_flag once_;
  std::jthread task_;
};

}  // namespace

std::shared_ptr<Subscription> newSubscription(std::function<Result<void>(std::stop_token)> producer) {
  return std::make_shared<FuncSub>(std::move(producer));
}

void SubscriptionScope::track(std::shared_ptr<Subscription> s) {
  std::unique_lock lk(mu_);
  if (closed_) {
    // Unlocked first, since unsubscribe() can block until a producer ends.
    lk.unlock();
    s->unsubscribe();
    return;
  }
  subs_.push_back(s);
}

void SubscriptionScope::close() {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Emptying the list makes a repeated close() harmless.
    subs.swap(subs_);
  }
  for (auto& s : subs) s->unsubscribe();
}

}  // namespace eth::event
