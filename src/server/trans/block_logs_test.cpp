/*
 * Checks the block-log scans at two levels. The window arithmetic runs against a stub client that
 * records each log query, so bounds, handler calls and closes can be compared with a table of
 * cases. The library, tenant, event and group readers run against a simulated chain whose content
 * space is deployed once for the suite. Those chain tests share that state, so the exact counts of
 * one library and one tenant hold only while no other test of the fixture creates more.
 */
#include "src/server/trans/block_logs.hpp"

#include <gtest/gtest.h>

#include "eth/common/keccak.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/server/trans/catalogue.hpp"
#include "tests/chainsim/raw_code.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::trans {
namespace {

using eth::Address;

// A client that answers only the head and log queries, and records the windows asked for.
class WindowClient final : public ChainClient {
 public:
  explicit WindowClient(uint64_t head) : head_(head) {}
  eth::Result<eth::Bytes> codeAt(const Address&, std::optional<uint64_t>) override { return no(); }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg&, std::optional<uint64_t>) override { return no(); }
  eth::Result<eth::Bytes> pendingCodeAt(const Address&) override { return no(); }
  eth::Result<uint64_t> pendingNonceAt(const Address&) override { return no(); }
  eth::Result<eth::uint256> suggestGasPrice() override { return no(); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg&) override { return no(); }
  eth::Result<void> sendTransaction(const eth::Transaction&) override { return no(); }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override {
    // Relies on the scan setting a start block in each query. An absent end is recorded as -1,
    // which cannot be mistaken for a block number.
    windows.emplace_back(int64_t(*q.fromBlock), q.toBlock ? int64_t(*q.toBlock) : -1);
    return std::vector<eth::Log>{};
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery&, std::shared_ptr<eth::event::Chan<eth::Log>>) override {
    return no();
  }
  eth::Result<uint64_t> networkID() override { return no(); }
  eth::Result<uint64_t> chainID() override { return no(); }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t>) override {
    eth::Header h;
    h.number = head_;
    return h;
  }
  eth::Result<eth::uint256> balanceAt(const Address&, std::optional<uint64_t>) override { return no(); }
  eth::Result<uint64_t> nonceAt(const Address&, std::optional<uint64_t>) override { return no(); }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash&) override { return no(); }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash&) override {
    return no();
  }
  void close() override { ++closed; }

  std::vector<std::pair<int64_t, int64_t>> windows;  // -1: open end
  int closed = 0;

 private:
  static std::unexpected<eth::Error> no() { return std::unexpected(eth::Error("not offered")); }
  uint64_t head_;
};

TEST(VisitBlockLogs, WindowsOfAThousandBlocks) {
  using W = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* what;
    std::optional<int64_t> from, to;
    W windows;
    int64_t next;
  };
  // With the head at 1500, an open scan asks for 0 to 999, then from 1000 with no end, and answers
  // 1501. A given end is not cut to the head: 2500 still yields a window from 2000 to 2500. A
  // start of 10 with an end of 5 asks for nothing, yet answers 5 + 1 = 6.
  const Case cases[] = {
      {"0 to 2500", 0, 2500, {{0, 999}, {1000, 1999}, {2000, 2500}}, 2501},
      {"start after end", 10, 5, {}, 6},
      {"only block 0", std::nullopt, 0, {{0, 0}}, 1},
      {"negative start", -5, 999, {{0, 999}}, 1000},
      {"up to the head", std::nullopt, std::nullopt, {{0, 999}, {1000, -1}}, 1501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh client for each case starts its window list and close count from nothing; the test's
    // own pointer keeps it readable after the scan has closed it.
    auto client = std::make_shared<WindowClient>(1500);
    int calls = 0;
    LogFilter f;
    f.fromBlock = c.from;
    f.toBlock = c.to;
    auto next = VisitBlockLogs([&]() -> errors::Result<ClientPtr> { return client; }, f,
                               [&](const std::vector<eth::Log>&) -> errors::Result<void> {
                                 ++calls;
                                 return {};
                               });
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, c.next);
    EXPECT_EQ(client->windows, c.windows);
    EXPECT_EQ(calls, int(c.windows.size()));
    // The count must be exactly one, so a second close fails as well, and the close is due even
    // when no window was asked for.
    EXPECT_EQ(client->closed, 1);
  }
  // A handler error ends the scan before the next window.
  auto client = std::make_shared<WindowClient>(0);
  int calls = 0;
  LogFilter f;
  f.toBlock = 2500;
  auto err = VisitBlockLogs([&]() -> errors::Result<ClientPtr> { return client; }, f,
                            [&](const std::vector<eth::Log>&) -> errors::Result<void> {
                              // Blocks 0 to 2500 make three windows; failing on the second call
                              // leaves 2000 to 2500 unasked, hence the two recorded windows
                              // expected below.
                              if (++calls == 2) return std::unexpected(errors::Str("stop"));
                              return {};
                            });
  ASSERT_FALSE(err);
  EXPECT_EQ(errors::message(err.error()), "stop");
  EXPECT_EQ(client->windows.size(), 2u);
}

