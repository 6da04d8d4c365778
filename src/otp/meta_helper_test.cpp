/*
 * Exercises the meta helper against a simulated chain and checks each outcome either through the
 * helper itself or through contract objects bound directly to the tenant address. GoogleTest
 * builds a fresh fixture, and with it a new simulated target, for each test, so nothing carries
 * over between tests. Within one test the order of lines matters: later expectations rest on the
 * counters, bits and definitions that earlier lines wrote.
 */
#include "src/otp/meta_helper.hpp"

#include <gtest/gtest.h>

#include "src/contracts/build/CounterObject.hpp"
#include "src/ethutils/factory.hpp"
#include "src/otp/definition.hpp"
#include "src/otp/sim_fixture_test.hpp"

namespace vyn::otp {
namespace {

namespace cb = contracts::build;

// A success gives the empty text, so comparing the outcome with an expected error text also fails
// when the call unexpectedly succeeds.
template <class T>
std::string message(const errors::Result<T>& r) {
  return r ? std::string() : errors::message(r.error());
}

// Fields not set here keep their defaults, so two calls with equal arguments write the same bytes;
// the listing test relies on that when it compares a stored record.
OTPDef defOf(std::string id, OTPCode type, int64_t ts, const format::id::ID& target) {
  OTPDef d;
  d.ID = std::move(id);
  d.CreateMillis = ts;
  d.TargetId = target;
  d.Def = type;
  return d;
}

class MetaHelperOnChain : public ::testing::Test {
 protected:
  // The idents of the word groups deleted since the given block, in order.
  std::vector<std::string> deletedSince(uint64_t block) {
    // Bound to the tenant directly instead of through the helper, so the events are an independent
    // witness of what a deletion did.
    auto counter = *cb::NewCounterObject(t.tenant, t.chain.sim);
    eth::bind::FilterOpts o;
    o.start = block;
    auto it = *counter.FilterWordGroupDeleted(&o);
    std::vector<std::string> out;
    while (it->Next()) {
      std::string s(it->Event.Ident.begin(), it->Event.Ident.end());
      // The ident has a fixed length and is padded with zero bytes, so the text ends at the first
      // one. Without a zero byte, find answers npos and the whole ident is kept.
      out.push_back(s.substr(0, s.find('\0')));
    }
    return out;
  }
  // The newest block. Callers that want only later events start at this number plus one.
  uint64_t head() { return t.chain.sim->headerByNumber(std::nullopt)->number; }

  testing::SimTarget t;
};

TEST_F(MetaHelperOnChain, CountersSlotsAndBits) {
  auto h = t.Helper(t.tenantId);
  // Ordinal 13 of QOTPabc counts under the text QOTPabc:1, slot 5; increments answer the value before them.
  const std::string group = SegmentKey("QOTPabc", 13 / 8);
  EXPECT_EQ(group, "QOTPabc:1");
  EXPECT_EQ(*h->IncSegmentCounter(eth::asBytes(group), 13 % 8), 0u);
  EXPECT_EQ(*h->IncSegmentCounter(eth::asBytes(group), 13 % 8), 1u);
  auto counter = *cb::NewCounterObject(t.tenant, t.chain.sim);
  // Reads the contract without the helper, which pins down the ident and the slot: 13 / 8 = 1
  // gives the group and 13 % 8 = 5 the slot.
  EXPECT_EQ(*counter.GetCounter(nullptr, IdentOf(std::string_view("QOTPabc:1")), 5), 2u);
  // The neighbouring slot of the same group must stay untouched by the two increments.
  EXPECT_EQ(*h->GetSegmentCounter(eth::asBytes(group), 4), 0u);
  // The issue counter's ident holds the prefix twice.
  EXPECT_EQ(IssueCounterKey("QOTPabc"), "QOTPQOTPabc:SEGDIG");
  // Unlike an increment, an addition answers the value after it: 0 + 3 = 3.
  EXPECT_EQ(*h->AddSegmentCounter(eth::asBytes(IssueCounterKey("QOTPabc")), 0, 3), 3u);
  EXPECT_EQ(*h->GetSegmentCounter(eth::asBytes(IssueCounterKey("QOTPabc")), 0), 3u);
  // A key text longer than 32 bytes is cut after 32.
  const std::string longKey(40, 'k');
  EXPECT_EQ(*h->IncSegmentCounter(eth::asBytes(longKey), 0), 0u);
  EXPECT_EQ(*h->GetSegmentCounter(eth::asBytes(longKey.substr(0, 32)), 0), 1u);

  // Ordinal 300 of a type-2 definition is bit 44 of QOTPabc:1.
  auto client = *t.kms->MakeClient();
  server::trans::ClientCloser closer(client);
  auto writer = *cb::NewCounterObject(t.tenant, client);  // sends through the sealing client
  auto set = t.kms->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) {
        return writer.SetAndGetBit(o, IdentOf(std::string_view("QOTPabc:1")), 44);
      },
      true);
  ASSERT_TRUE(set) << message(set);
  EXPECT_TRUE(*h->CheckOTPBitOrd("QOTPabc", 300));
  // Ordinal 299 is the neighbouring bit, 43, of the same group.
  EXPECT_FALSE(*h->CheckOTPBitOrd("QOTPabc", 299));
  // Ordinal 44 has the same bit number but lies in group 0, so this fails if the group is left out
  // of the lookup.
  EXPECT_FALSE(*h->CheckOTPBitOrd("QOTPabc", 44));

