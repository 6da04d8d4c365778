#include "src/server/vyn_db/used_call_db.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "src/server/vyn_db/testing.hpp"

namespace vyn::server::vyn_db {
namespace {

UsedCallDB::CallKey call(uint8_t b) {
  UsedCallDB::CallKey k;
  k.fill(b);
  return k;
}

using Records = std::vector<std::pair<uint8_t, int64_t>>;

Records load(UsedCallDB& db, int64_t dropBefore = std::numeric_limits<int64_t>::min()) {
  Records out;
  auto ok = db.Load(dropBefore, [&](const UsedCallDB::CallKey& c, int64_t stamp) { out.emplace_back(c[0], stamp); });
  EXPECT_TRUE(ok) << (ok ? "" : errors::message(ok.error()));
  return out;
}

size_t stored(const eth::db::KeyValueStore& db) {
  size_t n = 0;
  for (auto it = db.newIterator(bytesOf(usedCallPrefix)); it->next();) ++n;
  return n;
}

TEST(UsedCallDB, KeptAcrossReopenInStampOrderAndDroppedByTime) {
  testing::TempStore t;
  {
    UsedCallDB db(t.db, t.lg());
    ASSERT_TRUE(db.Put(call(1), 1'000, 0));
    ASSERT_TRUE(db.Put(call(2), 5'000, 0));
    ASSERT_TRUE(db.Put(call(3), -2'000, -10'000));  // sorts before the positive stamps
    ASSERT_TRUE(db.Put(call(4), 1'000, -10'000));    // two calls of one second
  }
  t.Reopen();
  UsedCallDB db(t.db, t.lg());
  EXPECT_EQ(load(db), (Records{{3, -2'000}, {1, 1'000}, {4, 1'000}, {2, 5'000}}));
  // A write drops what was stamped before its limit, and nothing else.
  ASSERT_TRUE(db.Put(call(5), 6'000, 1'001));
  EXPECT_EQ(load(db), (Records{{2, 5'000}, {5, 6'000}}));
  // Loading visits what is still good and drops the rest; a record of another length is dropped too.
  ASSERT_TRUE(t.db->put(bytesOf("SCUSshort"), {}));
  EXPECT_EQ(load(db, 5'001), (Records{{5, 6'000}}));
  EXPECT_EQ(stored(*t.db), 1u);
  EXPECT_FALSE(*t.db->has(bytesOf("SCUSshort")));

  db.Close();
  EXPECT_EQ(errors::message(db.Put(call(6), 7'000, 0).error()), "database closed");
  EXPECT_FALSE(db.Load(0, [](const UsedCallDB::CallKey&, int64_t) {}));
}

// A write drops at most kDropPerWrite expired records; the ones left go with the next writes.
TEST(UsedCallDB, ExpiredRecordsGoInBoundedSteps) {
  testing::TempStore t;
  UsedCallDB db(t.db, t.lg());
  const size_t n = UsedCallDB::kDropPerWrite + 10;
  eth::db::Batch b;
  for (size_t i = 0; i < n; ++i) {
    UsedCallDB::CallKey k{};
    k[0] = uint8_t(i);
    k[1] = uint8_t(i >> 8);
    b.put(UsedCallDB::makeKey(k, int64_t(i)), {});
  }
  ASSERT_TRUE(t.db->write(b));
  ASSERT_TRUE(db.Put(call(0xaa), 1'000'000, int64_t(n)));
  EXPECT_EQ(stored(*t.db), 11u);
  ASSERT_TRUE(db.Put(call(0xbb), 1'000'000, int64_t(n)));
  EXPECT_EQ(stored(*t.db), 2u);
}

}  // namespace
}  // namespace vyn::server::vyn_db
