// Grouping and settlement of queued charges on eth/sim with the real contracts.
#include "src/channel/batch.hpp"

#include <gtest/gtest.h>

#include "src/channel/testing.hpp"
#include "src/server/trans/guarantor_batch.hpp"

namespace vyn::channel {
namespace {

namespace id = format::id;
using eth::Address;
using server::vyn_db::ChannelDB;
using server::vyn_db::ChannelDetail;
using testing::kNow;

eth::PrivateKey userKey(int i) {
  eth::Bytes b(32, 0);
  b[0] = 0x42;
  b[30] = uint8_t(i >> 8);
  b[31] = uint8_t(i);
  return *eth::PrivateKey::fromBytes(b);
}

class BatchTest : public testing::ChannelEnv {
 protected:
  const Address tenant = Address(std::array<uint8_t, 20>{0x7e, 1});

  // A signed access charge of user i for content c at ts, queued under (space, owner).
  void queue(int i, const Address& c, uint64_t ts, const Address& spaceAddr, const Address& owner,
             std::string ctx = "", uint32_t opCode = 1) {
    const auto k = userKey(i);
    ChannelDetail d;
    d.OpCode = opCode;
    d.Amount = eth::BigInt(0L);
    d.To = c;
    d.Sig = chit(k, k.address(), c, d.Amount, int64_t(ts));
    if (!ctx.empty()) {
      ASSERT_TRUE(d.PopulateContext(ctx));
    }
    ASSERT_FALSE(*ch->PutDetail(spaceAddr, owner, k.address(), ts, d));
  }
  // A writer that writes nothing (no partitions).
  static WriteContextBatch noContext() {
    return [](const id::ID&, const id::ID&, const BatchContexts&) -> errors::Result<ContextPartitions> {
      return ContextPartitions{};
    };
  }
  errors::Result<std::vector<ContentBatch>> groups(WriteContextBatch w = noContext(), MapToTenantAddr m = nullptr) {
    return GetChannelTenantGroups(100000, ch, owner, space.space, std::move(w), std::move(m), log.lg());
  }
  int factoryTxs = 0;
};

TEST_F(BatchTest, AHundredAndFiftyChargesWithStatus1000ForFiftyTheChainSkipped) {
  // Recent time stamps: the flush drops only reservations too old to be accepted again.
  const uint64_t base = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Fifty carry an operation the factory does not know: it skips them.
  for (int i = 0; i < 150; ++i)
    queue(i, space.contents[size_t(i) % 3], base + uint64_t(i), space.space, tenant, "", i < 100 ? 1 : 7);
  auto batches = groups();
  ASSERT_TRUE(batches) << errors::message(batches.error());
  ASSERT_EQ(batches->size(), 1u);
  ContentBatch& b = (*batches)[0];
  EXPECT_EQ(b.BatchSize(), 150u);
  EXPECT_EQ(b.GetTenant(), tenant);
  EXPECT_EQ(b.GetSpaceId(), id::NewID(id::QSpace, space.space.view()));
  auto st = b.Process();
  ASSERT_TRUE(st) << errors::message(st.error());
  ASSERT_EQ(st->size(), 150u);
  for (size_t i = 0; i < 150; ++i) {
    const bool skipped = b.Records()[i].Details.OpCode == 7;
    EXPECT_EQ((*st)[i], skipped ? server::trans::BatchStatusFailed : server::trans::BatchStatusSettled) << i;
  }
  EXPECT_EQ(ch->CountAll(), 0u);
  // The skipped fifty are kept as failed charges carrying the status.
  EXPECT_EQ(ch->countPrefix("CHAX"), 50u);
  for (const auto& r : b.Records()) {
    if (r.Details.OpCode != 7) continue;
    auto v = store.db->get(ChannelDB::makeChannelKey("CHAX", space.space, tenant, r.UserAddr, r.TsMillis));
    ASSERT_TRUE(v && *v) << r.UserAddr.hex();
    EXPECT_EQ(server::vyn_db::decodeDetailsCompat(**v)->Status, eth::BigInt(1000L));
  }
  EXPECT_EQ(log.field("partial failures in PROCESS BATCH - failed transactions saved", "count failed"), "50");
  EXPECT_EQ(log.field("partial failures in PROCESS BATCH - failed transactions saved", "cnt proc status"), "150");
  // Settled requests stay refused when sent again.
  EXPECT_TRUE(*ch->NonceUsed(userKey(0).address(), base));
}

TEST_F(BatchTest, ChargesOfAChunkThatCannotBeSentStayQueuedAndTheBatchFails) {
  const uint64_t base = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  for (int i = 0; i < 150; ++i) queue(i, space.contents[size_t(i) % 3], base + uint64_t(i), space.space, tenant);
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    if (tx.to == space.contentFactory && ++factoryTxs == 2) return eth::fail("txpool is full");
    return {};
  };
  auto batches = groups();
  ASSERT_TRUE(batches) << errors::message(batches.error());
  ASSERT_EQ(batches->size(), 1u);
  auto st = (*batches)[0].Process();
  ASSERT_FALSE(st);
  EXPECT_NE(errors::message(st.error()).find("txpool is full"), std::string::npos) << errors::message(st.error());
  EXPECT_EQ(log.count("failed to PROCESS BATCH"), 1u);
  // The first hundred are settled; the last fifty wait in the queue, none of them is a failed charge.
  EXPECT_EQ(ch->CountAll(), 50u);
  EXPECT_EQ(ch->countPrefix("CHAX"), 0u);