  EXPECT_TRUE(*h->CheckAdminAddr(t.kms->GetAddress()));
  EXPECT_FALSE(*h->CheckAdminAddr(t.chain.keys[2].address()));
  // Counted just before Close, because the sealing client made above is still open; only the
  // difference of one belongs to the helper.
  const int open = t.chain.OpenClients();
  h->Close();
  EXPECT_EQ(t.chain.OpenClients(), open - 1);
}

TEST_F(MetaHelperOnChain, DefinitionsListedInOrder) {
  auto h = t.Helper(t.tenantId);
  // A tenant without definitions gives an empty list, not an error.
  EXPECT_TRUE(h->ListOTPDefs()->empty());
  // Two with the same create time are ordered by id; the list order is the order of writing.
  for (auto [id, ts] : {std::pair{"QOTPzz", 20}, {"QOTPbb", 10}, {"QOTPaa", 20}}) {
    auto d = defOf(id, OTPCodeNTP, ts, t.tenantId);
    ASSERT_FALSE(h->StoreDefFunc(eth::asBytes(d.ID), eth::asBytes(*d.Write())));
  }
  // Issues one code of QOTPaa alone, so the count of 1 expected below must come from that
  // definition's own issue counter.
  ASSERT_EQ(*h->IncSegmentCounter(eth::asBytes(IssueCounterKey("QOTPaa")), 0), 0u);
  auto list = h->ListOTPDefs();
  ASSERT_TRUE(list) << message(list);
  std::vector<std::string> ids;
  for (auto& d : *list) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"QOTPbb", "QOTPaa", "QOTPzz"}));
  EXPECT_EQ((*list)[1].CurrentCnt, 1);
  EXPECT_EQ(*h->GetFunc(eth::asBytes("QOTPbb")), eth::toBytes(*defOf("QOTPbb", OTPCodeNTP, 10, t.tenantId).Write()));
  // An unknown id is not an error either: the helper answers empty bytes, and readers of
  // definitions must cope with them.
  EXPECT_TRUE(h->GetFunc(eth::asBytes("QOTPnone"))->empty());

  // A target without the list (the content space) stores the record but never lists it.
  auto sh = t.Helper(t.spaceId);
  auto d = defOf("QOTPsp", OTPCodeNTP, 1, t.spaceId);
  ASSERT_FALSE(sh->StoreDefFunc(eth::asBytes(d.ID), eth::asBytes(*d.Write())));
  EXPECT_FALSE(sh->GetFunc(eth::asBytes(d.ID))->empty());
  EXPECT_EQ(message(sh->ListOTPDefs()),
            "target object is not tenant contract a/o does not support listing, target addr: " +
                eth::toChecksumHex(t.space.space));
}

