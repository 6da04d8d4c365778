// The content contracts through their generated bindings on a simulated chain: the two ways of setting up a
// content space, the logs the node's callers read from receipts, list views past their end, fallbacks, and the
// access levels.
#include <functional>

#include "src/contracts/build/20200206/BaseAccessWalletFactory.hpp"
#include "src/contracts/build/20200206/BaseContentFactory.hpp"
#include "src/contracts/build/20200206/BaseContentFactoryExt.hpp"
#include "src/contracts/build/20200206/BaseFactory.hpp"
#include "src/contracts/build/20200206/BaseGroupFactory.hpp"
#include "src/contracts/build/20200206/BaseLibraryFactory.hpp"
#include "src/contracts/build/20200803/BaseContentFactory.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseAccessWalletFactory.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentFactory.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseGroupFactory.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/BaseLibraryFactory.hpp"
#include "src/contracts/build/BaseTypeFactory.hpp"
#include "src/contracts/build/ContentFactoryHelper.hpp"
#include "src/contracts/build/KmsManager.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/contracts/chain.hpp"

namespace vyn::tests::contracts {
namespace {

namespace cb = vyn::contracts::build;
namespace v6 = vyn::contracts::build::v20200206;

// A log's first topic is the Keccak hash of the event's signature, so the parameter types must be
// spelled exactly as the contracts declare them; a slip here makes the lookups find no log.
const eth::Hash kCreateLibrary = topicOf("CreateLibrary(address)");
const eth::Hash kCreateGroup = topicOf("CreateGroup(address)");
const eth::Hash kGetAccessWallet = topicOf("GetAccessWallet(address)");
const eth::Hash kContentObjectCreated = topicOf("ContentObjectCreated(address,address,address)");

// The address in the first (only) word of the first log with the given topic.
Address createdBy(const eth::Receipt& r, const eth::Hash& topic) {
  // The checks are non-fatal because GoogleTest's ASSERT macros need a void function. A missing
  // log is recorded as a failure and the caller goes on with the zero address.
  auto logs = logsOf(r, topic);
  EXPECT_FALSE(logs.empty()) << "no log of the creation";
  if (logs.empty() || logs[0].data.size() < 32) return {};
  Address a;
  // The ABI pads an address on the left to a 32-byte word, so bytes 0 to 11 are padding and bytes
  // 12 to 31 are the address. ContentObjectCreated carries three addresses; the new object is
  // taken from the first word.
  std::copy_n(logs[0].data.begin() + 12, 20, a.begin());
  return a;
}

// What createSpace leaves on the chain. The two bindings are optional because a binding exists
// only once its contract has been deployed.
struct Space {
  std::optional<cb::BaseContentSpace> space;
  std::optional<cb::KmsManager> kms;
  Address spaceAt, kmsAt;
  // type, library, content, wallet and group factories
  std::vector<Address> factories;
  // Transactions sent during setup, counting deployments and setter calls but not views.
  int sent = 0;
};

// Sets up a content space with its KMS manager and factories one transaction at a time, in the node's order;
// dated picks the 20200206 factories (no helper, no constructor arguments).
Space createSpace(Chain& c, const Account& owner, bool dated) {
  Space s;
  auto o = c.opts(owner);
  // Setter calls go through here, so that each is mined before the next one is sent and is counted
  // once.
  auto ok = [&](const eth::Result<eth::Transaction>& tx) {
    MINED(c, tx);
    ++s.sent;
  };
  // Generic because each Deploy function returns its own type. It keeps only the address; the
  // space and the KMS manager are deployed by hand below because their bindings are needed as
  // well.
  auto deploy = [&](const auto& d) {
    ++s.sent;
    return c.deployed(d).address;
  };
  auto sd = c.deployed(cb::DeployBaseContentSpace(o, c.sim, "a space"));
  ++s.sent;
  s.space.emplace(sd.binding);
  s.spaceAt = sd.address;
  auto kd = c.deployed(cb::DeployKmsManager(o, c.sim));
  ++s.sent;
  s.kms.emplace(kd.binding);
  s.kmsAt = kd.address;
  // The current factories take this address in their constructors, so the space has to be deployed
  // before them.
  const Address sp = s.spaceAt;
  ok(s.space->SetKmsManager(o, s.kmsAt));
  const Address type =
      dated ? deploy(v6::DeployBaseFactory(o, c.sim)) : deploy(cb::DeployBaseTypeFactory(o, c.sim, sp));
  ok(s.space->SetFactory(o, type));
  EXPECT_EQ(*s.space->Factory(nullptr), type);
  Address lib, content, wallet, group;
  if (dated) {
    lib = deploy(v6::DeployBaseLibraryFactory(o, c.sim));
    content = deploy(v6::DeployBaseContentFactory(o, c.sim));
    wallet = deploy(v6::DeployBaseAccessWalletFactory(o, c.sim));
    group = deploy(v6::DeployBaseGroupFactory(o, c.sim));
  } else {
    lib = deploy(cb::DeployBaseLibraryFactory(o, c.sim, sp));
    // The helper goes out before the content factory, whose constructor takes its address. This is
    // the one transaction the dated set does not have.
    const Address helper = deploy(cb::DeployContentFactoryHelper(o, c.sim));
    content = deploy(cb::DeployBaseContentFactory(o, c.sim, sp, helper));
    wallet = deploy(cb::DeployBaseAccessWalletFactory(o, c.sim, sp));
    group = deploy(cb::DeployBaseGroupFactory(o, c.sim, sp));
  }
  // Setters come after all the deployments, in a different order from them. None of the factories
  // is used until its setter is mined.
  ok(s.space->SetWalletFactory(o, wallet));
  ok(s.space->SetLibraryFactory(o, lib));
  ok(s.space->SetContentFactory(o, content));
  ok(s.space->SetGroupFactory(o, group));
  // Tests address this list by position: 0 type, 1 library, 2 content, 3 wallet, 4 group. Keep the
  // order when adding a factory.
  s.factories = {type, lib, content, wallet, group};
  return s;
}

// One space of the current factories with a library, a content object, a group and a user's wallet, shared
// by the tests of this suite.
class ContentSpace : public ::testing::Test {
 protected:
  // Each step needs the one before it: the library is made through the space, the content through
  // the library, and both addresses are read from the receipts of those transactions. Tests change
  // these contracts without undoing it, so a test that needs a clean object makes its own.
  static void SetUpTestSuite() {
    // Set before anything else, since owner(), user() and the other account helpers read through
    // c_.
    c_ = new Chain(5);
    auto& c = *c_;
    s_ = new Space(createSpace(c, owner(), false));
    auto o = c.opts(owner());
    // The locator is registered under the text id that the space derives from the account's
    // address. The KMS test later looks up the same id and expects this URL back.
    auto id = s_->space->GetKMSID(nullptr, kmsAcct().addr);
    ASSERT_FALSE(id.err) << id.err->message;
    MINED(c, s_->kms->AddKMSLocator(o, *id, bytesOf("https://kms.example")));
    auto lib = MINED(c, s_->space->CreateLibrary(o, kmsAcct().addr));
    libAt_ = createdBy(lib, kCreateLibrary);
    lib_ = new cb::BaseLibrary(*cb::NewBaseLibrary(libAt_, c.sim));
    auto ct = MINED(c, lib_->CreateContent(o, Address()));
    contentAt_ = createdBy(ct, kContentObjectCreated);
    content_ = new cb::BaseContent(*cb::NewBaseContent(contentAt_, c.sim));
    auto g = MINED(c, s_->space->CreateGroup(o));
    groupAt_ = createdBy(g, kCreateGroup);
    group_ = new cb::BaseAccessControlGroup(*cb::NewBaseAccessControlGroup(groupAt_, c.sim));
    // A transaction hands no return value to its sender, so the new wallet's address is read from
    // the space's UserWallets view once the transaction is mined.
    MINED(c, s_->space->GetAccessWallet(c.opts(user())));
    walletAt_ = *s_->space->UserWallets(nullptr, user().addr);
    wallet_ = new cb::AccessIndexor(*cb::NewAccessIndexor(walletAt_, c.sim));
  }
  // Bindings go first and the chain last, as they were all built on its simulator. If setup
  // stopped early the remaining pointers are still null, which delete accepts.
  static void TearDownTestSuite() {
    delete wallet_;
    delete group_;
    delete content_;
    delete lib_;
    delete s_;
    delete c_;
  }
  static const Account& owner() { return c_->acct[0]; }
  static const Account& user() { return c_->acct[1]; }
  static const Account& stranger() { return c_->acct[2]; }
  static const Account& kmsAcct() { return c_->acct[3]; }
  // Makes a fresh content object owned by owner() in the shared library, for tests that must not
  // see rights or versions left on contentAt_.
  Address newContent() {
    auto r = MINED(*c_, lib_->CreateContent(c_->opts(owner()), Address()));
    return createdBy(r, kContentObjectCreated);
  }

