#include "src/server/vyn_db/channel_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"
#include "src/server/vyn_db/testing.hpp"

#if defined(__SANITIZE_THREAD__)
// The system's LevelDB is not built for the race detector: the release stores and acquire loads that
// publish its memtable entries to concurrent readers are invisible to it, so the library's own copies and
// compares look like races once users' charges are recorded side by side. Our code stays checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libleveldb.so\n"; }
#endif

namespace vyn::server::vyn_db {
namespace {

using eth::Address;
using eth::BigInt;
using eth::Bytes;

Address addr(uint8_t fill) {
  Address a;
  a.fill(fill);
  return a;
}

Bytes hex(std::string_view s) { return *eth::fromHex(s); }

const std::string kTo = std::string(40, '2');  // 0x22 x 20 in hex

ChannelDetail detail(uint32_t op, long amount) {
  ChannelDetail d;
  d.OpCode = op;
  d.Amount = amount;
  d.To = addr(0x22);
  d.Sig = {1, 2};
  return d;
}

TEST(ChannelDetailTest, ThreeStoredLayouts) {
  // [5, to, 0x0102, 0]: the first layout.
  const Bytes v1 = hex("da0594" + kTo + "82010280");
  // The same with the context lists ["a"] and ["b"].
  const Bytes v2 = hex("de0594" + kTo + "82010280c161c162");
  // The current layout leads with the op code.
  const Bytes v3 = hex("df020594" + kTo + "82010280c161c162");

  ChannelDetail want = detail(2, 5);
  want.CtxKeys = {"a"};
  want.CtxVals = {"b"};
  EXPECT_EQ(*want.encode(), v3);
  EXPECT_EQ(*decodeDetailsCompat(v3), want);

  want.OpCode = 1;
  EXPECT_EQ(*decodeDetailsCompat(v2), want);
  want.CtxKeys.clear();
  want.CtxVals.clear();
  EXPECT_EQ(*decodeDetailsCompat(v1), want);

  // A failed charge keeps its status.
  ChannelDetail failed = detail(1, 0);
  failed.Status = 1000;
  EXPECT_EQ(eth::toHex(*failed.encode()), "df018094" + kTo + "8201028203e8c0c0");
  EXPECT_EQ(decodeDetailsCompat(*failed.encode())->Status, BigInt(1000));

  // Five items fit no layout.
  const Bytes five = hex("d90594" + kTo + "82010280c0");
  auto bad = decodeDetailsCompat(five);
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::message(bad.error()),
            "could not decode channel detail - current, v2 and v1 all failed: " + std::string("2QWUIiIiIiIiIiIiIiIiIiIiIiIiIiKCAQKAwA=="));
}

TEST(ChannelDetailTest, ChitIsThePackedFourValues) {
  auto p = PackBatchTransaction(addr(0x11), addr(0x22), BigInt(1), 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(eth::toHex(*p), std::string(40, '1') + kTo + std::string(62, '0') + "01" + std::string(62, '0') + "02");
  auto h = HashBatchTransaction(addr(0x11), addr(0x22), BigInt(1), 2);
  EXPECT_EQ(*h, eth::Hash(eth::keccak256(*p)));
}

TEST(ChannelDetailTest, Context) {
  ChannelDetail d;
  EXPECT_TRUE(d.ContextMap().empty());
  ASSERT_TRUE(d.PopulateContext(R"({"x":"1","y":"2"})"));
  EXPECT_EQ(d.ContextMap(), (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  ASSERT_TRUE(d.PopulateContext("{}"));
  ASSERT_TRUE(d.PopulateContext("null"));
  EXPECT_EQ(d.CtxKeys.size(), 2u);
  EXPECT_FALSE(d.PopulateContext(R"({"x":1})"));
  d.CtxVals.pop_back();  // unequal lists: only common positions count
  EXPECT_EQ(d.ContextMap().size(), 1u);
}

class ChannelDBTest : public ::testing::Test {
 protected:
  testing::TempStore t;
  ChannelDB ch{t.db, t.lg()};
  const Address space = addr(0x5a), tenant = addr(0x7e), user = addr(0x0b);
};

TEST_F(ChannelDBTest, ChargesAreRecordedOnce) {
  EXPECT_FALSE(*ch.PutDetail(space, tenant, user, 100, detail(1, 5)));
  EXPECT_TRUE(*ch.PutDetail(space, tenant, user, 100, detail(2, 9)));
  const Bytes key = ChannelDB::makeChannelKey("CHAN", space, tenant, user, 100);
  ASSERT_EQ(key.size(), 72u);
  auto rep = [](std::string_view b) {
    std::string s;
    for (int i = 0; i < 20; ++i) s += b;
    return s;
  };
  EXPECT_EQ(eth::toHex(key), "4348414e" + rep("5a") + rep("7e") + rep("0b") + "0000000000000064");
  EXPECT_EQ(decodeDetailsCompat(**t.db->get(key))->OpCode, 1u);
  // The failed prefix is a record of its own.
  EXPECT_FALSE(*ch.PutFailed(space, tenant, user, 100, detail(1, 5)));
  EXPECT_EQ(ch.CountAll(), 1u);
  EXPECT_EQ(ch.countPrefix("CHAX"), 1u);

  // Racing recordings of several users, each (user, time stamp) sent by every thread, half of them under
  // another tenant (so that only the time-stamp reservation can refuse them): exactly one is told it is new.
  const Address users[] = {user, addr(0x0c), addr(0x0d), addr(0x0e)};
  std::atomic<int> fresh{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const Address owner = i % 2 ? tenant : addr(0x7d);
      for (uint64_t ts = 1000; ts < 1200; ++ts)
        for (const auto& u : users)
          if (auto r = ch.PutDetail(space, owner, u, ts, detail(1, i)); r && !*r) ++fresh;
    });
  threads.clear();
  EXPECT_EQ(fresh.load(), 800);
}

TEST_F(ChannelDBTest, TimeStampIsReservedPerUserBeyondThePendingRecord) {
  ASSERT_FALSE(*ch.PutDetail(space, tenant, user, 500, detail(1, 5)));
  // The same user and time stamp under another tenant or space: refused.
  EXPECT_TRUE(*ch.PutDetail(space, addr(0x7f), user, 500, detail(1, 5)));
  EXPECT_TRUE(*ch.PutDetail(addr(0x5b), tenant, user, 500, detail(1, 5)));
  // Another user at the same time stamp is a charge of its own.
  EXPECT_FALSE(*ch.PutDetail(space, tenant, addr(0x0c), 500, detail(1, 5)));
  EXPECT_EQ(ch.CountAll(), 2u);

  // Settled (removed from the queue): still refused while reserved.
  ASSERT_TRUE(*ch.DeleteChannel(space, tenant, user, 500));
  EXPECT_TRUE(*ch.NonceUsed(user, 500));
  EXPECT_TRUE(*ch.PutDetail(space, tenant, user, 500, detail(1, 5)));
  EXPECT_EQ(ch.CountAll(), 1u);

  // Pruning drops reservations before the cut only, oldest first.
  ASSERT_FALSE(*ch.PutDetail(space, tenant, user, 400, detail(1, 5)));
  ASSERT_FALSE(*ch.PutDetail(space, tenant, user, 600, detail(1, 5)));
  EXPECT_EQ(*ch.PruneNonces(501), 3u);
  EXPECT_FALSE(*ch.NonceUsed(user, 500));
  EXPECT_TRUE(*ch.NonceUsed(user, 600));
  EXPECT_EQ(*ch.PruneNonces(501), 0u);
  EXPECT_FALSE(*ch.PutDetail(space, tenant, user, 500, detail(1, 5)));
}

TEST_F(ChannelDBTest, BatchesInKeyOrderWithLegacyAndDamagedRecords) {
  for (uint64_t ts : {5, 3, 1, 4, 2}) ASSERT_TRUE(ch.PutDetail(space, tenant, user, ts, detail(1, long(ts))));
  auto three = ch.GetBatch(3, Address());
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].TsMillis, 1u);
  EXPECT_EQ((*three)[2].TsMillis, 3u);
  EXPECT_EQ((*three)[0].SpaceAddr, space);
  EXPECT_EQ((*three)[0].TenantAddr, tenant);
  EXPECT_EQ((*three)[0].UserAddr, user);
  EXPECT_EQ(ch.GetBatch(0, Address())->size(), 1u);

  // A legacy key (no space) is read with the default space and deleted by the key it was read with.
  Bytes legacy = concat("CHAN", addr(0x01).view(), user.view());
  for (int i = 0; i < 7; ++i) legacy.push_back(0);
  legacy.push_back(9);
  ASSERT_TRUE(t.db->put(legacy, hex("da0594" + kTo + "82010280")));
  // A record that cannot be read is set aside instead of blocking the queue.
  Bytes broken = ChannelDB::makeChannelKey("CHAN", addr(0x02), tenant, user, 7);
  ASSERT_TRUE(t.db->put(broken, Bytes{0xc0}));
  Bytes shortKey = concat("CHAN", addr(0x03).view());
  ASSERT_TRUE(t.db->put(shortKey, hex("da0594" + kTo + "82010280")));

  auto all = ch.GetBatch(100, space);
  ASSERT_TRUE(all) << errors::message(all.error());
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].Key, legacy);
  EXPECT_EQ((*all)[0].SpaceAddr, space);
  EXPECT_EQ((*all)[0].TenantAddr, addr(0x01));
  EXPECT_EQ((*all)[0].TsMillis, 9u);
  EXPECT_EQ(t.logged("unreadable access charge set aside"), 2u);
  EXPECT_EQ(ch.countPrefix("CHAQ"), 2u);
  EXPECT_FALSE(*t.db->has(broken));
  auto sizeErr = ChannelDB::crackChannelKey(shortKey, space);
  ASSERT_FALSE(sizeErr);
  EXPECT_EQ(errors::message(sizeErr.error()), "invalid channel key size: expected 72, actual 24");

  EXPECT_TRUE(*ch.DeleteRecord((*all)[0]));
  EXPECT_FALSE(*t.db->has(legacy));
  EXPECT_EQ(ch.CountAll(), 5u);
}

