/*
 * Runs whole inspections against contracts on a simulated chain and compares the attributes as
 * parsed JSON. The chain, its transaction manager and one content space are built once for the
 * suite, while each fixture test gets its own client, so a transaction sent by one test stays
 * visible to later ones. Fixture tests go through inspect, which joins preparing and running,
 * except the abort case: it takes the two steps itself because it needs its own caller and an
 * active unit around the run. The time zone case needs no chain.
 */
#include "src/server/inspect/contract_inspector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "eth/common/unit.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/Editable.hpp"
#include "tests/chainsim/raw_code.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

namespace vyn::server::inspect {
namespace {

namespace cb = contracts::build;
using nlohmann::json;

// Parses each value, so a text that is not valid JSON throws and fails the test.
json asJson(const AttribMap& m) {
  json out = json::object();
  for (auto& [k, v] : m) out[k] = json::parse(v);
  return out;
}

class InspectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain = new tests::chainsim::SimChain(2);
    tm = chain->Manager(0);
    space = new tests::chainsim::ContentSpace(*tests::chainsim::DeployContentSpace(*tm, 2));
  }
  static void TearDownTestSuite() {
    // The static pointer would otherwise keep its hold on the manager after the chain it came from
    // is deleted.
    tm.reset();
    delete space;
    delete chain;
  }
  void SetUp() override { client = *tm->MakeClient(); }
  void TearDown() override { client->close(); }

  // Errors from preparing and from running come back the same way, so a test need not know which
  // step refused. After a failed run the attributes read so far are dropped with the inspector.
  errors::Result<json> inspect(const std::string& addr, const std::string& type,
                               const eth::Address& spaceAddr = eth::Address{}) {
    auto cc = NewContractConfig(spaceAddr, addr, type, client);
    if (!cc) return std::unexpected(cc.error());
    auto r = (*cc)->CallContract();
    if (!r) return std::unexpected(r.error());
    return asJson((*cc)->Result());
  }

  static inline tests::chainsim::SimChain* chain = nullptr;
  static inline trans::TransManPtr tm;
  static inline tests::chainsim::ContentSpace* space = nullptr;
  trans::ClientPtr client;
};

TEST_F(InspectorTest, TypeNamesAreCaseInsensitiveAndUnknownOnesGiveTheFourLineMessage) {
  const auto obj = space->contents[0].lowerHex();
  for (const char* t : {"BaseContentInfo", "basecontentinfo", "BASECONTENTINFO", "baseContent"})
    EXPECT_TRUE(inspect(obj, t)) << t;

  auto bad = inspect(obj, "BaseThing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::message(bad.error()),
            "contract_type provided is INVALID : basething.\n"
            " Values allowed are (case insensitive):\n"
            "ownable | editable | container | nodeSpace | userSpace | accessIndexor | accessible \n"
            "baseContentSpace | baseContentType | baseLibrary | baseContent | baseContentInfo | baseAccessWallet | "
            "baseAccessControlGroup\n");

  // The type is a valid one here, so the refusal can only be about the address.
  auto badAddr = inspect("not-an-address", "ownable");
  ASSERT_FALSE(badAddr);
  EXPECT_EQ(errors::message(badAddr.error()), "string value does not convert to an address: not-an-address");
}

TEST_F(InspectorTest, AnAddressWithoutCodeGivesUndefinedAttributesNotAnError) {
  const std::string nobody = "0x00000000000000000000000000000000000000aa";
  auto all = inspect(nobody, "baseLibrary");
  ASSERT_TRUE(all) << errors::message(all.error());
  const json& m = *all;
  EXPECT_EQ(m["owner"], kUndefined);
  EXPECT_EQ(m["requiresReview"], kUndefined);
  EXPECT_EQ(m["tenantId"], kUndefined);
  EXPECT_EQ(m["version"], "");  // a failed version read is the empty text
  // Lists whose length read failed get no entry at all.
  EXPECT_FALSE(m.contains("contentTypes"));
  EXPECT_FALSE(m.contains("contributorGroups"));
  EXPECT_FALSE(m.contains("versionHashes"));
}

