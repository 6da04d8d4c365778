/*
 * Exercises Cache and ExpiringCache: eviction order, the metrics counters, the three construction
 * modes, ageing and tracing. Several concurrency tests hold a constructor open with a latch,
 * barrier or flag, so that the interleaving under test is forced rather than left to luck. Tests
 * that check ageing swap the global clock for FakeClock and move it by hand. A recurring check is
 * that added minus removed equals the number of entries, which ties the counters to the list in
 * each mode.
 */
#include "src/util/lru/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <optional>
#include <thread>

#include "src/util/lru/expiring.hpp"

using namespace vyn;
using namespace vyn::util::lru;
using StrCache = Cache<std::string, std::string>;

namespace {

// Has no time limit, so use it where the condition is certain to come true; otherwise the test
// hangs instead of failing.
void waitFor(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

errors::Result<std::string> ok(std::string v) { return v; }

// Replacing a value counts as one added and one removed, so the difference holds across updates
// too. Metrics and Len lock separately, so call this when no other thread is using the cache.
void expectBalanced(const StrCache& c) {
  auto m = c.Metrics();
  EXPECT_EQ(m.Added - m.Removed, c.Len());
}

}  // namespace

TEST(Cache, SizeBoundEvictsLeastRecentlyUsed) {
  std::vector<std::string> evicted;
  // The handler runs while the cache holds its write lock, so it may record the entry but must not
  // call the cache.
  auto c = StrCache::NewWithEvict(2, [&](const std::string& k, const std::string& v) { evicted.push_back(k + "=" + v); });
  EXPECT_FALSE(c.Add("a", "1"));
  expectBalanced(c);
  EXPECT_FALSE(c.Add("b", "2"));
  expectBalanced(c);
  EXPECT_TRUE(c.Add("c", "3"));
  expectBalanced(c);
  EXPECT_EQ(evicted, std::vector<std::string>{"a=1"});
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(c.Get("b"), "2");  // b becomes most recently used
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(c.Peek("c"), "3");  // no order change
  EXPECT_TRUE(c.Contains("c"));
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"c", "b"}));
  // A replaced value goes to the metrics but not to the handler, which is why b=2 is missing from
  // the evicted list below.
  EXPECT_EQ(c.Update("b", "22"), (std::pair<bool, bool>{false, false}));
  expectBalanced(c);
  EXPECT_EQ(c.ContainsOrAdd("b", "x"), (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(c.Get("b"), "22");
  EXPECT_EQ(c.ContainsOrAdd("d", "4"), (std::pair<bool, bool>{false, true}));  // drops c
  expectBalanced(c);
  // The order here is b, d, so b=22 leaves first and the explicit removal of d follows.
  c.RemoveOldest();
  c.Remove("d");
  c.Remove("missing");
  expectBalanced(c);
  EXPECT_EQ(c.Len(), 0);
  c.Add("x", "1");
  c.Add("y", "2");
  c.Purge();
  expectBalanced(c);
  EXPECT_EQ(evicted, (std::vector<std::string>{"a=1", "c=3", "b=22", "d=4", "x=1", "y=2"}));
  auto m = c.Metrics();
  // Just the two Get calls count; Peek, Contains and ContainsOrAdd leave hits and misses alone.
  EXPECT_EQ(m.Hits, 2);
  EXPECT_EQ(m.Misses, 0);
}

TEST(Cache, AbsentCacheCachesNothing) {
  auto c = StrCache::NewWithEvict(0, nullptr);
  EXPECT_TRUE(c.IsNil());
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = c.GetOrCreate("k", [&] {
      ++runs;
      return ok("v");
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, "v");
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(c.Len(), 0);
  EXPECT_TRUE(c.Keys().empty());
  EXPECT_EQ(c.Metrics().MarshalJSON(), R"({"added":0,"config":{"max_items":0},"errors":0,"hits":0,"misses":0,"removed":0})");
  EXPECT_EQ(c.Update("k", "v"), (std::pair<bool, bool>{true, false}));
  EXPECT_FALSE(c.Add("k", "v"));
  EXPECT_EQ(c.ContainsOrAdd("k", "v"), (std::pair<bool, bool>{false, false}));
  EXPECT_FALSE(c.Get("k").has_value());
  EXPECT_TRUE(c.WithName("n").WithMode("bogus").IsNil());
}

TEST(Cache, GetOrCreateInEveryModeTable) {
  for (const auto& mode : {Modes.Blocking, Modes.Concurrent, Modes.Decoupled}) {
    int evictions = 0;
    auto c = StrCache::NewWithEvict(10, [&](const std::string&, const std::string&) { ++evictions; }).WithMode(mode);
    int runs = 0;
    auto make = [&](std::string v) {
      return [&runs, v] {
        ++runs;
        return ok(v);
      };
    };
    EXPECT_EQ(c.GetOrCreate("k", make("v1"))->value, "v1") << mode;
    EXPECT_EQ(c.GetOrCreate("k", make("v2"))->value, "v1") << mode;
    EXPECT_EQ(runs, 1) << mode;
    // A predicate that answers true drops the cached value and builds a new one.
    auto r = c.GetOrCreate("k", make("v3"), [](const std::string& v) { return v == "v1"; });
    EXPECT_EQ(r->value, "v3") << mode;
    EXPECT_EQ(evictions, 1) << mode;
    EXPECT_EQ(c.Peek("k"), "v3") << mode;
    // A failed construction is returned, counted and not cached.
    auto boom = errors::E("load", errors::K::IO);
    auto failed = c.GetOrCreate("e", [&]() -> errors::Result<std::string> { return std::unexpected(errors::Err(boom)); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), errors::Err(boom));
    EXPECT_EQ(c.GetOrCreate("e", make("ok"))->value, "ok") << mode;
    auto m = c.Metrics();
    EXPECT_EQ(m.Hits, 1) << mode;
    // The builds of v1 and v3, the failed one and its retry. Decoupled mode looks up twice on a
    // miss, and UnMiss takes the second one back so that it counts like the other modes.
    EXPECT_EQ(m.Misses, 4) << mode;
    EXPECT_EQ(m.Errors, 1) << mode;
    EXPECT_EQ(m.Added, 3) << mode;
    EXPECT_EQ(m.Removed, 1) << mode;
    expectBalanced(c);
  }
}

TEST(Cache, InvalidModeFailsWithoutConstructing) {
  auto c = StrCache::New(4).WithMode("eager");
  bool ran = false;
  auto r = c.GetOrCreate("k", [&] {
    ran = true;
    return ok("v");
  });
  ASSERT_FALSE(r.has_value());
  auto e = errors::asError(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Op(), "cache.GetValidOrCreate");
  EXPECT_EQ(e->Kind(), errors::K::Invalid);
  EXPECT_EQ(e->Field("reason").text(), "invalid construction mode");
  EXPECT_EQ(e->Field("mode").text(), "eager");
  EXPECT_FALSE(ran);
  auto m = c.Metrics();
  // The mode is compared before a lookup is made, so a bad one leaves the counters untouched.
  EXPECT_EQ(m.Hits + m.Misses + m.Added + m.Errors, 0);
}

TEST(Cache, MetricsJSON) {
  auto c = StrCache::New(100);
  EXPECT_EQ(c.Metrics().MarshalJSON(),
            R"({"added":0,"config":{"max_items":100,"mode":"blocking"},"errors":0,"hits":0,"misses":0,"removed":0})");
  EXPECT_EQ(c.CollectMetrics().MarshalGeneric()["config"]["max_items"], 100);
  auto e = ExpiringCache<std::string, int>::NewExpiringCache(5, std::chrono::minutes(10)).WithMode(Modes.Decoupled);
  (void)e.Add("a", 1);
  EXPECT_EQ(e.Metrics().String(),
            R"({"added":1,"config":{"max_items":5,"mode":"decoupled"},"errors":0,"hits":0,"max_age":"10m","misses":0,"removed":0})");
}

TEST(Cache, DecoupledBuildsOnceWhileOtherKeysProceed) {
  auto c = StrCache::New(10).WithMode(Modes.Decoupled);
  std::atomic<int> runs{0};
  std::latch started(1);
  std::atomic<bool> release{false};
  std::string second;
  std::jthread first([&] {
    auto r = c.GetOrCreate("k", [&] {
      ++runs;
      started.count_down();
      waitFor([&] { return release.load(); });
      return ok("first");
    });
    EXPECT_EQ(r->value, "first");
  });
  // By now the first caller has done both of its lookups, so the second miss awaited below can
  // come from the waiter alone.
  started.wait();
  std::jthread waiter([&] { second = c.GetOrCreate("k", [&] {
                                        ++runs;
                                        return ok("second");
                                      })->value; });
  waitFor([&] { return c.Metrics().Misses == 2; });  // the waiter missed and now waits for the key
  // Other keys and reads are not held up by the running constructor.
  EXPECT_EQ(c.GetOrCreate("other", [] { return ok("o"); })->value, "o");
  EXPECT_EQ(c.Get("other"), "o");
  // Released after the other key was served, which shows that the running constructor held up just
  // its own key.
  release = true;
  first.join();
  waiter.join();
  EXPECT_EQ(second, "first");
  EXPECT_EQ(runs.load(), 1);
  auto m = c.Metrics();
  // "k": two calls, one miss and one hit; "other": one miss (GetOrCreate) and one hit (Get).
  EXPECT_EQ(m.Hits, 2);
  // The waiter's early miss is taken back when its second lookup, made under the key's lock, finds
  // the stored value.
  EXPECT_EQ(m.Misses, 2);
}

TEST(Cache, ConcurrentModeBuildsInEveryMissingCaller) {
  auto c = StrCache::New(10).WithMode(Modes.Concurrent);
  // Neither constructor can return until both are running; if one caller were made to wait for the
  // other, the test would hang here.
  std::barrier both(2);
  std::atomic<int> runs{0};
  std::string got[2];
  {
    std::jthread t0([&] {
      got[0] = c.GetOrCreate("k", [&] {
                  ++runs;
                  both.arrive_and_wait();
                  return ok("a");
                })->value;
    });
    std::jthread t1([&] {
      got[1] = c.GetOrCreate("k", [&] {
                  ++runs;
                  both.arrive_and_wait();
                  return ok("b");
                })->value;
    });
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_NE(got[0], got[1]);  // each caller gets its own value
  auto m = c.Metrics();
  EXPECT_EQ(m.Added, 2);
  // The later Update replaces the earlier value, which counts as a removal though the key stays.
  EXPECT_EQ(m.Removed, 1);
  EXPECT_EQ(m.Misses, 2);
  EXPECT_EQ(c.Len(), 1);
}

TEST(Cache, BlockingModeHoldsEveryoneDuringConstruction) {
  auto c = StrCache::New(10);
  std::latch started(1);
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  std::jthread first([&] {
    (void)c.GetOrCreate("k", [&] {
      ++runs;
      started.count_down();
      waitFor([&] { return release.load(); });
      return ok("v");
    });
  });
  started.wait();
  std::atomic<bool> readDone{false};
  std::jthread reader([&] {
    EXPECT_FALSE(c.Contains("zz"));  // a read waits for the constructor
    readDone = true;
  });
  // Time for an unblocked reader to finish. A reader that starts late also leaves the flag false,
  // so slowness cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(readDone.load());
  release = true;
  first.join();
  reader.join();
  EXPECT_EQ(c.GetOrCreate("k", [&] {
               ++runs;
               return ok("again");
             })->value,
            "v");
  EXPECT_EQ(runs.load(), 1);
}

TEST(Cache, StressEveryModeKeepsCountsBalanced) {
  for (const auto& mode : {Modes.Blocking, Modes.Concurrent, Modes.Decoupled}) {
    auto c = StrCache::New(8).WithMode(mode);
    std::atomic<int> errorsMade{0};
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
          for (int i = 0; i < 300; ++i) {
            // Twelve keys for eight places keep evictions going. Since 7 and 12 share no factor,
            // each thread walks through all twelve, shifted by t: thread 0 takes k0, k7, k2, k9.
            std::string k = "k" + std::to_string((i * 7 + t) % 12);
            auto r = c.GetOrCreate(k, [&]() -> errors::Result<std::string> {
              if (i % 50 == 0) {
                // Counted here because a cached key skips the constructor even when i is a
                // multiple of 50.
                ++errorsMade;
                return std::unexpected(errors::Str("no"));
              }
              return k;
            });
            if (r) EXPECT_EQ(r->value, k);
            if (i % 40 == 0) c.Remove(k);
            (void)c.Keys();
            (void)c.Peek(k);
          }
        });
      }
    }
    auto m = c.Metrics();
    EXPECT_EQ(m.Added - m.Removed, c.Len()) << mode;
    // Holds because a GetOrCreate call nets exactly one hit or miss, and Keys and Peek count
    // neither.
    EXPECT_EQ(m.Hits + m.Misses, 4 * 300) << mode;
    EXPECT_EQ(m.Errors, errorsMade.load()) << mode;
  }
}

