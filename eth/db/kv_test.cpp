/*
 * Runs one set of expectations against both key-value stores, so that they stay interchangeable
 * behind KeyValueStore. The fixture's bool parameter picks the store, and the shared test walks
 * through single writes, a batch, prefix iteration and in-place reads, each step building on the
 * keys left by the one before. A separate test covers what only LevelDB has: data surviving a
 * reopen, and read-only mode.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "eth/db/kv.hpp"

namespace eth::db {
namespace {

Bytes B(std::string_view s) { return toBytes(s); }

class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // The process id keeps test processes running at the same time apart; the removal below
      // clears what an earlier run with the same id may have left.
      dir_ = std::filesystem::temp_directory_path() / ("vyn-kv-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir_);
      auto r = LevelDB::open(dir_.string());
      ASSERT_TRUE(r) << r.error().message;
      store_ = std::move(*r);
    } else {
      store_ = std::make_unique<MemoryDB>();
    }
  }
  void TearDown() override {
    // The store goes first, since LevelDB keeps files in the folder open until it is destroyed.
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> keys(std::string_view prefix, std::string_view start = {}) {
    std::vector<std::string> out;
    auto it = store_->newIterator(asBytes(prefix), asBytes(start));
    while (it->next()) out.emplace_back(asString(it->key()));
    return out;
  }
  std::filesystem::path dir_;
  std::unique_ptr<KeyValueStore> store_;
};

TEST_P(StoreTest, PutGetDeleteBatchAndPrefixIteration) {
  auto& s = *store_;
  EXPECT_FALSE(s.get(B("a"))->has_value());
  ASSERT_TRUE(s.put(B("a"), B("1")));
  ASSERT_TRUE(s.put(B("empty"), B("")));
  EXPECT_EQ(**s.get(B("a")), B("1"));
  EXPECT_TRUE(*s.has(B("empty")));
  EXPECT_TRUE((*s.get(B("empty")))->empty());  // present with an empty value differs from absent
  ASSERT_TRUE(s.del(B("a")));
  EXPECT_FALSE(*s.has(B("a")));

  Batch b;
  // Inserted out of order, so the sorted lists expected below come from the store and not from the
  // insertion order.
  for (auto k : {"p1", "p3", "p2", "q1", "o9"}) b.put(B(k), B(std::string("v") + k));
  b.del(B("empty"));
  b.put(B("p4"), B("x"));
  b.del(B("p4"));  // later operations win
  ASSERT_TRUE(s.write(b));
  EXPECT_FALSE(*s.has(B("empty")));
  EXPECT_FALSE(*s.has(B("p4")));
  EXPECT_EQ(**s.get(B("p2")), B("vp2"));

  EXPECT_EQ(keys("p"), (std::vector<std::string>{"p1", "p2", "p3"}));
  // start is appended to the prefix: iteration begins at "p2" and still ends where "p" stops
  // matching.
  EXPECT_EQ(keys("p", "2"), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(keys(""), (std::vector<std::string>{"o9", "p1", "p2", "p3", "q1"}));
  EXPECT_TRUE(keys("z").empty());

  // A value handed over where it lies: only the key itself, never the next one or a deleted one.
  ASSERT_TRUE(s.put(B("e"), B("")));
  auto readOf = [&](std::string_view k) {
    std::optional<std::string> v;
    auto r = s.read(B(k), [&](BytesView x) { v = std::string(asString(x)); });
    EXPECT_TRUE(r) << k;
    // The callback must have run exactly when read reports the key as present.
    EXPECT_EQ(r && *r, v.has_value()) << k;
    return v;
  };
  EXPECT_EQ(readOf("p2"), "vp2");
  EXPECT_EQ(readOf("e"), "");
  // A seek for "p" lands on "p1", so this fails if read does not compare the whole key.
  EXPECT_EQ(readOf("p"), std::nullopt);  // "p1" follows it
  EXPECT_EQ(readOf("p4"), std::nullopt);
  EXPECT_EQ(readOf("empty"), std::nullopt);
  EXPECT_EQ(readOf("zz"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LevelDB" : "Memory"; });

TEST(LevelDB, ReopensWithDataAndRefusesWritesReadOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-kv-ro-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // The inner scope closes this handle before the second open, because LevelDB locks its folder
    // against being opened twice.
    auto db = LevelDB::open(dir.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->put(B("k"), B("v")));
    ASSERT_TRUE((*db)->put(B("large"), Bytes(3 << 20, 7)));
  }
  {
    auto db = LevelDB::open(dir.string(), {.readOnly = true});
    ASSERT_TRUE(db);
    EXPECT_EQ(**(*db)->get(B("k")), B("v"));
    Bytes large;
    // The view ends with the callback, so the 3 MiB value is copied out for the comparison.
    ASSERT_TRUE(*(*db)->read(B("large"), [&](BytesView v) { large.assign(v.begin(), v.end()); }));
    EXPECT_EQ(large, Bytes(3 << 20, 7));
    auto r = (*db)->put(B("k"), B("w"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "leveldb: read-only");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace eth::db