TEST_F(ChannelDBTest, DeletionsBalancesAndFlush) {
  EXPECT_FALSE(*ch.DeleteChannel(space, tenant, user, 1));
  ASSERT_TRUE(ch.PutDetail(space, tenant, user, 100, detail(1, 5)));
  ASSERT_TRUE(ch.PutDetail(space, tenant, user, 90, detail(1, 7)));
  ASSERT_TRUE(ch.PutDetail(space, tenant, addr(0x0c), 200, detail(1, 100)));

  auto b = ch.GetBalance(space, tenant, user);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->found);
  EXPECT_EQ(b->maxTs, 100u);
  EXPECT_EQ(b->sum, BigInt(12));
  EXPECT_FALSE(ch.GetBalance(space, tenant, addr(0x0d))->found);

  auto ragged = ch.DeleteBatch({space}, {tenant}, {user, user}, {100, 90});
  ASSERT_FALSE(ragged);
  EXPECT_EQ(errors::message(ragged.error()), "invalid key parameters - length must be equal");
  EXPECT_EQ(ch.CountAll(), 3u);
  ASSERT_TRUE(ch.DeleteBatch({space, space}, {tenant, tenant}, {user, user}, {100, 90}));
  EXPECT_EQ(ch.CountAll(), 1u);
  EXPECT_TRUE(*ch.DeleteChannel(space, tenant, addr(0x0c), 200));

  ASSERT_TRUE(ch.PutDetail(space, tenant, user, 1, detail(1, 1)));
  ASSERT_TRUE(ch.PutFailed(space, tenant, user, 1, detail(1, 1)));
  ASSERT_TRUE(ch.FlushAllChannel());
  EXPECT_EQ(ch.CountAll(), 0u);
  EXPECT_EQ(ch.countPrefix("CHAX"), 1u);
}