  chain.hooks->beforeSend = nullptr;
  batches = groups();
  ASSERT_TRUE(batches) << errors::message(batches.error());
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].BatchSize(), 50u);
  st = (*batches)[0].Process();
  ASSERT_TRUE(st) << errors::message(st.error());
  EXPECT_EQ(*st, std::vector<int64_t>(50, server::trans::BatchStatusSettled));
  EXPECT_EQ(ch->CountAll(), 0u);
  EXPECT_EQ(ch->countPrefix("CHAX"), 0u);
}

TEST_F(BatchTest, GroupsByTenantAcrossSpacesAndMapsLegacyRecords) {
  const Address tenant2 = Address(std::array<uint8_t, 20>{0x7e, 2});
  const Address space2 = Address(std::array<uint8_t, 20>{0x5b});
  // The tenant's charges carry an operation the factory does not know (it skips them).
  queue(1, space.contents[0], uint64_t(kNow + 1), space.space, tenant, "", 7);
  queue(2, space.contents[1], uint64_t(kNow + 2), space.space, tenant2);
  queue(3, space.contents[0], uint64_t(kNow + 3), space2, tenant2);
  // A record of the older layout (owner = user, no space in its key), for content 2 of the tenant.
  const auto legacyUser = userKey(4);
  ChannelDetail d;
  d.OpCode = 7;
  d.Amount = eth::BigInt(0L);
  d.To = space.contents[2];
  d.Sig = chit(legacyUser, legacyUser.address(), d.To, d.Amount, kNow + 4);
  eth::Bytes key = server::vyn_db::concat("CHAN", legacyUser.address().view(), legacyUser.address().view());
  for (int s = 7; s >= 0; --s) key.push_back(uint8_t(uint64_t(kNow + 4) >> (8 * s)));
  ASSERT_TRUE(store.db->put(key, *d.encode()));

  auto mapper = [&](const Address& content) -> errors::Result<Address> {
    if (content == space.contents[2]) return tenant;
    return std::unexpected(errors::Str("unknown content"));
  };
  auto batches = groups(noContext(), mapper);
  ASSERT_TRUE(batches) << errors::message(batches.error());
  ASSERT_EQ(batches->size(), 3u);
  std::map<std::pair<Address, Address>, size_t> sizes;
  for (auto& b : *batches) sizes[{b.GetSpaceAddress(), b.GetTenant()}] = b.BatchSize();
  EXPECT_EQ((sizes[{space.space, tenant}]), 2u);  // with the legacy record
  EXPECT_EQ((sizes[{space.space, tenant2}]), 1u);
  EXPECT_EQ((sizes[{space2, tenant2}]), 1u);
  EXPECT_EQ(log.field("MAPPED legacy channel records to TENANT", "cnt mapped"), "1");
  EXPECT_EQ(log.field("MAPPED legacy channel records to TENANT", "cnt errors"), "0");
  EXPECT_EQ(log.count("found BATCH FLUSH group space"), 1u);

  // The tenant's batch fails on the chain: the legacy record leaves the key it was read from and is kept as
  // a failed charge under its tenant.
  for (auto& b : *batches) {
    if (!(b.GetSpaceAddress() == space.space && b.GetTenant() == tenant)) continue;
    auto st = b.Process();
    ASSERT_TRUE(st) << errors::message(st.error());
    EXPECT_EQ(*st, (std::vector<int64_t>{1000, 1000}));
  }
  EXPECT_FALSE(*store.db->has(key));
  auto failedKey = ChannelDB::makeChannelKey("CHAX", space.space, tenant, legacyUser.address(), uint64_t(kNow + 4));
  EXPECT_TRUE(*store.db->has(failedKey));
  EXPECT_EQ(ch->CountAll(), 2u);  // the other tenant's and the other space's
}

