/*
 * Checks the binding and alias stores both through their own methods and against the raw records
 * beneath them. Each test gets a new fixture whose two stores share one TempStore, so a test can
 * plant a damaged record directly in the database and then watch how a walk reacts. Answers are
 * read with a leading star where the written-or-not result matters, and without it where only
 * success does.
 */
#include "src/server/vyn_db/binding_db.hpp"

#include <gtest/gtest.h>

#include "src/server/vyn_db/testing.hpp"

namespace vyn::server::vyn_db {
namespace {

using eth::Address;
using eth::Bytes;
using Json = util::jsonutil::Json;

Address addr(uint8_t fill) {
  Address a;
  a.fill(fill);
  return a;
}

struct Seen {
  Address space, group;
  std::string issuer;
  std::string claims;
};

class BindingDBTest : public ::testing::Test {
 protected:
  // A failed walk is reported but does not stop the test here; the bindings collected up to then
  // are returned.
  std::vector<Seen> all() {
    std::vector<Seen> out;
    auto ok = bind.IterateActiveBindings([&](const Address& s, const Address& g, const std::string& iss,
                                             const Json& c) -> errors::Result<void> {
      out.push_back({s, g, iss, c.dump()});
      return {};
    });
    EXPECT_TRUE(ok) << (ok ? "" : errors::message(ok.error()));
    return out;
  }
  // Must stay ahead of the two stores: members are initialised in declaration order, and both take
  // the database and the logger from it.
  testing::TempStore t;
  ActiveBindingDB bind{t.db, t.lg()};
  MetaDB meta{t.db, t.lg()};
  const Address space = addr(0x5a), group = addr(0x9e);
};

TEST_F(BindingDBTest, BindingsAreKeyedBySpaceIssuerAndGroup) {
  const std::string iss = "https://issuer.example";
  auto claims = Json::parse(R"({"b":{"y":1,"x":2},"a":"1"})");
  EXPECT_TRUE(*bind.PutActiveBinding(space, group, iss, claims));
  // The same claims in another member order are the same bytes: nothing is written.
  EXPECT_FALSE(*bind.PutActiveBinding(space, group, iss, Json::parse(R"({"a":"1","b":{"x":2,"y":1}})")));
  const Bytes key = ActiveBindingDB::makeBindingIndexKey(space, group, iss);
  ASSERT_EQ(key.size(), 45u + iss.size());
  // Reads the raw record to prove that members are sorted at the nested level too.
  auto stored = t.db->get(key);
  ASSERT_TRUE(stored && *stored);
  const std::string want = R"({"a":"1","b":{"x":2,"y":1}})";
  EXPECT_EQ(**stored, Bytes(want.begin(), want.end()));
  EXPECT_TRUE(*bind.PutActiveBinding(space, group, iss, Json::parse(R"({"a":"2"})")));

  // Another issuer for the same group is another record; deleting one leaves the other.
  EXPECT_TRUE(*bind.PutActiveBinding(space, group, "https://other.example", Json::parse("{}")));
  // Two, not three: the changed claims above replaced the first record under its key.
  ASSERT_EQ(all().size(), 2u);
  EXPECT_TRUE(*bind.DeleteActiveBinding(space, group, iss));
  EXPECT_FALSE(*bind.DeleteActiveBinding(space, group, iss));
  auto left = all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].issuer, "https://other.example");
  EXPECT_EQ(left[0].space, space);
  EXPECT_EQ(left[0].group, group);

  // An issuer holding a zero byte would make a key that reads back differently.
  EXPECT_FALSE(bind.PutActiveBinding(space, group, std::string("a\0b", 3), Json::object()));
}

TEST_F(BindingDBTest, MalformedBindings) {
  // The zero byte follows the space directly, giving the minimum 45 bytes, so the key passes the
  // length check and reaches the empty-issuer check.
  ASSERT_TRUE(t.db->put(ActiveBindingDB::makeBindingIndexKey(space, group, ""), bytesOf("{}")));
  // Sorts behind the planted record, because 0x00 is below 'i'. Finding it shows that the walk
  // went on after the skip.
  ASSERT_TRUE(bind.PutActiveBinding(space, addr(0x9f), "iss", Json::object()));
  EXPECT_EQ(all().size(), 1u);
  EXPECT_EQ(t.logged("found INVALID BINDING - empty issuer - continuing"), 1u);

  // One byte less makes 44, under the minimum, so this time the walk must fail instead of
  // skipping.
  Bytes cut = ActiveBindingDB::makeBindingIndexKey(space, group, "");
  cut.pop_back();
  ASSERT_TRUE(t.db->put(cut, bytesOf("{}")));
  auto err = bind.IterateActiveBindings([](auto&&...) -> errors::Result<void> { return {}; });
  ASSERT_FALSE(err);
  EXPECT_EQ(errors::message(err.error()), "invalid binding key - bad prefix or minimum length");
}

TEST_F(BindingDBTest, AliasesKeepTheLastTenant) {
  const Address alias = addr(0xa1);
  ASSERT_TRUE(meta.PutAddressAlias(space, addr(0x01), alias));
  // The same alias means the same key, so the second tenant replaces the first.
  ASSERT_TRUE(meta.PutAddressAlias(space, addr(0x02), alias));
  EXPECT_EQ(MetaDB::makeMetaKey(1, alias.view()).size(), 25u);
  std::vector<std::tuple<Address, Address, Address>> seen;
  auto visit = [&](const Address& s, const Address& a, const Address& al) -> errors::Result<bool> {
    seen.emplace_back(s, a, al);
    return true;
  };
  ASSERT_TRUE(meta.VisitAllAliases(visit));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::tuple(space, addr(0x02), alias));

  // A value one byte short of space plus tenant. Its alias sorts behind 0xa1, so the visitor sees
  // the good record once more before the walk fails.
  ASSERT_TRUE(meta.putInternal(1, addr(0xa2).view(), Bytes(39, 0)));
  auto err = meta.VisitAllAliases(visit);
  ASSERT_FALSE(err);
  EXPECT_EQ(errors::message(err.error()), "should not happen - expected data lengths of 40, 20, got 39, 20");
}

}  // namespace
}  // namespace vyn::server::vyn_db