namespace {
// Not reset between tests, so time runs on from one to the next; the tests depend on differences
// alone.
std::atomic<int64_t> nowMs{1767323045000};
utc::UTC fakeNow() { return utc::UTC::UnixMilli(nowMs.load()); }

// Replaces the shared clock function for its lifetime. The old function is saved before the
// constructor body stores the new one, and the destructor restores it even when a failed ASSERT
// leaves the test early.
struct FakeClock {
  utc::NowFn saved = utc::nowFn.load();
  FakeClock() { utc::nowFn.store(&fakeNow); }
  ~FakeClock() { utc::nowFn.store(saved); }
  void advance(std::chrono::milliseconds d) { nowMs += d.count(); }
};
}  // namespace

TEST(ExpiringCache, AgeAndReset) {
  using namespace std::chrono_literals;
  for (bool reset : {false, true}) {
    FakeClock clock;
    std::vector<std::string> evicted;
    auto c = ExpiringCache<std::string, int>::NewExpiringCache(10, 10min)
                 .WithResetAgeOnAccess(reset)
                 .WithEvictHandler([&](const std::string& k, const auto& e) { evicted.push_back(k + "=" + std::to_string(e->Value())); });
    int runs = 0;
    auto make = [&](int v) {
      return [&runs, v]() -> errors::Result<int> {
        ++runs;
        return v;
      };
    };
    EXPECT_EQ(c.GetOrCreate("a", make(1))->value, 1);
    clock.advance(6min);
    EXPECT_EQ(c.Get("a"), 1);  // 6 minutes old; with reset its age restarts here
    clock.advance(4min);        // 10 minutes after creation, 4 after the access
    // Without reset the entry is exactly 10 minutes old and expired; with reset it is 4 minutes
    // old, and this lookup restarts its age again.
    EXPECT_EQ(c.Get("a").has_value(), reset) << reset;
    clock.advance(10min);
    EXPECT_FALSE(c.Get("a").has_value());  // exactly the maximum age: expired
    EXPECT_EQ(c.GetOrCreate("a", make(2))->value, 2);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(evicted, std::vector<std::string>{"a=1"});
  }
}

