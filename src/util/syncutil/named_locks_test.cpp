/*
 * Checks that holders of one key exclude each other while other keys stay free, that a key's entry
 * goes with its last user, and that threads run one after another get different numbers.
 */
#include "src/util/syncutil/named_locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/util/syncutil/task_id.hpp"

using vyn::util::syncutil::NamedLocks;
using vyn::util::syncutil::TaskID;

TEST(NamedLocks, SameKeySerialisesAndEntryGoesAfterLastUnlock) {
  NamedLocks<std::string> locks;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto u = locks.Lock("k");
        int now = ++inside;
        int m = maxInside.load();
        // A failed exchange reloads m, so a larger maximum stored by another thread is not
        // overwritten.
        while (now > m && !maxInside.compare_exchange_weak(m, now)) {
        }
        // The count drops while the key is still held; after Unlock the next holder could enter
        // first and read 2.
        --inside;
        u.Unlock();
      }
    });
  }
  // Destroying the jthreads joins them, so the 800 rounds are over before the checks.
  ts.clear();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_FALSE(locks.Has("k"));
  auto u = locks.Lock("k");  // a fresh lock after removal
  EXPECT_TRUE(locks.Has("k"));
  u.Unlock();
  u.Unlock();  // a second unlock does nothing
  EXPECT_FALSE(locks.Has("k"));
}

TEST(NamedLocks, OtherKeysDoNotWait) {
  NamedLocks<std::string> locks;
  auto a = locks.Lock("a");
  std::atomic<bool> gotB{false};
  std::jthread t([&] {
    auto b = locks.Lock("b");
    gotB = true;
  });
  // "a" is still held here, so this join would hang if "b" had to wait for it.
  t.join();
  EXPECT_TRUE(gotB.load());
  EXPECT_TRUE(locks.Has("a"));
  EXPECT_FALSE(locks.Has("b"));
}

TEST(TaskID, DistinctPerThreadAndNeverReused) {
  std::set<int64_t> ids{TaskID()};
  EXPECT_EQ(TaskID(), *ids.begin());
  for (int i = 0; i < 8; ++i) {
    int64_t id = 0;
    std::jthread([&] { id = TaskID(); }).join();  // threads one after another: platform ids get reused
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
}