TEST_F(InspectorTest, ContentObjectAttributesAndVersionHashes) {
  const auto obj = space->contents[1];
  auto ed = *cb::NewEditable(obj, client);
  auto content = *cb::NewBaseContent(obj, client);
  // Two commits are needed to tell current from past: the second becomes objectHash, while the
  // first must still be found among versionHashes.
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return ed.Commit(o, "hq__first"); }, false));
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return ed.Commit(o, "hq__second"); }, false));
  // 255 is checked both ways below, as the number 255 and as 0xff. The other content object gets
  // no charge, which the zero case at the end relies on.
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return content.SetAccessCharge(o, eth::BigInt(255)); }, false));

  auto full = inspect(obj.lowerHex(), "baseContent");
  auto info = inspect(obj.lowerHex(), "BaseContentInfo");
  ASSERT_TRUE(full && info);
  EXPECT_EQ((*full)["accessCharge"], 255);
  EXPECT_EQ((*full)["accessChargeHex"], "0xff");
  EXPECT_EQ((*full)["owner"], tm->GetAddress().lowerHex());
  EXPECT_EQ((*full)["libraryAddress"], space->library.lowerHex());
  EXPECT_EQ((*full)["objectHash"], "hq__second");
  EXPECT_TRUE((*full)["canEdit"].is_boolean());
  EXPECT_FALSE((*full)["version"].get<std::string>().empty());
  ASSERT_TRUE((*full)["versionHashes"].is_object());
  EXPECT_TRUE((*full)["versionHashes"].contains("hq__first"));
  // versionHashes is keyed by hash, so two equal hashes would share a key and leave fewer entries
  // than the count.
  EXPECT_EQ((*full)["versionHashes"].size(), (*full)["countVersionHashes"].get<size_t>());

  // The info form has the same keys except the version hashes.
  json withoutHashes = *full;
  withoutHashes.erase("versionHashes");
  std::vector<std::string> fullKeys, infoKeys;
  for (auto& [k, v] : withoutHashes.items()) fullKeys.push_back(k);
  for (auto& [k, v] : info->items()) infoKeys.push_back(k);
  // The lists can be compared without sorting because a json object iterates its keys in sorted
  // order.
  EXPECT_EQ(fullKeys, infoKeys);

  // The editable ABI has no canPublish view.
  auto editable = inspect(obj.lowerHex(), "editable");
  ASSERT_TRUE(editable);
  EXPECT_EQ((*editable)["canPublish"], kUndefined);

  // A zero charge is written as bare "0x".
  auto zero = inspect(space->contents[0].lowerHex(), "baseContent");
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)["accessChargeHex"], "0x");
}

TEST_F(InspectorTest, ContainerListsAndTheLibraryTenantMeta) {
  auto lib = inspect(space->library.lowerHex(), "baseLibrary");
  ASSERT_TRUE(lib);
  EXPECT_TRUE((*lib)["contributorGroups"].is_array());
  // The content-type contracts view takes an address, so indexing it never succeeds.
  EXPECT_EQ((*lib)["contentTypeContracts"], json::array());
  EXPECT_TRUE((*lib)["tenantId"].is_string());

  auto sp = inspect(space->space.lowerHex(), "baseContentSpace");
  ASSERT_TRUE(sp);
  EXPECT_EQ((*sp)["name"], "a space");
  EXPECT_EQ((*sp)["contentFactory"], space->contentFactory.lowerHex());
}

TEST_F(InspectorTest, AWalletIsFoundThroughItsUserWhenASpaceIsGiven) {
  auto sp = *cb::NewBaseContentSpace(space->space, client);
  const eth::Address user = eth::HexToAddress("0x00000000000000000000000000000000000000b1");
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return sp.CreateUserWallet(o, user); }, true));
  auto wallet = sp.UserWallets(nullptr, user);
  ASSERT_TRUE(wallet);
  // A zero address would mean that no wallet was recorded for the user, and the lookup below would
  // have nothing to find.
  ASSERT_NE(*wallet, eth::Address{});

  auto through = inspect(user.lowerHex(), "BaseAccessWallet", space->space);
  ASSERT_TRUE(through);
  // Shows that the lookup replaced the address: the user address has no code, so reading it
  // directly gives [UNDEFINED], as the last part checks.
  EXPECT_EQ((*through)["contentSpace"], space->space.lowerHex());
  EXPECT_TRUE((*through)["currentTimestamp"].is_string());
  EXPECT_TRUE((*through)["getLibrary"].is_object());

  // Without a space the user address itself is inspected: no code there.
  auto direct = inspect(user.lowerHex(), "baseAccessWallet");
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)["contentSpace"], kUndefined);
  EXPECT_FALSE(direct->contains("currentTimestamp"));
}

