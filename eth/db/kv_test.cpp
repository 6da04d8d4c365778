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
  for (auto k : {"p1", "p3", "p2", "q1", "o9"}) b.put(B(k), B(std::string("v") + k));
  b.del(B("empty"));
  b.put(B("p4"), B("x"));
  b.del(B("p4"));  // later operations win
  ASSERT_TRUE(s.write(b));
  EXPECT_FALSE(*s.has(B("empty")));
  EXPECT_FALSE(*s.has(B("p4")));
  EXPECT_EQ(**s.get(B("p2")), B("vp2"));

  EXPECT_EQ(keys("p"), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(keys("p", "2"), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(keys(""), (std::vector<std::string>{"o9", "p1", "p2", "p3", "q1"}));
  EXPECT_TRUE(keys("z").empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LevelDB" : "Memory"; });

TEST(LevelDB, ReopensWithDataAndRefusesWritesReadOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-kv-ro-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto db = LevelDB::open(dir.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->put(B("k"), B("v")));
  }
  {
    auto db = LevelDB::open(dir.string(), {.readOnly = true});
    ASSERT_TRUE(db);
    EXPECT_EQ(**(*db)->get(B("k")), B("v"));
    auto r = (*db)->put(B("k"), B("w"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "leveldb: read-only");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace eth::db