  // Static because GoogleTest constructs a new fixture object for each test, while the chain and
  // its contracts are to outlive them all.
  static inline Chain* c_ = nullptr;
  static inline Space* s_ = nullptr;
  static inline cb::BaseLibrary* lib_ = nullptr;
  static inline cb::BaseContent* content_ = nullptr;
  static inline cb::BaseAccessControlGroup* group_ = nullptr;
  static inline cb::AccessIndexor* wallet_ = nullptr;
  static inline Address libAt_, contentAt_, groupAt_, walletAt_;
};

TEST_F(ContentSpace, EachFactorySetTakesItsNumberOfTransactionsAndIsWired) {
  struct Case {
    bool dated;
    int transactions;
  };
  // Both sets share 5 transactions up to SetFactory: two deployments, SetKmsManager, the type
  // factory and its setter. The current set adds 5 deployments and 4 setters, making 14; the dated
  // set has no helper and ends at 13.
  for (auto [dated, transactions] : {Case{false, 14}, Case{true, 13}}) {
    SCOPED_TRACE(dated ? "20200206 factories" : "current factories");
    auto s = createSpace(*c_, owner(), dated);
    EXPECT_EQ(s.sent, transactions);
    const Address sp = s.spaceAt;
    EXPECT_EQ(*s.space->KmsManAddr(nullptr), s.kmsAt);
    EXPECT_EQ(*s.space->LibraryFactory(nullptr), s.factories[1]);
    EXPECT_EQ(*s.space->ContentFactory(nullptr), s.factories[2]);
    EXPECT_EQ(*s.space->WalletFactory(nullptr), s.factories[3]);
    EXPECT_EQ(*s.space->GroupFactory(nullptr), s.factories[4]);
    if (!dated) {
      // One binding serves five kinds of factory: a call is selected by the hash of the function's
      // signature, so ContentSpace resolves on any contract that has that view. The dated
      // factories are left out, as they were given no space address.
      for (auto& f : s.factories) EXPECT_EQ(*cb::NewBaseLibraryFactory(f, c_->sim)->ContentSpace(nullptr), sp);
    }
    // The space creates through its factories: a library, content in it, a group and a wallet.
    auto o = c_->opts(owner());
    auto lib =
        *cb::NewBaseLibrary(createdBy(MINED(*c_, s.space->CreateLibrary(o, kmsAcct().addr)), kCreateLibrary), c_->sim);
    EXPECT_EQ(*lib.ContentSpace(nullptr), sp);
    auto content =
        *cb::NewBaseContent(createdBy(MINED(*c_, lib.CreateContent(o, Address())), kContentObjectCreated), c_->sim);
    EXPECT_EQ(*content.LibraryAddress(nullptr), lib.BaseLibraryCaller::contract->address());
    EXPECT_EQ(*content.ContentSpace(nullptr), sp);
    auto group = *cb::NewBaseAccessControlGroup(createdBy(MINED(*c_, s.space->CreateGroup(o)), kCreateGroup), c_->sim);
    EXPECT_EQ(*group.ContentSpace(nullptr), sp);
    // The user already has a wallet in the shared space. Wallets are kept per space, so this call
    // makes another one here.
    MINED(*c_, s.space->GetAccessWallet(c_->opts(user())));
    auto wallet = *cb::NewAccessIndexor(*s.space->UserWallets(nullptr, user().addr), c_->sim);
    EXPECT_EQ(*wallet.ContentSpace(nullptr), sp);
  }
}

TEST_F(ContentSpace, AccessLevelsAreOneTenAndAHundred) {
  struct Levels {
    const char* what;
    eth::bind::CallResult<uint8_t> see, access, edit;
  };
  cb::BaseContentSpace& sp = *s_->space;
  // The wallet is read through the content binding: the level views are the same functions everywhere.
  auto wallet = *cb::NewBaseContent(walletAt_, c_->sim);
  const Levels cases[] = {
      {"space", sp.CANSEE(nullptr), sp.CANACCESS(nullptr), sp.CANEDIT(nullptr)},
      {"library", lib_->CANSEE(nullptr), lib_->CANACCESS(nullptr), lib_->CANEDIT(nullptr)},
      {"content", content_->CANSEE(nullptr), content_->CANACCESS(nullptr), content_->CANEDIT(nullptr)},
      {"group", group_->CANSEE(nullptr), group_->CANACCESS(nullptr), group_->CANEDIT(nullptr)},
      {"wallet", wallet.CANSEE(nullptr), wallet.CANACCESS(nullptr), wallet.CANEDIT(nullptr)},
  };
  for (auto& l : cases) {
    SCOPED_TRACE(l.what);
    // Errors are ruled out before the results are dereferenced below.
    ASSERT_FALSE(l.see.err || l.access.err || l.edit.err);
    // The views return uint8_t; comparing them as tuple elements with ints is numeric, so no
    // character conversion gets in the way.
    EXPECT_EQ(std::make_tuple(*l.see, *l.access, *l.edit), std::make_tuple(1, 10, 100));
  }
}

// Each entry must leave at least one log. The calls alter the shared objects for good: the
// stranger becomes a member of group_, the user gains rights on contentAt_, and group_ joins the
// library's contributors.
TEST_F(ContentSpace, TransactionsWhoseReceiptsCallersReadLeaveLogs) {
  auto o = c_->opts(owner());
  struct Case {
    const char* what;
    std::function<eth::Result<eth::Transaction>()> send;
  };
  // The calls are wrapped in lambdas so that each is sent only when the loop reaches it, after the
  // previous one is mined. Order matters: the key cleared on the library was set two entries
  // earlier, and newContent() runs just before its deletion.
  const Case cases[] = {
      {"putMeta on the space", [&] { return s_->space->PutMeta(o, bytesOf("k"), bytesOf("v")); }},
      {"putMeta on a library", [&] { return lib_->PutMeta(o, bytesOf("_tenantId"), bytesOf("iten1")); }},
      {"putMeta on a group", [&] { return group_->PutMeta(o, bytesOf("otp"), bytesOf("{}")); }},
      {"putMeta clearing a key", [&] { return lib_->PutMeta(o, bytesOf("_tenantId"), {}); }},
      {"commit on content", [&] { return content_->Commit(o, "hq__first"); }},
      {"updateRequest on content", [&] { return content_->UpdateRequest(o); }},
      {"addKMSLocator", [&] { return s_->kms->AddKMSLocator(o, "ikmsX", bytesOf("loc")); }},
      {"setEntityRights by the object owner", [&] { return wallet_->SetEntityRights(o, 1, contentAt_, 2, 2); }},
      {"setContentObjectRights by the object owner",
       [&] { return wallet_->SetContentObjectRights(o, contentAt_, 1, 2); }},
      {"setRights on content", [&] { return content_->SetRights(o, user().addr, 0, 2); }},
      {"setRights on a library", [&] { return lib_->SetRights(o, user().addr, 0, 1); }},
      {"setGroupRights on content", [&] { return content_->SetGroupRights(o, groupAt_, 0, 2); }},
      {"incrementCounter on a group", [&] { return group_->IncrementCounter(o, key32("QOTP1:SEGDIG"), 0); }},
      {"deleteGroup on a group", [&] { return group_->DeleteGroup(o, key32("QOTP1:0")); }},
      {"setOAuthEnabled", [&] { return group_->SetOAuthEnabled(o, true); }},
      {"grantAccess on a group", [&] { return group_->GrantAccess(o, stranger().addr); }},
      {"getAccessWallet of an account that has one", [&] { return s_->space->GetAccessWallet(c_->opts(user())); }},
      {"createGroup", [&] { return s_->space->CreateGroup(o); }},
      {"createLibrary", [&] { return s_->space->CreateLibrary(o, Address()); }},
      {"addContributorGroup", [&] { return lib_->AddContributorGroup(o, groupAt_); }},
      {"deleteContent", [&] { return lib_->DeleteContent(o, newContent()); }},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto r = MINED(*c_, cs.send());
    EXPECT_GE(r.logs.size(), 1u);
  }
}

// Asking again for a wallet creates none, but the receipt still names the existing one, so a
// caller can read the address from the log in either case.
TEST_F(ContentSpace, GetAccessWalletLogsTheExistingWallet) {
  auto r = MINED(*c_, s_->space->GetAccessWallet(c_->opts(user())));
  auto logs = logsOf(r, kGetAccessWallet);
  ASSERT_EQ(logs.size(), 1u);
  auto ev = s_->space->ParseGetAccessWallet(logs[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->WalletAddress, walletAt_);
}

TEST_F(ContentSpace, CreateContentLogsOneTopicEachUpToTheCreation) {
  auto r = MINED(*c_, lib_->CreateContent(c_->opts(owner()), Address()));
  auto it = std::find_if(r.logs.begin(), r.logs.end(),
                         [](auto& l) { return !l.topics.empty() && l.topics[0] == kContentObjectCreated; });
  // Fatal, because the loop below runs up to and including this iterator and would step past the
  // end if the log were absent.
  ASSERT_NE(it, r.logs.end());
  // A single topic means that no parameter is indexed, so the addresses are in the data, where
  // createdBy looks for them.
  for (auto l = r.logs.begin(); l <= it; ++l) EXPECT_EQ(l->topics.size(), 1u) << "log " << (l - r.logs.begin());
  auto ev = lib_->ParseContentObjectCreated(*it);
  ASSERT_TRUE(ev);
  auto made = *cb::NewBaseContent(ev->ContentAddress, c_->sim);
  EXPECT_EQ(*made.LibraryAddress(nullptr), libAt_);
  EXPECT_EQ(*made.ContentSpace(nullptr), s_->spaceAt);
  EXPECT_EQ(*made.Owner(nullptr), owner().addr);
  // CreateContent was given no KMS address: the object reports the one its library was created
  // with.
  EXPECT_EQ(*made.AddressKMS(nullptr), kmsAcct().addr);
}

TEST_F(ContentSpace, AccessBatchesLogOneEventPerEntry) {
  std::vector<Address> contents;
  for (int i = 0; i < 3; ++i) contents.push_back(newContent());
  auto factory = *cb::NewBaseContentFactory(*s_->space->ContentFactory(nullptr), c_->sim);
  // Sends one batch. The lists are parallel: entry i of each describes the same access, and they
  // are all built to the length of ops. Timestamps rise by one per entry and context words run
  // from 1 to n, so entries can be told apart.
  auto batch = [&](const Account& from, std::vector<uint32_t> ops, std::vector<Address> addrs) {
    const size_t n = ops.size();
    std::vector<BigInt> zeros(n), ts, values(n, BigInt(5));
    std::vector<Word> ctx;
    for (size_t i = 0; i < n; ++i) {
      ts.push_back(BigInt(1700000000000 + int64_t(i)));
      ctx.push_back(wordOf(BigInt(int64_t(i + 1))));
    }
    auto o = c_->opts(from);
    // A fixed limit large enough for the batch of 100.
    o.gasLimit = 25'000'000;
    return MINED(
        *c_, factory.ExecuteAccessBatch(o, ops, addrs, std::vector<Address>(n, user().addr), zeros, ctx, ts, values));
  };
  for (size_t n : {1, 100}) {
    SCOPED_TRACE(n);
    std::vector<uint32_t> ops;
    std::vector<Address> addrs;
    // Operations alternate 1, 2, 1, 2 while contents cycle through three objects: entries 0 to 3
    // are (1, first), (2, second), (1, third), (2, first). Both operations therefore reach each
    // object, and a pair recurs after six entries.
    for (size_t i = 0; i < n; ++i) {
      ops.push_back(1 + i % 2);
      addrs.push_back(contents[i % contents.size()]);
    }
    EXPECT_GE(batch(kmsAcct(), ops, addrs).logs.size(), n);
  }
  // An entry naming a contract that is no content object (its fallback answers anything) is skipped.
  EXPECT_EQ(batch(kmsAcct(), {1, 1}, {s_->kmsAt, contents[0]}).logs.size(), 1u);
  // An account that is neither owner nor KMS settles nothing.
  EXPECT_EQ(batch(stranger(), {1}, {contents[0]}).logs.size(), 0u);
}

TEST_F(ContentSpace, DatedContentFactoryLogsOneAccessEventPerEntry) {
  auto o = c_->opts(owner());
  auto f = c_->deployed(vyn::contracts::build::v20200803::DeployBaseContentFactory(o, c_->sim));
  // The 20200803 factory is driven through the 20200206 extension binding. This batch call takes
  // six lists where the current factory takes seven; the list of zeros has no counterpart here.
  auto ext = *v6::NewBaseContentFactoryExt(f.address, c_->sim);
  const size_t n = 10;
  std::vector<uint32_t> ops;
  std::vector<BigInt> ts;
  for (size_t i = 0; i < n; ++i) {
    ops.push_back(1 + i % 2);
    ts.push_back(BigInt(1700000000000 + int64_t(i)));
  }
  auto ko = c_->opts(kmsAcct());
  // With the limit given, the mismatched batch at the end is still sent and mined, and its refusal
  // shows in the receipt's status instead of as an error on sending.
  ko.gasLimit = 5'000'000;
  auto r = MINED(
      *c_, ext.ExecuteAccessBatch(ko, ops, std::vector<Address>(n, contentAt_), std::vector<Address>(n, user().addr),
                                  std::vector<Word>(n), ts, std::vector<BigInt>(n)));
  // Exact and fatal, since the loop below indexes the logs by entry.
  ASSERT_EQ(r.logs.size(), n);
  const eth::Hash request = topicOf("AccessRequest(uint256,address,address,address,bytes32,uint64)");
  const eth::Hash complete = topicOf("AccessComplete(uint256,address,address,address,bytes32,uint64)");
  // Logs come in entry order: operation 1 gives a request and 2 a completion, so even positions
  // are requests and odd ones completions.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(r.logs[i].topics.at(0), ops[i] == 1 ? request : complete) << i;
  auto first = ext.ParseAccessRequest(r.logs[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ContentAddress, contentAt_);
  // The batch names only the content, so the library in the event has to come from the content
  // object itself.
  EXPECT_EQ(first->LibraryAddress, libAt_);
  // Lists of different lengths are refused.
  auto ragged = c_->mine(ext.ExecuteAccessBatch(ko, {1}, {}, {}, {}, {}, {}));
  ASSERT_TRUE(ragged);
  // One operation against five empty lists: the whole transaction fails, and no entry is settled.
  EXPECT_EQ(ragged->status, eth::kReceiptStatusFailed);
}

TEST_F(ContentSpace, ListViewsFailPastTheEnd) {
  // The views run while this table is built and only their errors are kept. An index equal to the
  // length is the first one past the end: with length 2, entries 0 and 1 exist and 2 must fail.
  // Index 0 fails only where the list is empty, so adding a node or a content type to the shared
  // objects would break those rows.
  const std::pair<const char*, std::optional<eth::Error>> cases[] = {
      {"activeNodeAddresses", s_->space->ActiveNodeAddresses(nullptr, BigInt(0)).err},
      {"contentTypes", lib_->ContentTypes(nullptr, BigInt(0)).err},
      {"reviewerGroups", lib_->ReviewerGroups(nullptr, BigInt(5)).err},
      {"getLibrary", wallet_->GetLibrary(nullptr, *wallet_->GetLibrariesLength(nullptr)).err},
      {"getAccessGroup", wallet_->GetAccessGroup(nullptr, *wallet_->GetAccessGroupsLength(nullptr)).err},
      {"versionHashes", content_->VersionHashes(nullptr, BigInt(99)).err},
  };
  for (auto& [what, err] : cases) EXPECT_TRUE(err) << what;
}

TEST_F(ContentSpace, FallbacksAnswerUnknownSelectorsWithEmptyData) {
  const Address targets[] = {s_->spaceAt, libAt_, contentAt_, groupAt_, walletAt_, s_->kmsAt};
  for (auto& t : targets) {
    eth::bind::CallMsg m;
    m.to = t;
    // Four bytes of selector that match no function, then two stray bytes. The contracts answer
    // with success and no data, so a call that succeeds does not prove that the function exists on
    // the target.
    m.data = *eth::fromHex("deadbeef0000");
    auto out = c_->sim->callContract(m, std::nullopt);
    ASSERT_TRUE(out) << t.lowerHex() << ": " << out.error().message;
    EXPECT_TRUE(out->empty()) << t.lowerHex();
  }
  // Through the binding, as a transaction: accepted, nothing changes hands.
  auto r = MINED(*c_, content_->Fallback(c_->opts(user()), *eth::fromHex("deadbeef")));
  EXPECT_EQ(r.status, eth::kReceiptStatusSuccessful);
}

TEST_F(ContentSpace, OwnerOnlyTransactionsAreRefusedToOthers) {
  auto so = c_->opts(stranger());
  const Address other = stranger().addr;
  // These are refused when sent: the result holds an error and there is no receipt to inspect. The
  // stranger may already be a plain member of group_ from the log test, and membership alone must
  // not allow counting.
  const std::pair<const char*, eth::Result<eth::Transaction>> cases[] = {
      {"setFactory", s_->space->SetFactory(so, other)},
      {"setKmsManager", s_->space->SetKmsManager(so, other)},
      {"setContentFactory", s_->space->SetContentFactory(so, other)},
      {"addNode", s_->space->AddNode(so, other, Bytes{1})},
      {"putMeta", s_->space->PutMeta(so, Bytes{1}, Bytes{2})},
      {"transferOwnership", s_->space->TransferOwnership(so, other)},
      {"createLibrary", s_->space->CreateLibrary(so, other)},
      {"library putMeta", lib_->PutMeta(so, Bytes{1}, Bytes{2})},
      {"KMS locator", s_->kms->AddKMSLocator(so, "ikmsX", Bytes{1})},
      {"wallet rights on content the sender does not hold", wallet_->SetEntityRights(so, 1, contentAt_, 2, 2)},
      {"counter by a non-admin", group_->IncrementCounter(so, Word{}, 0)},
  };
  for (auto& [what, tx] : cases) EXPECT_FALSE(tx) << what;
  // Ownership is read back because the transfer was among the refused calls.
  EXPECT_EQ(*s_->space->Owner(nullptr), owner().addr);
}

TEST_F(ContentSpace, MetadataReadsEmptyWhenUnsetAndAnEmptyValueClears) {
  auto o = c_->opts(owner());
  using Get = std::function<eth::bind::CallResult<Bytes>(const Bytes&)>;
  using Put = std::function<eth::Result<eth::Transaction>(const Bytes&, const Bytes&)>;
  struct Case {
    const char* what;
    Get get;
    Put put;
  };
  // Lambdas give four unrelated binding types one shape, so the same steps run on each. The writes
  // are sent by the owner.
  const Case cases[] = {
      {"space", [&](auto& k) { return s_->space->GetMeta(nullptr, k); },
       [&](auto& k, auto& v) { return s_->space->PutMeta(o, k, v); }},
      {"library", [&](auto& k) { return lib_->GetMeta(nullptr, k); },
       [&](auto& k, auto& v) { return lib_->PutMeta(o, k, v); }},
      {"content", [&](auto& k) { return content_->GetMeta(nullptr, k); },
       [&](auto& k, auto& v) { return content_->PutMeta(o, k, v); }},
      {"group", [&](auto& k) { return group_->GetMeta(nullptr, k); },
       [&](auto& k, auto& v) { return group_->PutMeta(o, k, v); }},
  };
  const Bytes key = bytesOf("_AUTH_CONTEXT");
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto unset = cs.get(bytesOf("never written"));
    // A key that was never written reads as empty without an error. After the clearing below the
    // result is the same, so a reader cannot tell an unset key from a cleared one.
    ASSERT_FALSE(unset.err);
    EXPECT_TRUE(unset->empty());
    MINED(*c_, cs.put(key, bytesOf("{\"a\":1}")));
    EXPECT_EQ(*cs.get(key), bytesOf("{\"a\":1}"));
    // Clearing is logged like any other write, with exactly one event.
    EXPECT_EQ(MINED(*c_, cs.put(key, {})).logs.size(), 1u);
    EXPECT_TRUE(cs.get(key)->empty());
  }
}

TEST_F(ContentSpace, CountersLogTheValueBeforeTheIncrementAndBitsTheirPreviousState) {
  auto o = c_->opts(owner());
  // Differs from the id used in the log test, so the counters under it start at zero whichever
  // test runs first.
  const Word id = key32("QOTPcounter:SEGDIG");
  // The event carries the value before the increment: three calls log 0, 1 and 2, and the stored
  // counter then reads 3.
  for (uint32_t want : {0u, 1u, 2u}) {
    auto r = MINED(*c_, group_->IncrementCounter(o, id, 7));
    ASSERT_EQ(r.logs.size(), 1u);
    auto ev = group_->ParseCounterIncremented(r.logs[0]);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Val, want);
  }
  EXPECT_EQ(*group_->GetCounter(nullptr, id, 7), 3u);
  // Counters under one id are separate per ordinal, so counting on 7 leaves 6 at zero.
  EXPECT_EQ(*group_->GetCounter(nullptr, id, 6), 0u);
  // 255 is the highest ordinal a uint8_t can hold. The first call finds the bit clear, the second
  // finds it set by the first, and bit 0 is still clear because setting 255 did not touch it.
  const std::pair<uint8_t, bool> bits[] = {{255, false}, {255, true}, {0, false}};
  for (auto [ord, prev] : bits) {
    auto r = MINED(*c_, group_->SetAndGetBit(o, id, ord));
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(group_->ParseBitSetAndGet(r.logs[0])->Prev, prev) << int(ord);
  }
  EXPECT_TRUE(*group_->GetBit(nullptr, id, 255));
  // Despite its name this removes what is stored under the id, counters and bits alike; the group
  // contract itself stays usable.
  MINED(*c_, group_->DeleteGroup(o, id));
  EXPECT_EQ(*group_->GetCounter(nullptr, id, 7), 0u);
  EXPECT_FALSE(*group_->GetBit(nullptr, id, 255));
}

TEST_F(ContentSpace, VersionsCommitConfirmKeepEarlierHashesAndDeleteByHash) {
  auto o = c_->opts(owner());
  auto c = *cb::NewBaseContent(newContent(), c_->sim);
  EXPECT_EQ(*c.PendingHash(nullptr), "");
  EXPECT_FALSE(*c.CommitPending(nullptr));
  EXPECT_EQ(*c.CountVersionHashes(nullptr), BigInt(0));
  // An editor's commit is confirmed at once (the library does not review), and logged both ways.
  const eth::Hash pending = topicOf("CommitPending(address,address,string)");
  const eth::Hash confirm = topicOf("VersionConfirm(address,address,string)");
  // The count covers replaced hashes only, not the current one. The first commit leaves it at 0,
  // the second moves hq__one into the list and the third moves hq__two, which gives the 2 expected
  // below.
  for (const char* h : {"hq__one", "hq__two", "hq__three"}) {
    auto r = MINED(*c_, c.Commit(o, h));
    ASSERT_EQ(r.logs.size(), 2u);
    EXPECT_EQ(r.logs[0].topics[0], pending);
    EXPECT_EQ(r.logs[1].topics[0], confirm);
    EXPECT_EQ(*c.ObjectHash(nullptr), h);
    EXPECT_FALSE(*c.CommitPending(nullptr));
  }
  // The commits above were confirmed as they were made, so there is nothing left to confirm and
  // the call is refused.
  EXPECT_FALSE(c.ConfirmCommit(o)) << "nothing pending";
  EXPECT_EQ(*c.CountVersionHashes(nullptr), BigInt(2));
  // The current hash reports index 0 and the earlier hq__one reports 1. hq__two was an earlier
  // version too when the loop began, yet gives 0 once hq__three is gone: an index holds only until
  // the next deletion, and the order of these rows matters.
  const std::pair<const char*, int> deletes[] = {{"hq__one", 1}, {"hq__three", 0}, {"hq__two", 0}};
  for (auto [h, index] : deletes) {
    auto r = MINED(*c_, c.DeleteVersion(o, h));
    ASSERT_GE(r.logs.size(), 1u);
    EXPECT_EQ(c.ParseVersionDelete(r.logs[0])->Index, BigInt(index)) << h;
  }
  // Deleting the last version leaves the object as it was when new, with an empty hash and no
  // earlier ones.
  EXPECT_EQ(*c.ObjectHash(nullptr), "");
  EXPECT_EQ(*c.CountVersionHashes(nullptr), BigInt(0));
  EXPECT_FALSE(c.DeleteVersion(o, "hq__unknown"));
  EXPECT_FALSE(c.Commit(c_->opts(stranger()), "hq__x"));
}

TEST_F(ContentSpace, KmsIdsAreThePrefixAndTheBase58TextOfTheAddress) {
  // Leading zero bytes are the delicate part of Base58: each becomes a "1" instead of vanishing in
  // the number. The zero address gives twenty of them, and the address ending in 01 gives nineteen
  // followed by "2". The third has one leading zero and more inside, which get no such treatment.
  const Address cases[] = {
      Address(),
      eth::HexToAddress("0x0000000000000000000000000000000000000001"),
      eth::HexToAddress("0x00ff00000000000000000000000000000000abcd"),
      eth::HexToAddress("0xffffffffffffffffffffffffffffffffffffffff"),
      kmsAcct().addr,
  };
  for (auto& a : cases) {
    // The 20 raw bytes are encoded, not their hexadecimal text. Contracts and library compute this
    // separately and must agree, or ids made on one side would not be found on the other.
    const std::string want = "ikms" + vyn::util::encoding::Base58Encode(eth::BytesView(a.data(), a.size()));
    EXPECT_EQ(*s_->kms->GetKMSID(nullptr, a), want);
    EXPECT_EQ(*s_->space->GetKMSID(nullptr, a), want);
  }
  const std::string id = *s_->space->GetKMSID(nullptr, kmsAcct().addr);
  // Positive because the suite's setup added a locator for this account. The stranger has none and
  // gets zero.
  EXPECT_GT(*s_->space->CheckKMS(nullptr, id), BigInt(0));
  EXPECT_GT(*s_->space->CheckKMSAddr(nullptr, kmsAcct().addr), BigInt(0));
  EXPECT_EQ(*s_->space->CheckKMSAddr(nullptr, stranger().addr), BigInt(0));
  EXPECT_EQ(std::get<0>(*s_->space->GetKMSInfo(nullptr, id, bytesOf("https"))), "https://kms.example");
  // Locators are selected by prefix. One that matches nothing gives two empty strings, not an
  // error.
  EXPECT_EQ(*s_->space->GetKMSInfo(nullptr, id, bytesOf("ftp")), std::make_tuple(std::string(), std::string()));
}

TEST_F(ContentSpace, RightsAreGrantedByTheObjectOwnerAndCheckedOnTheWallet) {
  // A fresh object, as other tests grant the user rights on contentAt_ and the first checks here
  // expect none.
  const Address at = newContent();
  auto c = *cb::NewBaseContent(at, c_->sim);
  const Address u = user().addr;
  EXPECT_FALSE(*wallet_->CheckRights(nullptr, 1, at, 1));
  EXPECT_FALSE(*c.HasAccess(nullptr, u));
  // The grant is sent to the content object but recorded in the user's wallet, where the next
  // checks read it. Right 1 is granted, so asking for 1 succeeds and asking for 2 still fails.
  EXPECT_GE(MINED(*c_, c.SetRights(c_->opts(owner()), u, 1, 2)).logs.size(), 1u);
  EXPECT_TRUE(*wallet_->CheckRights(nullptr, 1, at, 1));
  EXPECT_FALSE(*wallet_->CheckRights(nullptr, 1, at, 2));
  EXPECT_TRUE(*c.HasAccess(nullptr, u));
  // This view answers for its caller, so the call options must name the user; the null options
  // used elsewhere name nobody.
  auto from = c_->from(user());
  auto info = c.GetAccessInfo(&from, 0, {}, {});
  ASSERT_FALSE(info.err);
  EXPECT_EQ(std::get<1>(*info), 0) << "access code of an account with access";
  // The holder may give the right up but not raise it.
  EXPECT_FALSE(wallet_->SetContentObjectRights(c_->opts(user()), at, 2, 2));
  // Passing 0 as the last argument withdraws the right, and here the holder sends it, not the
  // object's owner.
  EXPECT_GE(MINED(*c_, wallet_->SetContentObjectRights(c_->opts(user()), at, 1, 0)).logs.size(), 1u);
  EXPECT_FALSE(*wallet_->CheckRights(nullptr, 1, at, 1));
}

TEST_F(ContentSpace, GroupMembersContributeToAndAccessALibraryThroughItsGroupLists) {
  auto o = c_->opts(owner());
  const Address u = user().addr;
  const Address libAt = createdBy(MINED(*c_, s_->space->CreateLibrary(o, Address())), kCreateLibrary);
  const Address gAt = createdBy(MINED(*c_, s_->space->CreateGroup(o)), kCreateGroup);
  auto lib = *cb::NewBaseLibrary(libAt, c_->sim);
  auto g = *cb::NewBaseAccessControlGroup(gAt, c_->sim);
  // The starting point: outside any group of this new library the user can neither create content
  // in it nor access it.
  EXPECT_FALSE(lib.CreateContent(c_->opts(user()), Address()));
  EXPECT_FALSE(*lib.HasAccess(nullptr, u));

  // The group notes itself in the member's wallet; sent with the gas of an estimate, the entry is recorded
  // (running short of gas there fails the grant instead of losing the entry).
  MINED(*c_, g.GrantAccess(o, u));
  // The wallet may list groups from other tests, so the whole list is collected and searched
  // instead of expecting one position.
  std::vector<Address> groups;
  for (BigInt i(0); i < *wallet_->GetAccessGroupsLength(nullptr); i = i + BigInt(1))
    groups.push_back(*wallet_->GetAccessGroup(nullptr, i));
  EXPECT_NE(std::find(groups.begin(), groups.end(), gAt), groups.end());
  EXPECT_TRUE(*g.HasAccess(nullptr, u));
  // Only the granted user counts; the owner who created the group is not included.
  EXPECT_EQ(*g.MembersNum(nullptr), BigInt(1));
  EXPECT_FALSE(*g.HasManagerAccess(nullptr, u));
  EXPECT_FALSE(g.GrantAccess(c_->opts(stranger()), stranger().addr)) << "members are added by managers";

  // Two separate lists: contributor groups let members create content, accessor groups give them
  // access to the library. The group is put on both because both are checked below.
  MINED(*c_, lib.AddContributorGroup(o, gAt));
  MINED(*c_, lib.AddAccessorGroup(o, gAt));
  EXPECT_EQ(*lib.ContributorGroupsLength(nullptr), BigInt(1));
  EXPECT_EQ(*lib.ContributorGroups(nullptr, BigInt(0)), gAt);
  const Address made = createdBy(MINED(*c_, lib.CreateContent(c_->opts(user()), Address())), kContentObjectCreated);
  // The object belongs to the member who created it, not to the library's owner.
  EXPECT_EQ(*cb::NewBaseContent(made, c_->sim)->Owner(nullptr), u);
  EXPECT_TRUE(*lib.HasAccess(nullptr, u));

  // The member leaves by sending the revocation for their own address. The library's lists are not
  // touched, yet both permissions end, so membership is looked up in the group at the time of each
  // check.
  MINED(*c_, g.RevokeAccess(c_->opts(user()), u));
  EXPECT_FALSE(*lib.CanContribute(nullptr, u));
  EXPECT_FALSE(*lib.HasAccess(nullptr, u));

  auto oauth = MINED(*c_, g.SetOAuthEnabled(o, true));
  // Fatal before the first log is parsed; the status change leaves exactly one.
  ASSERT_EQ(oauth.logs.size(), 1u);
  auto ev = g.ParseOAuthStatusChanged(oauth.logs[0]);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->Enabled);
  EXPECT_TRUE(*g.OauthEnabled(nullptr));
}

}  // namespace
}  // namespace vyn::tests::contracts