// A contract whose every answer is 0xffffffffff: each count it reports is 2^40 - 1.
constexpr std::string_view kHugeCounts = "64ffffffffff60005260206000f3";
// One whose every answer is 9999: within the bound, but tens of thousands of calls for an access indexor.
constexpr std::string_view kLongLists = "61270f60005260206000f3";

TEST_F(InspectorTest, ACountBeyondTheBoundIsRefusedNotWalked) {
  auto huge = tests::chainsim::DeployRuntime(*tm, kHugeCounts);
  ASSERT_TRUE(huge) << errors::message(huge.error());
  for (const char* type : {"baseAccessControlGroup", "baseLibrary", "baseContentSpace", "accessIndexor",
                           "baseAccessWallet", "editable", "baseContent", "baseContentType"}) {
    // The refusal has to be quick as well as correct: walking 2^40 - 1 entries, about 1.1
    // trillion, would not end in this time. Each type gets its own clock.
    const auto start = std::chrono::steady_clock::now();
    auto r = inspect(huge->hex(), type);
    ASSERT_FALSE(r) << type;
    EXPECT_NE(errors::message(r.error()).find("entries for"), std::string::npos) << errors::message(r.error());
    EXPECT_NE(errors::message(r.error()).find("more than the 10000 that are read"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << type;
  }
  // A type without lists reads as before.
  EXPECT_TRUE(inspect(huge->hex(), "ownable"));
}

// The chain client of an inspection that aborts the unit it runs in at its n-th view call, as the RPC layer's
// time limit would.
class StoppingCaller final : public eth::bind::ContractCaller {
 public:
  // raiseAt counts from one. The guard is held by reference and must outlive this caller.
  StoppingCaller(trans::ClientPtr inner, eth::CallGuard& unit, int raiseAt)
      : inner_(std::move(inner)), unit_(unit), raiseAt_(raiseAt) {}
  eth::Result<eth::Bytes> codeAt(const eth::Address& a, std::optional<uint64_t> block) override {
    return inner_->codeAt(a, block);
  }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& msg, std::optional<uint64_t> block) override {
    // The unit is aborted before the call is forwarded, so this call is still counted and passed
    // on; the inspector notices at its check before the next one. The equality makes it fire once.
    if (++calls == raiseAt_) unit_.abort();
    return inner_->callContract(msg, block);
  }
  int calls = 0;

 private:
  trans::ClientPtr inner_;
  eth::CallGuard& unit_;
  int raiseAt_;
};

TEST_F(InspectorTest, TheUnitsAbortEndsALongInspection) {
  auto longLists = tests::chainsim::DeployRuntime(*tm, kLongLists);
  ASSERT_TRUE(longLists) << errors::message(longLists.error());
  auto unit = std::make_shared<eth::CallGuard>();
  auto caller = std::make_shared<StoppingCaller>(client, *unit, 50);
  auto cc = NewContractConfig(eth::Address{}, longLists->hex(), "accessIndexor", caller);
  ASSERT_TRUE(cc);
  // The inspector finds the unit through this scope, so it has to be open before CallContract. It
  // stays open to the end of the test and covers the second inspection too.
  eth::UnitScope scope(unit);  // the inspection runs in the unit, as an RPC call's does
  auto r = (*cc)->CallContract();
  ASSERT_FALSE(r);
  EXPECT_NE(errors::message(r.error()).find("time limit"), std::string::npos) << errors::message(r.error());
  EXPECT_EQ(caller->calls, 50);  // no call after the unit was aborted

  // Already aborted: no call at all.
  auto again = NewContractConfig(eth::Address{}, longLists->hex(), "ownable", caller);
  // Preparing still succeeds in an aborted unit; the refusal comes from CallContract, whose check
  // runs before its first view call.
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->CallContract());
  EXPECT_EQ(caller->calls, 50);
}

TEST(LocalTimeText, WritesTheZoneOffsetOrZ) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; afterwards old only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(0), "1970-01-01T00:00:00Z");
  setenv("TZ", "XYZ-5:30", 1);  // five and a half hours east of UTC
  tzset();
  EXPECT_EQ(LocalTimeText(0), "1970-01-01T05:30:00+05:30");
  // A TZ offset without a sign lies west of UTC: 3600 seconds is 01:00 UTC, and three hours less
  // is 22:00 on the day before.
  setenv("TZ", "ABC3", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(3600), "1969-12-31T22:00:00-03:00");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // Makes the C library take up the restored zone, so later tests do not run in this one's.
  tzset();
}

}  // namespace
}  // namespace vyn::server::inspect