TEST_F(MetaHelperOnChain, DeletionRemovesRecordListItemAndGroups) {
  auto h = t.Helper(t.tenantId);
  struct Case {
    std::string id;
    OTPCode type;
    uint32_t issued;
    std::vector<std::string> groups;  // deleted after the issue counter
  };
  // The expected groups run from 0 to issued / 8 for the NTP type and to issued / 256 for the
  // groups type, both ends included: 16 / 8 = 2 gives three groups, 256 / 256 = 1 gives two. With
  // nothing issued, only the issue counter is expected.
  const Case cases[] = {
      {"QOTPnone", OTPCodeNTP, 0, {}},
      {"QOTPntp", OTPCodeNTP, 16, {"QOTPntp:0", "QOTPntp:1", "QOTPntp:2"}},
      {"QOTPgrp", OTPCodeGroups, 256, {"QOTPgrp:0", "QOTPgrp:1"}},
  };
  for (const auto& c : cases) {
    auto d = defOf(c.id, c.type, 1, t.tenantId);
    ASSERT_FALSE(h->StoreDefFunc(eth::asBytes(d.ID), eth::asBytes(*d.Write())));
    if (c.issued) {
      ASSERT_EQ(*h->AddSegmentCounter(eth::asBytes(IssueCounterKey(c.id)), 0, c.issued), c.issued);
    }
    // Gives every case a non-zero counter in group 0, even the one that issued nothing, so that
    // the check after deletion can tell a deleted group from one left alone.
    ASSERT_TRUE(h->IncSegmentCounter(eth::asBytes(SegmentKey(c.id, 0)), 1));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Starts after the current head, so the deletions of the preceding cases are not counted
    // again.
    const uint64_t from = head() + 1;
    ASSERT_FALSE(h->DeleteOTP(defOf(c.id, c.type, 1, t.tenantId)));
    std::vector<std::string> want{IssueCounterKey(c.id)};
    want.insert(want.end(), c.groups.begin(), c.groups.end());
    EXPECT_EQ(deletedSince(from), want);
    EXPECT_TRUE(h->GetFunc(eth::asBytes(c.id))->empty());
    EXPECT_EQ(*h->GetSegmentCounter(eth::asBytes(IssueCounterKey(c.id)), 0), 0u);
    // With nothing issued no segment group is deleted, so the 1 written during the set-up is still
    // there.
    EXPECT_EQ(*h->GetSegmentCounter(eth::asBytes(SegmentKey(c.id, 0)), 1), c.issued ? 0u : 1u);
  }
  EXPECT_TRUE(h->ListOTPDefs()->empty());
}

TEST_F(MetaHelperOnChain, TenantOperationsGoThroughTheKmsManager) {
  auto h = t.Helper(t.spaceId);
  // The new tenant's name and owner are read back from its own contract, which shows that the
  // returned address is the deployed one.
  auto tenant = h->DeployTenant("acme", t.space.space, t.chain.keys[3].address(), std::nullopt);
  ASSERT_TRUE(tenant) << message(tenant);
  auto named = *cb::NewBaseTenantSpace(*tenant, t.chain.sim);
  EXPECT_EQ(*named.Name(nullptr), "acme");
  EXPECT_EQ(*named.Owner(nullptr), t.chain.keys[3].address());
  // The tenant's own pre-flight check of the token runs first (and refuses an unreadable token).
  auto sig = eth::Bytes(65, 1);
  auto e =
      h->CallFuncUintAddr(t.tenantId, ethutils::Ag4Bytes(), eth::BigInt(0), t.chain.keys[3].address(), "e30=", sig);
  EXPECT_EQ(errors::message(e), "pre-flight check of func call failed: " + t.tenantId.String() +
                                    ", d2771dee");  // applyGroups(bytes,uint256,address)
}

}  // namespace
}  // namespace vyn::otp