class ChainScans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new tests::chainsim::SimChain(4);
    tmKeep_ = new TransManPtr(chain_->Manager(0));
    tm_ = tmKeep_->get();
    auto s = tests::chainsim::DeployContentSpace(*tm_, 0);
    ASSERT_TRUE(s) << errors::message(s.error());
    space_ = new tests::chainsim::ContentSpace(*s);
  }
  // Releases in the reverse order of creation, the chain last, as the manager came from it. If
  // set-up stopped early, space_ is still null and deleting it does nothing.
  static void TearDownTestSuite() {
    delete space_;
    delete tmKeep_;
    delete chain_;
  }
  static inline tests::chainsim::SimChain* chain_ = nullptr;
  static inline TransManPtr* tmKeep_ = nullptr;
  static inline TransactionManager* tm_ = nullptr;
  static inline tests::chainsim::ContentSpace* space_ = nullptr;
};

TEST_F(ChainScans, LibrariesAndNamedEvents) {
  std::vector<std::pair<Address, Address>> libs;
  ASSERT_TRUE(FindAndProcessAllLibraries(chain_->Maker(), [&](const Address& s, const Address& l) -> errors::Result<void> {
    libs.emplace_back(s, l);
    return {};
  }));
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0], std::pair(space_->space, space_->library));

  // Two references to one event collect its id once.
  auto recs = FindBlockEvents(chain_->Maker(), {{"createlibrary", ""}, {"CreateLibrary", "BaseContentSpace"}},
                              std::nullopt, std::nullopt, {});
  ASSERT_TRUE(recs) << errors::message(recs.error());
  ASSERT_EQ(recs->size(), 1u);
  const EventRecord& r = (*recs)[0];
  EXPECT_EQ(r.EventName, "CreateLibrary");
  EXPECT_EQ(r.ContractName, "BaseContentSpace");
  EXPECT_EQ(r.Address, space_->space.hex());
  EXPECT_EQ(r.Data.at("libraryAddress").asAddress(), space_->library);
  EXPECT_EQ(r.TxHash.size(), 66u);
  EXPECT_GT(r.BlockNumber, 0u);

  // A known event with no log at this address gives an empty list, whereas an unknown name, as in
  // the next query, is an error.
  auto none = FindBlockEvents(chain_->Maker(), {{"RightsChanged", ""}}, 0, std::nullopt, {space_->space});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto misspelt = FindBlockEvents(chain_->Maker(), {{"CreateLibary", ""}}, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(errors::message(misspelt.error()), "event name 'createlibary' not found. perhaps you meant 'createlibrary'");
}