TEST_F(BatchTest, ContextHashesByDayPartition) {
  const uint64_t day1 = 1'750'032'000'000, day2 = day1 + 86'400'000;
  queue(1, space.contents[0], day1 + 10, space.space, tenant, R"({"a":"1"})");
  queue(2, space.contents[0], day1 + 20, space.space, tenant);  // no context
  queue(3, space.contents[1], day2 + 5, space.space, tenant, R"({"b":"2"})");
  queue(4, space.contents[1], day2 + 86'000'000, space.space, tenant, R"({"c":"3"})");  // after every partition
  BatchContexts seen;
  auto writer = [&](const id::ID& s, const id::ID& t, const BatchContexts& c) -> errors::Result<ContextPartitions> {
    EXPECT_EQ(s, id::NewID(id::QSpace, space.space.view()));
    EXPECT_EQ(t, id::NewID(id::Tenant, tenant.view()));
    seen = c;
    // The writer's order is not time order; the second day's hash is short.
    return ContextPartitions{{day2 + 5, day1 + 10}, {eth::Bytes{0xd2, 0xd2}, eth::Bytes(40, 0xd1)}};
  };
  auto batches = groups(writer);
  ASSERT_TRUE(batches);
  auto hashes = (*batches)[0].storeBatchContext();
  ASSERT_TRUE(hashes) << errors::message(hashes.error());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ((seen[ethutils::ContextKey{userKey(1).address(), day1 + 10}].at("a")), "1");
  eth::Hash d1, d2;
  std::fill(d1.begin(), d1.end(), 0xd1);
  d2[0] = d2[1] = 0xd2;
  const std::map<uint64_t, eth::Hash> want = {
      {day1 + 10, d1}, {day1 + 20, eth::Hash()}, {day2 + 5, d2}, {day2 + 86'000'000, eth::Hash()}};
  const auto& recs = (*batches)[0].Records();
  ASSERT_EQ(hashes->size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ((*hashes)[i], want.at(recs[i].TsMillis)) << recs[i].TsMillis;

  // A writer that fails: nothing is settled, every record stays queued.
  auto failing = [](const id::ID&, const id::ID&, const BatchContexts&) -> errors::Result<ContextPartitions> {
    return std::unexpected(errors::Str("content node down"));
  };
  auto again = groups(failing);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)[0].Process());
  EXPECT_EQ(log.count("STORE BATCH CONTEXT failed"), 1u);
  EXPECT_EQ(ch->CountAll(), 4u);
}

TEST_F(BatchTest, AStoredSignatureThatNoLongerMatchesStopsTheBatch) {
  queue(1, space.contents[0], uint64_t(kNow + 1), space.space, tenant);
  // Stored with the signature of another key.
  ChannelDetail d;
  d.OpCode = 1;
  d.Amount = eth::BigInt(0L);
  d.To = space.contents[0];
  const auto forger = userKey(9), victim = userKey(2);
  d.Sig = chit(forger, victim.address(), d.To, d.Amount, kNow + 2);
  ASSERT_FALSE(*ch->PutDetail(space.space, tenant, victim.address(), uint64_t(kNow + 2), d));
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    factoryTxs += tx.to == space.contentFactory;
    return {};
  };
  auto batches = groups();
  ASSERT_TRUE(batches);
  auto st = (*batches)[0].Process();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Message(), "stored signature is not compatible with derived value: " +
                                       forger.address().hex() + ", " + victim.address().hex());
  EXPECT_EQ(factoryTxs, 0);
  EXPECT_EQ(ch->CountAll(), 2u);
  // Without a KMS account there is no batch processing.
  EXPECT_EQ(GetChannelTenantGroups(5, ch, nullptr, space.space, noContext(), nullptr).error()->Message(),
            "should not be in batch processing when instance is not a configured KMS: 5 batch size");
}

}  // namespace
}  // namespace vyn::channel
