/*
 * Exercises event iteration and watching through a bound contract, with in-memory channels in
 * place of a node. The iterator cases queue logs up front and then end a subscription by hand. The
 * watch cases push logs into a feed, a producer forwards them to the sink it was given, and
 * decoded records come out of a second channel. The watch scopes share one backend, so the scope
 * that closes the feed has to run last.
 */
#include "eth/abi/bind/events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace eth::bind {
namespace {

// Polls until cond holds or a generous deadline passes.
bool eventually(const std::function<bool()>& cond) {
  // The deadline only costs time in a failing run, since a condition that holds returns at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Rec {
  uint256 V;
  Log Raw;
};

const char* kAbi = R"([{"anonymous":false,"inputs":[{"indexed":false,"name":"v","type":"uint256"}],"name":"E","type":"event"}])";

// A subscription whose end the test decides.
struct ManualSub : event::Subscription {
  // One buffered slot lets a test send the error before anything receives it.
  event::Chan<Error> e{1};
  void unsubscribe() override { e.close(); }
  event::Chan<Error>& err() override { return e; }
};

Log logOf(uint64_t v) {
  Log l;
  l.topics = {Hash()};
  // The word is big-endian: logOf(5) carries 31 zero bytes and then a 5.
  auto w = uint256(v).toBytes32();
  l.data.assign(w.begin(), w.end());
  return l;
}

// The decoder captures this, so a Fixture must outlive the iterators made from it.
struct Fixture {
  std::shared_ptr<BoundContract> c = std::make_shared<BoundContract>(Address(), *abi::parseJSON(kAbi), nullptr, nullptr, nullptr);
  EventIterator<Rec>::Decoder decode = [this](Rec& r, const Log& l) -> Result<void> {
    auto v = c->unpackLog("E", l);
    if (!v) return std::unexpected(v.error());
    r.V = (*v)[0].asUint();
    return {};
  };
  std::pair<EventIterator<Rec>, std::shared_ptr<ManualSub>> iterator(std::vector<Log> logs) {
    // All logs are sent before a reader exists, so a list must fit in the 16 slots.
    auto ch = std::make_shared<event::Chan<Log>>(16);
    for (auto& l : logs) ch->send(l);
    auto sub = std::make_shared<ManualSub>();
    return {EventIterator<Rec>(c, "E", LogStream{ch, sub}, decode), sub};
  }
};

TEST(Events, IteratorEndsCleanlyFailsAtOnceAndStopsOnBadLogs) {
  Fixture f;
  {
    auto [it, sub] = f.iterator({logOf(1), logOf(2), logOf(3)});
    sub->e.close();  // ended normally: the queued logs are still delivered
    std::vector<uint64_t> got;
    while (it.Next()) {
      got.push_back(it.Event.V.w[0]);
      // The decoder sets only V, so a matching Raw comes from the iterator itself.
      EXPECT_EQ(it.Event.Raw.data, logOf(got.back()).data);
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(it.Error());
  }
  {
    auto [it, sub] = f.iterator({logOf(1), logOf(2)});
    sub->e.send(Error("node went away"));  // failed: queued logs are dropped
    EXPECT_FALSE(it.Next());
    ASSERT_TRUE(it.Error());
    EXPECT_EQ(it.Error()->message, "node went away");
    EXPECT_FALSE(it.Next());
  }
  {
    Log bad = logOf(1);
    // One byte short of a 32-byte word, so the uint256 cannot be read.
    bad.data.resize(31);
    auto [it, sub] = f.iterator({logOf(1), bad, logOf(3)});
    EXPECT_TRUE(it.Next());
    EXPECT_FALSE(it.Next());
    ASSERT_TRUE(it.Error());
    EXPECT_EQ(it.Error()->message.rfind("abi:", 0), 0u);
    // A normal end would still deliver queued logs, but after a decoding error log 3 stays
    // undelivered.
    sub->e.close();
    EXPECT_FALSE(it.Next());  // stopped for good
  }
  {
    auto [it, sub] = f.iterator({});
    sub->e.close();
    EXPECT_FALSE(it.Next());
    EXPECT_FALSE(it.Error());
  }
}

// A backend whose log subscription is fed by the test.
struct WatchBackend : ContractFilterer {
  std::shared_ptr<event::Chan<Log>> feed = std::make_shared<event::Chan<Log>>(16);
  Result<std::vector<Log>> filterLogs(const FilterQuery&) override { return std::vector<Log>{}; }
  Result<std::shared_ptr<event::Subscription>> subscribeFilterLogs(const FilterQuery&, std::shared_ptr<event::Chan<Log>> sink) override {
    // The producer holds the feed itself rather than this, so it does not depend on the backend's
    // lifetime.
    auto feed_ = feed;
    return event::newSubscription([feed_, sink](std::stop_token st) -> Result<void> {
      while (!st.stop_requested()) {
        // The short wait lets the loop notice a stop request while no log arrives. An empty result
        // may be a timeout or a closed feed, which closed() tells apart.
        if (auto l = feed_->recvFor(std::chrono::milliseconds(5))) {
          // Passing the stop token lets a send that waits on a full sink give up; that counts as a
          // normal end.
          if (!sink->send(*l, st)) return {};
        } else if (feed_->closed()) {
          return fail("log subscription lost");
        }
      }
      return {};
    });
  }
};

TEST(Events, WatchDeliversBlocksOnFullSinkAndEndsOnBadLog) {
  auto be = std::make_shared<WatchBackend>();
  auto c = std::make_shared<BoundContract>(Address(), *abi::parseJSON(kAbi), nullptr, nullptr, be);
  auto decode = [c](Rec& r, const Log& l) -> Result<void> {
    auto v = c->unpackLog("E", l);
    if (!v) return std::unexpected(v.error());
    r.V = (*v)[0].asUint();
    return {};
  };
  {
    auto sink = std::make_shared<event::Chan<Rec>>(1);
    auto sub = watchEvents<Rec>(c, nullptr, "E", {}, sink, decode);
    ASSERT_TRUE(sub);
    be->feed->send(logOf(5));
    auto r = sink->recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->V, uint256(5));
    EXPECT_EQ(r->Raw.data, logOf(5).data);
    // The sink is not read now: the producer waits, drops nothing, and unsubscribing ends it without error.
    be->feed->send(logOf(6));
    be->feed->send(logOf(7));
    // Record 6 fills the single slot, so 7 has to wait until 6 is received.
    ASSERT_TRUE(eventually([&] { return sink->size() == 1; }));
    EXPECT_EQ(sink->recv()->V, uint256(6));
    (*sub)->unsubscribe();
    // An empty result means the error channel closed without carrying an error.
    EXPECT_EQ((*sub)->err().recv(), std::nullopt);
  }
  {
    auto sink = std::make_shared<event::Chan<Rec>>(4);
    auto sub = watchEvents<Rec>(c, nullptr, "E", {}, sink, decode);
    ASSERT_TRUE(sub);
    Log bad = logOf(1);
    bad.data.resize(3);
    be->feed->send(bad);
    auto e = (*sub)->err().recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.rfind("abi:", 0), 0u);
  }
  {
    auto sink = std::make_shared<event::Chan<Rec>>(4);
    auto sub = watchEvents<Rec>(c, nullptr, "E", {}, sink, decode);
    ASSERT_TRUE(sub);
    be->feed->close();  // the log subscription fails: the watch ends with its error
    auto e = (*sub)->err().recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "log subscription lost");
  }
}

}  // namespace
}  // namespace eth::bind