TEST_F(ChainScans, TenantsGroupsAndTheirAdminGroup) {
  namespace cb = contracts::build;
  auto client = *chain_->Maker()();
  auto tenant = tm_->ExecWaitDeploy<cb::BaseTenantSpace>([&](const eth::bind::TransactOpts& o) {
    return cb::DeployBaseTenantSpace(o, client, space_->space, "a tenant", tm_->GetAddress());
  });
  ASSERT_TRUE(tenant) << errors::message(tenant.error());
  auto sp = *cb::NewBaseContentSpace(space_->space, client);
  auto g = tm_->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return sp.CreateGroup(o); }, true);
  ASSERT_TRUE(g);
  // A transaction hands back no return value, so the new group's address is taken from the
  // CreateGroup log it left.
  const Address group = FindAndUnpackCreateGroup(g->logs)->GroupAddress;

  struct Seen {
    Address space, tenant;
    std::optional<Address> admin;
  };
  auto scan = [&] {
    std::vector<Seen> out;
    auto ok = FindAndProcessAllTenants(chain_->Maker(), [&](const Address& s, const Address& t,
                                                           const std::optional<Address>& a) -> errors::Result<void> {
      out.push_back({s, t, a});
      return {};
    });
    // EXPECT, because a fatal ASSERT needs a function returning void and this lambda returns the
    // list; the condition keeps error() from being read on success.
    EXPECT_TRUE(ok) << (ok ? "" : errors::message(ok.error()));
    return out;
  };
  auto before = scan();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].space, space_->space);
  EXPECT_EQ(before[0].tenant, tenant->first);
  EXPECT_FALSE(before[0].admin);

  auto adminList = *tenant->second.GROUPIDADMIN(nullptr);
  // The list had no group before, so this one becomes its first entry, which is the entry reported
  // as the admin group.
  ASSERT_TRUE(tm_->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return tenant->second.AddGroup(o, adminList, group); },
                                 false));
  // Still one tenant, found by the same creation log; the admin group differs because it is read
  // from the contract's present state, not from that log.
  auto after = scan();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].admin, group);
  EXPECT_EQ(GetTenantAdminGroup(tenant->second), group);

  auto info = GetGroupInfo(client, group);
  ASSERT_TRUE(info) << errors::message(info.error());
  EXPECT_EQ(info->space, space_->space);
  // This test set no hash for the group: an empty text is a successful answer, unlike a hash read
  // that fails.
  EXPECT_EQ(info->objectHash, "");
  EXPECT_FALSE(GetGroupInfo(client, Address()));
}

TEST_F(ChainScans, AGroupWhoseHashCannotBeReadKeepsItsSpaceInTheError) {
  // Answers contentSpace() with the address 0x…77 and reverts every other call.
  const auto sel = eth::keccak256(std::string_view("contentSpace()"));
  // The selector is the first 4 bytes of keccak256("contentSpace()"); as no other call is
  // answered, the space can be read while the object hash read fails.
  const std::string runtime = "600035" "60e01c" "63" + eth::toHex(eth::BytesView(sel.data(), 4)) +
                              "14601457" "60006000fd" "5b" "6077" "600052" "6020" "6000" "f3";
  auto group = tests::chainsim::DeployRuntime(*tm_, runtime);
  ASSERT_TRUE(group) << errors::message(group.error());
  auto client = *chain_->Maker()();
  auto info = GetGroupInfo(client, *group);
  // Closed before the assertions, since a failed ASSERT would leave the test at once.
  client->close();
  ASSERT_FALSE(info);
  auto rec = errors::asError(info.error());
  ASSERT_TRUE(rec) << errors::message(info.error());
  EXPECT_EQ(rec->Op(), "GetGroupInfo");
  // The space survives in the error's fields: 0x77 padded to a 20-byte address, in the form hex()
  // gives.
  EXPECT_EQ(rec->GetField("space").first, eth::HexToAddress("0x0000000000000000000000000000000000000077").hex());
  EXPECT_EQ(rec->GetField("group").first, group->hex());
}

}  // namespace
}  // namespace vyn::server::trans
