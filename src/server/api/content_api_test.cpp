/*
 * Checks the content queries at two levels: pages and library lists against a temporary index
 * store filled by a fixture, and version queries against a simulated chain. The fixture's page
 * helper takes each result through its JSON text, so the tests also see which fields are left out
 * and whether a list is null or empty. Steps within a test build on each other: the paging test
 * adds an object midway, and its later totals count it.
 */
#include "src/server/api/content_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/contracts/build/Editable.hpp"
#include "src/server/vyn_db/testing.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::api {
namespace {

namespace id = format::id;
using nlohmann::json;

// Bytes 18 and 19 carry n in big-endian order, so n = 9 ends the id in 00 09. The default n = 0
// overwrites the fill there too, which makes idOf(id::Q, 0xc0) the same id as the first object
// SetUp stores.
id::ID idOf(id::Code c, uint8_t fill, uint16_t n = 0) {
  eth::Bytes b(20, fill);
  b[18] = uint8_t(n >> 8);
  b[19] = uint8_t(n);
  return id::NewID(c, b);
}

class ContentPagesTest : public ::testing::Test {
 protected:
  // Only lib gets content, objects 0 to 2; the totals of 3, and of 4 after one more put, rest on
  // this.
  void SetUp() override {
    ASSERT_TRUE(idx.PutLibrary(space, lib, false));
    ASSERT_TRUE(idx.PutLibrary(space, emptyLib, false));
    for (uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(idx.PutContent(lib, idOf(id::Q, 0xc0, i), block, false));
  }
  // An error fails the test here and yields a null json, in which later lookups find nothing.
  json page(const id::ID& l, uint64_t off, uint64_t max, bool latest, const std::string& etag,
            std::function<errors::Result<bool>()> access = nullptr) {
    auto r = ContentObjectsIfModified(idx, space.String(), l.String(), access, off, max, latest, etag);
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a result that holds a value.
    EXPECT_TRUE(r) << errors::message(r.error());
    return r ? json::parse(r->ToJson()) : json();
  }

  vyn_db::testing::TempStore t;
  // Built from t, so it must stay declared after it: members are destroyed in reverse order, and
  // the index goes before its store.
  vyn_db::IndexDB idx{t.db, t.lg()};
  const id::ID space = idOf(id::QSpace, 0x51);
  const id::ID lib = idOf(id::QLib, 0x1b);
  // Comes after lib both by its bytes (0x1c after 0x1b) and by insertion, the order
  // LibrariesOfASpace expects.
  const id::ID emptyLib = idOf(id::QLib, 0x1c);
  const eth::Hash block = eth::HexToHash("0xabcd");
};

TEST_F(ContentPagesTest, EtagAndNotModifiedRules) {
  // A library without content and without an etag matches the empty etag.
  auto none = page(emptyLib, 0, 10, false, "");
  EXPECT_EQ(none["NotModified"], true);
  EXPECT_TRUE(none["CobjIdStrs"].is_null());

  auto first = page(lib, 0, 10, false, "");
  ASSERT_EQ(first["CobjIdStrs"].size(), 3u);
  EXPECT_EQ(first["TotalCnt"], 3);
  EXPECT_FALSE(first.contains("NotModified"));
  EXPECT_FALSE(first.contains("CobjHashStrs"));
  const std::string etag = first["ETag"];
  ASSERT_FALSE(etag.empty());

  // The etag just returned: not modified, that etag, no page, TotalCnt 0.
  auto same = page(lib, 0, 10, false, etag);
  EXPECT_EQ(same["NotModified"], true);
  EXPECT_EQ(same["ETag"], etag);
  EXPECT_EQ(same["TotalCnt"], 0);
  EXPECT_TRUE(same["CobjIdStrs"].is_null());

  // A change gives a new etag.
  ASSERT_TRUE(idx.PutContent(lib, idOf(id::Q, 0xc0, 9), block, false));
  auto changed = page(lib, 0, 10, false, etag);
  EXPECT_FALSE(changed.contains("NotModified"));
  EXPECT_NE(changed["ETag"], etag);
  EXPECT_EQ(changed["TotalCnt"], 4);

  // An offset at the end: an empty list, not null.
  auto end = page(lib, 4, 10, false, "");
  EXPECT_EQ(end["CobjIdStrs"], json::array());
  EXPECT_EQ(end["TotalCnt"], 4);
  // The etag belongs to the library and not to the page: offsets 0 and 4 give the same one.
  EXPECT_EQ(end["ETag"], changed["ETag"]);

  // The hash list keeps one entry for each id, so both lists can be read by the same index.
  auto latest = page(lib, 1, 2, true, "");
  EXPECT_EQ(latest["CobjIdStrs"].size(), 2u);
  EXPECT_EQ(latest["CobjHashStrs"], json::array({"", ""}));  // no latest versions known

  auto wrong = ContentObjectsIfModified(idx, space.String(), idOf(id::Q, 0xc0).String(), nullptr, 0, 1, false, "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(errors::message(wrong.error()), "invalid id type for query - library required");
}

// Denied access acts like a library whose etag is empty: an empty etag from the caller matches and
// gives NotModified, while "some-etag" does not. The null list is the sign common to both.
TEST_F(ContentPagesTest, AUserWithoutAccessGetsNoPage) {
  auto denied = [] { return errors::Result<bool>(false); };
  auto a = page(lib, 0, 10, false, "", denied);
  EXPECT_EQ(a["NotModified"], true);
  EXPECT_TRUE(a["CobjIdStrs"].is_null());
  EXPECT_EQ(a["TotalCnt"], 0);
  EXPECT_EQ(a["ETag"], "");
  auto b = page(lib, 0, 10, false, "some-etag", denied);
  EXPECT_FALSE(b.contains("NotModified"));
  EXPECT_TRUE(b["CobjIdStrs"].is_null());
  auto allowed = page(lib, 0, 10, false, "", [] { return errors::Result<bool>(true); });
  EXPECT_EQ(allowed["CobjIdStrs"].size(), 3u);
}

TEST_F(ContentPagesTest, LibrariesOfASpace) {
  auto libs = SpaceLibraries(idx, space.String());
  ASSERT_TRUE(libs);
  EXPECT_EQ(*libs, (std::vector<std::string>{lib.String(), emptyLib.String()}));
  // A space the index does not know gives an empty list, while an id of another type, as below, is
  // an error.
  auto other = SpaceLibraries(idx, idOf(id::QSpace, 0x99).String());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  EXPECT_FALSE(SpaceLibraries(idx, lib.String()));
}

TEST(ContentVersions, CurrentHashFirstThenNewestHistory) {
  tests::chainsim::SimChain chain(2);
  auto tm = chain.Manager(0);
  auto sp = tests::chainsim::DeployContentSpace(*tm, 1);
  ASSERT_TRUE(sp);
  const auto obj = sp->contents[0];
  auto client = *tm->MakeClient();
  trans::ClientCloser closer(client);
  auto ed = *contracts::build::NewEditable(obj, client);
  // The last commit, hq__v3, becomes the current hash and must lead the list.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return ed.Commit(o, "hq__v" + std::to_string(i)); }, false));
    ASSERT_TRUE(chain.sim->adjustTime(10));
  }
  const std::string qid = id::NewID(id::Q, obj.view()).String();
  auto all = ContentVersions(client, qid, 0, 100);
  ASSERT_TRUE(all) << errors::message(all.error());
  // The contract's count leaves out the current hash, hence the + 1 below. Reading it from the
  // chain keeps the test independent of versions made before the loop.
  const uint64_t history = ed.CountVersionHashes(nullptr)->toUint64();
  EXPECT_EQ(all->TotalCnt, history + 1);
  ASSERT_FALSE(all->HashStrs.empty());
  EXPECT_EQ(all->HashStrs[0], "hq__v3");
  EXPECT_EQ(all->HashStrs.size(), all->TotalCnt);

  // An offset equal to the total is one past the last entry: it succeeds with an empty list and
  // still reports the full total.
  auto past = ContentVersions(client, qid, all->TotalCnt, 10);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->HashStrs.empty());
  EXPECT_EQ(past->TotalCnt, all->TotalCnt);
  EXPECT_EQ(json::parse(past->ToJson())["HashStrs"], json::array());

  // Offsets count the current hash as entry 0, so offset 1 starts at the newest history entry.
  auto mid = ContentVersions(client, qid, 1, 2);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->HashStrs, (std::vector<std::string>{all->HashStrs[1], all->HashStrs[2]}));
  // A max of 0 means no entries, not no limit.
  auto none = ContentVersions(client, qid, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->HashStrs.empty());

  auto version = ContractVersion(client, qid);
  ASSERT_TRUE(version) << errors::message(version.error());
  EXPECT_FALSE(version->empty());
  EXPECT_EQ(version->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace vyn::server::api
