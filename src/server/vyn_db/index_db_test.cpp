/*
 * Runs IndexDB against a temporary database and checks both what its calls return and the raw
 * bytes they leave behind. Expected keys are put together here and read straight from the
 * database, so a change of the stored layout shows even when IndexDB still reads its own data
 * back. The tests share one fixture, built anew for each of them, so log counts and put counters
 * start from nothing. Entries are put first, since removals, listings and etags build on them.
 */
#include "src/server/vyn_db/index_db.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "eth/common/hex.hpp"
#include "src/server/vyn_db/binding_db.hpp"
#include "src/server/vyn_db/testing.hpp"

namespace vyn::server::vyn_db {
namespace {

namespace id = format::id;
namespace hash = format::hash;
using eth::Bytes;

// The payload is 20 bytes of fill with n, high byte first, over the last two, so key order follows
// n: fill 0x1b with n = 258 ends in 01 02. Leaving n out gives the same id as n = 0, not a payload
// made of fill alone.
id::ID idOf(id::Code c, uint8_t fill, uint16_t n = 0) {
  Bytes b(20, fill);
  b[18] = uint8_t(n >> 8);
  b[19] = uint8_t(n);
  return id::NewID(c, b);
}

// Builds the 45-byte entry key by hand, 4 + 20 + 1 + 20, independently of makeIdxKeyPrefix, which
// is itself under test.
Bytes keyOf(std::string_view prefix, const id::ID& parent, const id::ID& child) {
  static const uint8_t zero = 0;
  return concat(prefix, parent.Bytes(), eth::BytesView(&zero, 1), child.Bytes());
}

// Keeps a missing key apart from an empty value, which is what plain library and content entries
// hold.
std::string textOf(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<absent>"; }

// Each call allocates a new hash, so the tests compare versions by their text; equal arguments
// give equal text.
hash::Ref versionOf(const id::ID& qid, uint8_t fill) {
  auto h = std::make_shared<hash::Hash>();
  h->Type = {hash::Q, hash::Unencrypted};
  h->Digest = Bytes(32, fill);
  h->Size = 1234;
  h->ID = qid;
  return hash::Ref(h);
}

class IndexDBTest : public ::testing::Test {
 protected:
  // Must stay ahead of idx, which is built from its database and logger and has to be destroyed
  // first.
  testing::TempStore t;
  IndexDB idx{t.db, t.lg()};
  const id::ID space = idOf(id::QSpace, 0x51);
  const id::ID lib = idOf(id::QLib, 0x1b);
  const id::ID qid = idOf(id::Q, 0xc0);
  const eth::Hash block = eth::HexToHash("0xabcd");
};

TEST_F(IndexDBTest, KeysAndValuesAreByteExact) {
  ASSERT_TRUE(*idx.PutLibrary(space, lib, false));
  ASSERT_TRUE(*idx.PutContent(lib, qid, block, false));

  const Bytes libKey = keyOf("LIDX", space, lib);
  const Bytes contentKey = keyOf("CIDX", lib, qid);
  ASSERT_EQ(libKey.size(), 45u);
  // 25 bytes are the prefix, the parent's 20 bytes and the zero byte; the child starts right after
  // them.
  EXPECT_EQ(IndexDB::makeIdxKeyPrefix(space), Bytes(libKey.begin(), libKey.begin() + 25));
  EXPECT_EQ(textOf(*t.db->get(libKey)), "");
  EXPECT_EQ(textOf(*t.db->get(contentKey)), "");
  // The content info under the id's text, without "latest" until a version is known.
  EXPECT_EQ(textOf(*t.db->get(bytesOf(qid.String()))),
            R"({"lid":")" + lib.String() + R"(","qid":")" + qid.String() + R"("})");
  // The etag: "<block hash>-<31-bit number>".
  Bytes etagKey = concat("LETG", lib.Bytes());
  ASSERT_EQ(etagKey.size(), 24u);
  EXPECT_TRUE(std::regex_match(textOf(*t.db->get(etagKey)), std::regex("0x0{60}abcd-[0-9]+")));

  auto split = IndexDB::crackIdxKey(contentKey, id::QLib, id::Q);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, lib);
  EXPECT_EQ(split->second, qid);
  // One byte short of a full key; the size is reported before anything else about these zero
  // bytes.
  auto bad = IndexDB::crackIdxKey(Bytes(44, 0), id::QLib, id::Q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::message(bad.error()), "invalid key size: expected 45, actual 44");

  // Removal leaves a 24-byte delete marker holding the content code and drops the content info.
  ASSERT_TRUE(*idx.RemoveContent(lib, qid, block, false));
  Bytes marker = concat("XIDX", qid.Bytes());
  ASSERT_EQ(marker.size(), 24u);
  EXPECT_EQ(*t.db->get(marker), Bytes{4});
  EXPECT_FALSE(*t.db->has(contentKey));
  EXPECT_FALSE(*t.db->has(bytesOf(qid.String())));
  // The address is made of the id's own 20 bytes, so it leads to the marker just checked.
  EXPECT_TRUE(*idx.CheckAddressDeleted(eth::BytesToAddress(qid.Bytes())));
}

TEST_F(IndexDBTest, LibrariesPageByMarkerAmongOtherStoresKeys) {
  // 2500 libraries of one space, a few of another space before them, and keys of later stores after them.
  const id::ID other = idOf(id::QSpace, 0x50);
  // Fill 0x50 sorts just below the 0x51 of the listed space, so a first page without a marker must
  // start past these three.
  for (uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(*idx.PutLibrary(other, idOf(id::QLib, 0x1b, i), false));
  for (uint16_t i = 0; i < 2500; ++i) ASSERT_TRUE(*idx.PutLibrary(space, idOf(id::QLib, 0x1b, i), false));
  // The alias and the delete marker sort behind the "LIDX" keys, so the last page has to stop at
  // the end of its space instead of running into them.
  MetaDB meta(t.db);
  ASSERT_TRUE(meta.PutAddressAlias(eth::Address(), eth::Address(), eth::Address()));
  ASSERT_TRUE(*idx.PutContent(lib, qid, block, false));
  ASSERT_TRUE(*idx.RemoveContent(lib, qid, block, false));  // an "XIDX" key
  // The removal dropped the info of the first content, so a second one is needed to leave such a
  // key in the database.
  ASSERT_TRUE(*idx.PutContent(lib, idOf(id::Q, 0xc1), block, false));  // a content-info key

  std::vector<size_t> sizes;
  std::set<std::string> seen;
  std::optional<Bytes> marker;
  // Each page's next key is the marker of the following call. The limit of five pages ends the
  // loop even if a marker keeps coming back.
  do {
    auto page = idx.GetLibraries(space, marker, 1000);
    ASSERT_TRUE(page) << errors::message(page.error());
    sizes.push_back(page->ids.size());
    for (auto& l : page->ids) {
      EXPECT_EQ(l.code(), id::QLib);
      seen.insert(l.String());
    }
    marker = page->next;
  } while (marker && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  // The page sizes add up to 2500 as well, so no library was repeated or skipped where one page
  // meets the next.
  EXPECT_EQ(seen.size(), 2500u);

  auto wrong = idx.GetLibraries(qid, std::nullopt, 10);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(errors::message(wrong.error()), "invalid id type for query - qspace required");
}

TEST_F(IndexDBTest, ContentPagesByPositionAndEtag) {
  // Ids differ only in n, so the position in the listing equals n.
  for (uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(*idx.PutContent(lib, idOf(id::Q, 0xc0, i), block, false));
  ASSERT_TRUE(*idx.PutLatestVersion(idOf(id::Q, 0xc0, 3), versionOf(idOf(id::Q, 0xc0, 3), 7), block, false));

  // Offset 2 with at most 2 entries gives n = 2 and 3, while the total still counts all five. The
  // library has an etag by now, so the empty one does not match.
  auto page = idx.GetContentObjsIfModified(space, lib, 2, 2, true, "");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->notModified);
  EXPECT_EQ(page->total, 5u);
  EXPECT_EQ(page->ids, (std::vector<id::ID>{idOf(id::Q, 0xc0, 2), idOf(id::Q, 0xc0, 3)}));
  ASSERT_EQ(page->latest.size(), 2u);
  // Content without a version keeps its place as a null, so latest stays aligned with ids.
  EXPECT_EQ(page->latest[0], nullptr);
  EXPECT_EQ(hash::String(page->latest[1]), hash::String(versionOf(idOf(id::Q, 0xc0, 3), 7)));

  // The current etag answers "not modified" without ids.
  auto same = idx.GetContentObjsIfModified(space, lib, 0, 10, false, page->etag);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->notModified);
  EXPECT_TRUE(same->ids.empty());
  EXPECT_EQ(same->total, 0u);
  // An empty etag on a library that has none is "not modified" too.
  auto none = idx.GetContentObjsIfModified(space, idOf(id::QLib, 0x77), 0, 10, false, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->notModified);
  // An offset at the end gives the total and no ids.
  auto end = idx.GetContentObjs(space, lib, 5, 10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->ids.empty());
  EXPECT_EQ(end->total, 5u);
  auto wrong = idx.GetContentObjs(space, space, 0, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(errors::message(wrong.error()), "invalid id type for query - library required");
}

TEST_F(IndexDBTest, PutsAndRemovesOfContent) {
  ASSERT_TRUE(*idx.PutContent(lib, qid, block, false));
  // Again with the same library: nothing changes.
  EXPECT_FALSE(*idx.PutContent(lib, qid, block, false));
  EXPECT_EQ(t.logged("content put found existing entry"), 1u);
  // The repeated put goes on to the content info even though the entry exists, hence a second log
  // line.
  EXPECT_EQ(t.logged("content info already up-to-date"), 1u);

  // Removed content is not indexed again by a validation run, but is by the event handlers.
  ASSERT_TRUE(*idx.RemoveContent(lib, qid, block, false));
  // The delete marker makes this put a refusal; the same call without validate succeeds below.
  EXPECT_FALSE(*idx.PutContent(lib, qid, block, true));
  EXPECT_FALSE(*t.db->has(keyOf("CIDX", lib, qid)));
  EXPECT_TRUE(*idx.PutContent(lib, qid, block, false));
  EXPECT_TRUE(*t.db->has(keyOf("CIDX", lib, qid)));

  // Removing what has no entry writes no marker.
  const id::ID never = idOf(id::Q, 0xee);
  EXPECT_FALSE(*idx.RemoveContent(lib, never, block, false));
  EXPECT_EQ(t.logged("content remove found no existing entry"), 1u);
  EXPECT_FALSE(*idx.CheckAddressDeleted(eth::BytesToAddress(never.Bytes())));

  // Library and content are swapped; the message names both ids in the order they were passed.
  auto wrong = idx.RemoveContent(qid, lib, block, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(errors::message(wrong.error()),
            "invalid keys types for content - expected qlib and qid: " + qid.String() + ", " + lib.String());
  // Only puts that made an entry count: the first and the one after the removal, not the duplicate
  // or the refused one. Likewise the removal without an entry is left out.
  EXPECT_EQ(idx.ContentPuts(), 2u);
  EXPECT_EQ(idx.ContentRemoves(), 1u);
}

TEST_F(IndexDBTest, ContentInfoUpdates) {
  const id::ID q2 = idOf(id::Q, 0xc2);
  // A record made without a library has no "lid" and leaves no etag.
  ASSERT_TRUE(*idx.PutLatestVersion(q2, versionOf(q2, 1), block, false));
  EXPECT_EQ(textOf(*t.db->get(bytesOf(q2.String()))),
            R"({"qid":")" + q2.String() + R"(","latest":")" + hash::String(versionOf(q2, 1)) + R"("})");
  EXPECT_FALSE(*t.db->has(concat("LETG", lib.Bytes())));

  // The sentinels change nothing.
  EXPECT_FALSE(*idx.UpdateContentInfo(q2, unknownID(), unknownHash(), block, false));
  EXPECT_EQ(t.logged("content info already up-to-date"), 1u);
  // A library arrives; then a missing hash clears the version.
  EXPECT_TRUE(*idx.UpdateContentInfo(q2, lib, unknownHash(), block, false));
  EXPECT_TRUE(*idx.UpdateContentInfo(q2, unknownID(), nullptr, block, false));
  auto ci = idx.GetContentInfo(q2);
  ASSERT_TRUE(ci && *ci);
  EXPECT_EQ((*ci)->LID, lib);
  EXPECT_EQ((*ci)->Latest, nullptr);
  // The etag appeared once the record had a library to belong to.
  EXPECT_TRUE(*t.db->has(concat("LETG", lib.Bytes())));
  // Missing info is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(idx.GetContentInfo(idOf(id::Q, 0x99))->has_value());
}

TEST_F(IndexDBTest, LibrariesAndTheirMetadata) {
  ASSERT_TRUE(*idx.PutLibrary(space, lib, false));
  EXPECT_FALSE(*idx.PutLibrary(space, lib, false));
  // Returns false like the put before it but logs nothing, so the count below stays at one.
  EXPECT_FALSE(*idx.PutLibrary(space, lib, true));
  EXPECT_EQ(t.logged("library put found existing entry"), 1u);

  EXPECT_TRUE(*idx.PutLibraryMeta(space, lib, {{"b", "2"}, {"a", "1"}}));
  // Metadata is merged, not replaced: "a" already has this value, so nothing changes and "b"
  // survives.
  EXPECT_FALSE(*idx.PutLibraryMeta(space, lib, {{"a", "1"}}));
  EXPECT_TRUE(*idx.PutLibraryMeta(space, lib, {{"c", "<3>"}}));
  // Keys come out sorted whatever order they were given in, and angle brackets are escaped.
  EXPECT_EQ(textOf(*t.db->get(keyOf("LIDX", space, lib))), R"({"a":"1","b":"2","c":"\u003c3\u003e"})");

  // Metadata of a library that has no entry creates one, unless its address was deleted.
  const id::ID lib2 = idOf(id::QLib, 0x2b), gone = idOf(id::QLib, 0x3b);
  EXPECT_TRUE(*idx.PutLibraryMeta(space, lib2, {{"_tenantId", "iten1"}}));
  // The marker is written directly, because IndexDB offers no library removal that would leave
  // one.
  ASSERT_TRUE(t.db->put(concat("XIDX", gone.Bytes()), Bytes{4}));
  EXPECT_FALSE(*idx.PutLibraryMeta(space, gone, {{"x", "y"}}));

  std::vector<std::pair<id::ID, Meta>> seen;
  ASSERT_TRUE(idx.VisitAllLibraries([&](const id::ID& s, const id::ID& l, const Meta& m) -> errors::Result<bool> {
    EXPECT_EQ(s, space);
    seen.emplace_back(l, m);
    return true;
  }));
  // The refused library left no entry; the other two arrive in key order, 0x1b before 0x2b.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, lib);
  EXPECT_EQ(seen[0].second.size(), 3u);
  EXPECT_EQ(seen[1].second, (Meta{{"_tenantId", "iten1"}}));

  auto wrong = idx.PutLibrary(lib, space, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(errors::message(wrong.error()), "invalid keys types for library - expected qspace and qlib");
}

}  // namespace
}  // namespace vyn::server::vyn_db