TEST(ExpiringCache, UpdateSweepAndEntries) {
  using namespace std::chrono_literals;
  FakeClock clock;
  auto c = ExpiringCache<std::string, int>::NewExpiringCache(10, 10min);
  c.Add("old", 1);
  clock.advance(5min);
  c.Add("young", 2);
  (void)c.Get("old");  // old is now the most recently used
  clock.advance(6min);  // old is 11 minutes, young 6 minutes old
  // The sweep starts at the least recently used entry (young, not expired) and stops there.
  EXPECT_EQ(c.Len(), 2);
  EXPECT_FALSE(c.Get("old").has_value());  // a lookup meets it
  EXPECT_EQ(c.Len(), 1);

  // The update restarts the age: young was 6 minutes old and would be 15 after the next advance,
  // yet it is still listed.
  EXPECT_EQ(c.Update("young", 3), (std::pair<bool, bool>{false, false}));
  clock.advance(9min);  // 9 minutes after the update
  auto es = c.Entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Value(), 3);
  clock.advance(1min);
  c.EvictExpired();
  EXPECT_EQ(c.Len(), 0);

  c.Add("x", 1);
  c.Add("y", 2);
  (void)c.Get("x");
  auto order = c.Entries();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].Value(), 2);  // least recently used first, order unchanged by Entries
  EXPECT_EQ(c.Entries()[0].Value(), 2);
  auto m = c.Metrics();
  EXPECT_EQ(m.Added - m.Removed, c.Len());
}