TEST_F(ChannelDBTest, SettlementsInFlight) {
  Settlement s{eth::HexToHash("0x01"), {0xf8, 0x01}, {ChannelDB::makeChannelKey("CHAN", space, tenant, user, 1)}, space};
  ASSERT_TRUE(ch.PutSettlement(s));
  auto all = ch.Settlements();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].txHash, s.txHash);
  EXPECT_EQ((*all)[0].rawTx, s.rawTx);
  EXPECT_EQ((*all)[0].keys, s.keys);
  EXPECT_EQ((*all)[0].space, space);
  ASSERT_TRUE(ch.DeleteSettlement(s.txHash));
  EXPECT_TRUE(ch.Settlements()->empty());
  ch.Close();
  EXPECT_FALSE(ch.PutDetail(space, tenant, user, 1, detail(1, 1)));
}

TEST_F(ChannelDBTest, SettlementRecordsAreReadExactlyAsWritten) {
  const Bytes key72 = ChannelDB::makeChannelKey("CHAN", space, tenant, user, 7);
  Bytes legacy = ChannelDB::makeChannelKey("CHAN", space, tenant, user, 8);
  legacy.erase(legacy.begin() + 4, legacy.begin() + 24);
  const Settlement s{eth::HexToHash("0x02"), {0xf8, 0x01, 0x02}, {key72, legacy}, space};
  const Bytes key = ChannelDB::settlementKey(s.txHash);
  const Bytes value = ChannelDB::encodeSettlement(s);
  // The value with other items, as the writer would lay them out.
  auto record = [&](const std::vector<Bytes>& keys, int extraItems, const std::optional<Bytes>& spaceBytes) {
    eth::rlp::Encoder e;
    auto m = e.beginList();
    e.bytes(s.rawTx);
    auto k = e.beginList();
    for (const auto& x : keys) e.bytes(x);
    e.endList(k);
    if (spaceBytes) e.bytes(*spaceBytes);
    for (int i = 0; i < extraItems; ++i) e.uint(uint64_t(i + 1));
    e.endList(m);
    return e.take();
  };
  const Bytes spaceBytes(space.begin(), space.end());
  Bytes withTail = value;
  withTail.push_back(0x80);
  Bytes otherKey = key;
  otherKey.pop_back();
  Bytes failedKey = key72;
  std::copy_n("CHAX", 4, failedKey.begin());
  struct Case {
    std::string name;
    Bytes key, value;
    bool ok;
  } cases[] = {
      {"as written", key, value, true},
      {"no charges", key, record({}, 0, spaceBytes), true},
      {"an item after the space", key, record({key72}, 1, spaceBytes), false},
      {"bytes after the list", key, withTail, false},
      {"cut short", key, Bytes(value.begin(), value.end() - 1), false},
      {"short record key", otherKey, value, false},
      {"a failed charge's key", key, record({failedKey}, 0, spaceBytes), false},
      {"a charge key of another length", key, record({Bytes(key72.begin(), key72.end() - 1)}, 0, spaceBytes), false},
      {"space of 19 bytes", key, record({key72}, 0, Bytes(19, 0x51)), false},
      {"no space", key, record({key72}, 0, std::nullopt), false},
  };
  for (const auto& c : cases) {
    auto got = ChannelDB::decodeSettlement(c.key, c.value);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got || !c.ok) continue;
    EXPECT_EQ(ChannelDB::encodeSettlement(*got), c.value) << c.name;
    EXPECT_EQ(got->txHash, s.txHash) << c.name;
  }
  // The journal refuses a damaged record rather than handing out part of it.
  ASSERT_TRUE(ch.PutSettlement(s));
  auto all = ch.Settlements();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].keys, s.keys);
  ASSERT_TRUE(t.db->put(ChannelDB::settlementKey(eth::HexToHash("0x03")), withTail));
  EXPECT_FALSE(ch.Settlements());
}

}  // namespace
}  // namespace vyn::server::vyn_db
