/*
 * Pins down the blocking and closing rules of channels, subscriptions and feeds. Helper threads
 * make a send block, and the main thread then releases it by receiving or by unsubscribing.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "eth/event/feed.hpp"

namespace eth::event {
namespace {

TEST(Chan, BlocksWhenFullDrainsAfterClose) {
  Chan<int> c(2);
  EXPECT_TRUE(c.send(1));
  EXPECT_TRUE(c.send(2));
  EXPECT_FALSE(c.trySend(3));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    c.send(3);  // blocks until a receive makes room
    sent = true;
  });
  // Gives the thread time to reach its blocking send; the flag must still be false because both
  // slots are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  c.close();
  // After close a send fails at once, but the queued 2 and 3 are still handed out in order before
  // receivers get nothing.
  EXPECT_FALSE(c.send(4));
  EXPECT_EQ(c.recv(), 2);
  EXPECT_EQ(c.recv(), 3);
  EXPECT_EQ(c.recv(), std::nullopt);
}

TEST(Subscription, ErrorOnceThenClosedAndIdempotentUnsubscribe) {
  auto s = newSubscription([](std::stop_token) -> Result<void> { return fail("boom"); });
  auto e = s->err().recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "boom");
  // The error is delivered once, after which the channel is closed and drained.
  EXPECT_EQ(s->err().recv(), std::nullopt);
  s->unsubscribe();
  s->unsubscribe();

  std::atomic<bool> ended{false};
  auto q = newSubscription([&](std::stop_token st) -> Result<void> {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = true;
    return fail("ignored after unsubscribe");
  });
  q->unsubscribe();  // waits for the producer
  EXPECT_TRUE(ended);
  EXPECT_EQ(q->err().recv(), std::nullopt);
}

TEST(Feed, DeliversToEverySubscriberAndUnblocksOnUnsubscribe) {
  Feed<int> f;
  auto a = std::make_shared<Chan<int>>(10);
  auto b = std::make_shared<Chan<int>>(1);
  auto sa = f.subscribe(a);
  auto sb = f.subscribe(b);
  EXPECT_EQ(f.send(1), 2u);
  EXPECT_EQ(a->recv(), 1);
  EXPECT_EQ(b->recv(), 1);
  EXPECT_EQ(f.send(2), 2u);
  // b is full now: the next send blocks until b's subscription ends.
  std::thread t([&] { EXPECT_EQ(f.send(3), 1u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Ending b's subscription releases the blocked send, which then counts only a and returns 1.
  sb->unsubscribe();
  t.join();
  EXPECT_EQ(f.subscribers(), 1u);
  EXPECT_EQ(a->recv(), 2);
  EXPECT_EQ(a->recv(), 3);
  SubscriptionScope scope;
  // Closing the scope ends the subscriptions it tracks, so the feed is left with none.
  scope.track(sa);
  scope.close();
  EXPECT_EQ(f.subscribers(), 0u);
}

}  // namespace
}  // namespace eth::event