namespace {
// A value whose first copy after arming is held open until released, and that notes any assignment to the
// object being copied meanwhile: a writer changing a value that a reader is still copying.
struct Probe {
  // Shared by all copies of a Probe, so the test can steer and observe the copy made inside the
  // cache.
  struct Shared {
    std::atomic<bool> armed{false}, copying{false}, release{false}, overwritten{false};
    std::atomic<const Probe*> source{nullptr};
  };
  std::shared_ptr<Shared> sh;
  int v = 0;

  Probe(std::shared_ptr<Shared> s, int value) : sh(std::move(s)), v(value) {}
  Probe(Probe&&) = default;
  Probe(const Probe& o) : sh(o.sh), v(o.v) {
    // exchange makes the trigger fire once per arming, so later copies pass straight through.
    if (!sh || !sh->armed.exchange(false)) return;
    // Set before copying, so that a writer let in by that flag already finds the source to compare
    // with.
    sh->source = &o;
    sh->copying = true;
    waitUntil([&] { return sh->release.load(); });
    v = o.v;  // the copy ends after the writer had its chance
    sh->source = nullptr;
  }
  Probe& operator=(Probe&& o) {
    // Checked before sh is overwritten, while this object still points at the shared flags.
    if (sh && sh->source.load() == this) sh->overwritten = true;
    sh = std::move(o.sh);
    v = o.v;
    return *this;
  }
  // Goes through the value constructor, not the copy constructor, so an assignment cannot set off
  // the held copy.
  Probe& operator=(const Probe& o) { return *this = Probe(o.sh, o.v); }

  // Gives up silently after 10 seconds, so a caller that depends on the condition must check it
  // again. The limit matters if Get copied under the cache's lock: Update would then block, and
  // release would not be set while the reader waits.
  static void waitUntil(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
};
}  // namespace

TEST(ExpiringCache, UpdateLeavesAValueBeingReadAlone) {
  auto sh = std::make_shared<Probe::Shared>();
  auto c = ExpiringCache<std::string, Probe>::NewExpiringCache(10, std::chrono::minutes(10));
  c.Add("k", Probe(sh, 1));
  // Armed after Add, so copies made while storing do not use up the trigger.
  sh->armed = true;
  std::optional<Probe> got;
  std::thread reader([&] { got = c.Get("k"); });  // copies the value outside the cache's lock
  Probe::waitUntil([&] { return sh->copying.load(); });
  ASSERT_TRUE(sh->copying);
  c.Update("k", Probe(sh, 2));
  sh->release = true;
  reader.join();
  EXPECT_FALSE(sh->overwritten) << "Update wrote into the value a reader was copying";
  ASSERT_TRUE(got);
  EXPECT_EQ(got->v, 1);
  EXPECT_EQ(c.Get("k")->v, 2);

  // Many readers and writers on one key: every value read is one that was written, whole.
  auto s = ExpiringCache<std::string, std::string>::NewExpiringCache(4, std::chrono::minutes(10));
  s.Add("k", std::string(64, 'a'));
  std::atomic<bool> torn{false};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          if (t % 2 == 0) {
            // One letter repeated 64 to 70 times, so a mix of two writes shows up as a second
            // letter or a short text.
            s.Update("k", std::string(64 + i % 7, char('a' + i % 26)));
          } else if (auto v = s.Get("k")) {
            if (v->size() < 64 || v->find_first_not_of(v->front()) != std::string::npos) torn = true;
          }
        }
      });
    }
  }
  EXPECT_FALSE(torn);
}

TEST(ExpiringCache, DisabledRunsConstructorEveryTime) {
  auto c = ExpiringCache<std::string, int>::NewExpiringCache(0, std::chrono::minutes(1));
  EXPECT_TRUE(c.IsDisabled());
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    // Returning the run count makes a cached value visible: the second call would give 1 instead
    // of 2.
    EXPECT_EQ(c.GetOrCreate("k", [&]() -> errors::Result<int> { return ++runs; })->value, i + 1);
  }
  EXPECT_EQ(c.Len(), 0);
  EXPECT_TRUE(c.Entries().empty());
  auto noAge = ExpiringCache<std::string, int>::NewExpiringCache(5, std::chrono::nanoseconds(0));
  EXPECT_TRUE(noAge.IsDisabled());
}

TEST(Cache, TracedGetOrCreateRecordsSpans) {
  std::jthread([] {
    auto& cur = util::ctxutil::Current();
    auto flag = cur.Push(util::traceutil::WithTracing(util::ctxutil::Context::Background(), true));
    auto tracer = std::make_shared<util::ctxutil::MemoryTracer>();
    auto root = cur.InitTracing(tracer, "root");
    auto c = StrCache::New(4).WithName("names");
    (void)c.GetOrCreate("k1", [] { return ok("v"); });
    root->End();
    flag();
    auto recs = tracer->Records();
    // The root, the call and the constructor, which the span option in GetOrCreate wraps in a
    // child span.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].name, "lru.Cache.GetOrCreate");
    EXPECT_EQ(recs[1].parent, "root");
    ASSERT_EQ(recs[1].attributes.size(), 2u);
    EXPECT_EQ(recs[1].attributes[0].first, "cache");
    EXPECT_EQ(recs[1].attributes[0].second.text(), "names");
    EXPECT_EQ(recs[1].attributes[1].second.text(), "k1");
    EXPECT_EQ(recs[2].name, "constructor");
    EXPECT_EQ(recs[2].parent, "lru.Cache.GetOrCreate");
    EXPECT_TRUE(recs[1].ended && recs[2].ended);
  }).join();
}
