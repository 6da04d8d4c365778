// The content-node adapter on the simulated chain with the real contracts and the fake content node.
#include "src/fabric/eth_handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eth/common/keccak.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/Editable.hpp"
#include "src/fabric/handler_util.hpp"
#include "src/fabric/usage_test_util.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::fabric {
namespace {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;
using tests::chainsim::MemoryLog;
using tests::chainsim::SimChain;
using tests::fakes::ContentNode;
using Json = nlohmann::ordered_json;

std::string text(const errors::Err& e) { return e ? errors::NoTraceText(e) : "<none>"; }
// The overload for results lets a test compare the expected error text directly with a call. If
// that call unexpectedly succeeds, the comparison fails against "<ok>" instead of reading an error
// that is not there.
template <class T>
std::string text(const errors::Result<T>& r) {
  return r ? "<ok>" : errors::NoTraceText(r.error());
}
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

eth::Bytes bytes(std::string_view s) { return eth::Bytes(s.begin(), s.end()); }

// A reader that hands out the string piece by piece and returns 0 once it is used up. The position
// sits behind a shared pointer because the reader is copied about as a std::function: all copies
// go on from the same place, so the data can be read through once only.
client::api::Reader memReader(std::string data) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos](std::span<uint8_t> b) -> errors::Result<size_t> {
    size_t n = std::min(b.size(), data.size() - *pos);
    std::copy_n(data.data() + *pos, n, b.data());
    *pos += n;
    return n;
  };
}

// Reads until a read returns 0 bytes. An error becomes part of the returned text, so comparing
// with the expected data fails and shows the cause.
std::string readAll(const client::api::Reader& r) {
  std::string out;
  uint8_t buf[777];
  for (;;) {
    auto n = r(buf);
    if (!n) return "<error " + n.error()->Message() + ">";
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Midnight UTC starting 13 December 2021.
constexpr uint64_t kDay = 1'639'353'600'000;

// One chain with a content space whose owner (account 0) is also the KMS, and a content node that trusts
// the KMS key, shared by the tests. Accounts 2 and 3 stand for content nodes; account 2 has an access
// wallet in the space, account 3 none.
class Handler : public ::testing::Test {
 protected:
  // The order matters: the space needs the chain, the access wallet needs the space, and the node
  // is told which KMS address to trust. A failed ASSERT leaves only this function, so the later
  // pointers then stay null.
  static void SetUpTestSuite() {
    // Accounts 0 to 3 are used: besides the owner and the two content nodes, account 1 plays the
    // stranger who may not commit.
    chain_ = new SimChain(4);
    auto tm = chain_->Manager(0);
    auto s = tests::chainsim::DeployContentSpace(*tm, 0);
    ASSERT_TRUE(s) << text(s.error());
    space_ = new tests::chainsim::ContentSpace(*s);
    auto node = chain_->Manager(2);
    auto client = node->MakeClient();
    ASSERT_TRUE(client);
    auto sp = cb::NewBaseContentSpace(space_->space, *client);
    ASSERT_TRUE(sp);
    // The wallet is what a rights grant looks up for a node address. Giving one to account 2 alone
    // lets a test see one grant succeed and the next one fail.
    ASSERT_TRUE(node->ExecWaitTrans([&](const auto& o) { return sp->CreateAccessWallet(o); }, true));
    (*client)->close();
    // This must be the address of the key that SetUp gives to the authorizer, or the node would
    // not accept the tokens that the handlers sign.
    node_ = new ContentNode(ContentNode::Options{.trustedKms = chain_->keys[0].address()});
    ASSERT_EQ(node_->Start(), "");
  }
  // Deletes in the reverse order of creation. Deleting a null pointer does nothing, so this also
  // works after a setup that stopped early.
  static void TearDownTestSuite() {
    delete node_;
    delete space_;
    delete chain_;
  }
  // Hooks and faults belong to the shared chain and node, so each test starts by clearing them. A
  // test that ended at a failed ASSERT may have left a hook that refers to its own, now dead,
  // local variables.
  void SetUp() override {
    *chain_->hooks = {};
    node_->ClearFaults();
    // A new manager for each test, but on the shared chain, where account 0 keeps its transaction
    // count. Tests therefore compare nonces with a value read beforehand and not with fixed
    // numbers. The log is new as well, so counts of log lines start at zero.
    tm = chain_->Manager(0, logs.lg());
    ta = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(chain_->keys[0]), nullptr);
    spaceId = id::NewID(id::QSpace, space_->space.view());
    kmsId = id::NewID(id::KMS, chain_->keys[0].address().view());
  }

  // Without a library ID the handler creates a new library, so tests can all use the partition of
  // kDay without meeting each other's entries. On failure the error is recorded and null returned,
  // hence the ASSERT_TRUE after each call.
  FabricEthHandler::Ptr context(const id::ID& lib = {}, const id::ID& tenant = kTenant) {
    auto h = FabricEthHandler::MakeFabricContextHandler(tm, spaceId, tenant, lib, kmsId, ta, node_->Url());
    EXPECT_TRUE(h) << text(h);
    return h ? *h : nullptr;
  }
  // The account's next transaction number. The difference between two readings is the number of
  // transactions sent in between, which is how the tests prove that an operation sent nothing.
  uint64_t nonce() { return *tm->CurrentNonce(); }
  // The contract bindings go on using the client after this returns, so it is kept in clients_ and
  // closed only in TearDown. The length of that list is also used to count open clients.
  std::shared_ptr<server::trans::ChainClient> client() {
    auto c = tm->MakeClient();
    clients_.push_back(*c);
    return *c;
  }
  // Reads the library's entry straight from the chain, past the handler, so that what the handler
  // wrote is checked independently.
  eth::Bytes meta(const id::ID& lib, std::string_view key) {
    auto l = cb::NewBaseLibrary(addrOf(lib), client());
    return l->GetMeta(nullptr, bytes(key)).value;
  }
  // The contract call takes no address: it answers for its sender, so the account in question is
  // set as the sender of the call.
  bool canEdit(const Address& obj, const Address& who) {
    auto c = cb::NewBaseContent(obj, client());
    eth::bind::CallOpts o;
    o.from = who;
    return c->CanEdit(&o).value;
  }
  // The version hash committed on the chain. Comparing it with the hash a write returned tells a
  // published version from one that is only finalized on the node.
  std::string objectHash(const Address& obj) { return cb::NewEditable(obj, client())->ObjectHash(nullptr).value; }
  Address nodeAddr(int i) { return chain_->keys[size_t(i)].address(); }
  void TearDown() override {
    for (auto& c : clients_) c->close();
  }

  static inline const id::ID kTenant = id::NewID(id::Tenant, eth::Bytes(20, 0x7e));
  static inline SimChain* chain_ = nullptr;
  static inline tests::chainsim::ContentSpace* space_ = nullptr;
  static inline ContentNode* node_ = nullptr;
  MemoryLog logs;
  server::trans::TransManPtr tm;
  std::shared_ptr<auth::SecpAuthorizer> ta;
  id::ID spaceId, kmsId;
  std::vector<std::shared_ptr<server::trans::ChainClient>> clients_;
};

// ---- tenant libraries

TEST_F(Handler, ContextLibraryCreatedTaggedAndFoundAgain) {
  auto h = context();
  ASSERT_TRUE(h);
  const id::ID lib = h->GetTargetLibraryID();
  EXPECT_EQ(lib.code(), id::QLib);
  EXPECT_EQ(meta(lib, "_CONTEXT_DATA"), chain_->keys[0].address().toBytes());
  EXPECT_EQ(meta(lib, "_tenantId"), bytes(kTenant.String()));
  auto kmsOfLib = cb::NewBaseLibrary(addrOf(lib), client())->AddressKMS(nullptr);
  EXPECT_EQ(kmsOfLib.value, chain_->keys[0].address());
  // The two metadata reads and the KMS lookup above opened three clients through the fixture, so
  // four are expected. A client left open by building the handler would make it more.
  EXPECT_EQ(chain_->OpenClients(), int(clients_.size()) + 1);  // the manager's kept client

  // The tagged library is taken as it is: nothing is sent.
  const uint64_t before = nonce();
  auto again = context(lib);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetTargetLibraryID(), lib);
  EXPECT_EQ(nonce(), before);

  // Tagged for another tenant: a warning, and a library of its own.
  auto other = context(lib, id::NewID(id::Tenant, eth::Bytes(20, 0x01)));
  ASSERT_TRUE(other);
  EXPECT_NE(other->GetTargetLibraryID(), lib);
  // The warning names the library that was turned down, not the new one.
  EXPECT_EQ(logs.field("context library ID provided is invalid - SHOULD NOT HAPPEN", "lib ID"), lib.String());
}

TEST_F(Handler, UsageLibraryMustBeAUsageLibrary) {
  auto ctx = context();
  ASSERT_TRUE(ctx);
  const id::ID cxtLib = ctx->GetTargetLibraryID();
  const uint64_t before = nonce();
  // Tenant, KMS and space all match. The library is refused only because it has no entry under
  // "_USAGE_DATA", its tag being "_CONTEXT_DATA".
  auto refused = FabricEthHandler::MakeFabricUsageHandler(tm, spaceId, kTenant, cxtLib, kmsId, ta, node_->Url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused), "provided usage library ID does not exist or is not a usage library: " + cxtLib.String());
  EXPECT_EQ(nonce(), before);
  EXPECT_EQ(logs.count("usage library ID provided is invalid - SHOULD NOT HAPPEN"), 1u);

  auto made = FabricEthHandler::MakeFabricUsageHandler(tm, spaceId, kTenant, {}, kmsId, ta, node_->Url());
  ASSERT_TRUE(made) << text(made);
  const id::ID lib = (*made)->GetTargetLibraryID();
  EXPECT_EQ(meta(lib, "_USAGE_DATA"), chain_->keys[0].address().toBytes());
  EXPECT_EQ(logs.field("created new TENANT USAGE library", "usage library ID"), lib.String());
  EXPECT_EQ(logs.field("created new TENANT USAGE library", "tenant ID"), kTenant.String());

  // An address without a contract fails the check with the chain library's error.
  auto nowhere = FabricEthHandler::MakeFabricUsageHandler(tm, spaceId, kTenant, id::NewID(id::QLib, eth::Bytes(20, 0x0d)),
                                                          kmsId, ta, node_->Url());
  EXPECT_TRUE(contains(text(nowhere), "no contract code at given address")) << text(nowhere);
}

TEST_F(Handler, TagComparisonIsByteForByte) {
  auto h = context();
  ASSERT_TRUE(h);
  const id::ID lib = h->GetTargetLibraryID();
  auto c = client();
  auto check = [&] { return FabricEthHandler::checkIsTaggedTenantLibrary(c, lib, kTenant, kmsId, ContextDataTag); };
  // The fallback is chosen against the expectation: false where true is wanted, and true where
  // false is wanted further down. A check that fails with an error can then not pass for the right
  // answer.
  ASSERT_TRUE(check().value_or(false));
  auto l = cb::NewBaseLibrary(addrOf(lib), c);
  // An ASSERT inside a lambda leaves only the lambda, so after a failed write the test goes on and
  // the next check shows the effect.
  auto put = [&](std::string_view key, eth::Bytes v) {
    ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return l->PutMeta(o, bytes(key), v); }, true));
  };
  // The hex text is 42 bytes, "0x" and 40 digits, where the check wants the 20 raw bytes.
  put("_CONTEXT_DATA", bytes(chain_->keys[0].address().lowerHex()));  // the address as hex text
  EXPECT_FALSE(check().value_or(true));
  // The tag is put right before the tenant entry is spoiled, so that each refusal has exactly one
  // cause. The last check, with both restored, shows that the values alone made the difference.
  put("_CONTEXT_DATA", chain_->keys[0].address().toBytes());
  put("_tenantId", bytes(kTenant.String() + " "));
  EXPECT_FALSE(check().value_or(true));
  put("_tenantId", bytes(kTenant.String()));
  EXPECT_TRUE(check().value_or(false));
}

TEST_F(Handler, SmallOperations) {
  // Built directly, this handler has no target library and sends nothing. It also has no
  // shared_ptr owner, so shared_from_this() on it would throw std::bad_weak_ptr; only operations
  // that do without it can be called here.
  FabricEthHandler h(tm, spaceId, kmsId, nullptr, node_->Url());
  EXPECT_EQ(*h.AccountAddress(), chain_->keys[0].address());
  EXPECT_EQ(text(h.CreateSpace("s")), "implement me");
  EXPECT_EQ(text(h.GetContentKMSInfo(id::ID(), "")), "implement me");
  EXPECT_EQ(text(h.GetContentDecryptionKeys(id::ID(), "")), "implement me");
  EXPECT_FALSE(h.SignFunc(eth::Bytes(32, 1)));
  h.SetTrustProvider(ta);
  auto sig = h.SignFunc(eth::Bytes(32, 1));
  ASSERT_TRUE(sig);
  // An Ethereum signature: 32 bytes of r, 32 bytes of s and one recovery byte.
  EXPECT_EQ(sig->size(), 65u);
  const id::ID other = id::NewID(id::QSpace, eth::Bytes(20, 5));
  EXPECT_EQ(h.SetSpace(other), nullptr);
  EXPECT_EQ(h.SpaceId(), other);
  EXPECT_EQ(EthLibraryImpl(Address(std::array<uint8_t, 20>{1})).AsID().code(), id::QLib);
}

// ---- content objects and edit cycles

TEST_F(Handler, ObjectMetadataEndToEnd) {
  auto h = context();
  ASSERT_TRUE(h);
  const Address lib = addrOf(h->GetTargetLibraryID());
  auto obj = h->CreateContent(h->GetTargetLibraryID(), Address());
  ASSERT_TRUE(obj) << text(obj);
  EXPECT_EQ(obj->ID, id::NewID(id::Q, obj->Addr.view()));
  EXPECT_FALSE(obj->Txh.isZero());

  // Drops the requests made so far, so that the count below covers this one edit cycle.
  node_->ClearRequests();
  auto v = h->WriteObjectMeta(lib, obj->Addr, "public", Json{{"name", "n1"}, {"tags", {1, 2}}});
  ASSERT_TRUE(v) << text(v);
  EXPECT_EQ(objectHash(obj->Addr), *v);  // committed on the chain
  // The path "public" and the map combine: the map's keys end up below "public" in the version's
  // metadata and not at its top.
  EXPECT_EQ(Json::parse(node_->Meta(*v)), (Json{{"public", {{"name", "n1"}, {"tags", {1, 2}}}}}));
  // Every write went with the signed legacy token, which the node verified.
  auto seen = node_->Requests();
  ASSERT_EQ(seen.size(), 3u);  // open the draft, merge, finalize
  for (auto& s : seen) EXPECT_EQ(s.auth, "legacy") << s.target;
  EXPECT_TRUE(contains(seen[1].target, "/meta/public"));

  // Not published: finalized on the node, nothing committed.
  const uint64_t before = nonce();
  auto draft = h->WriteObjectIDMeta(h->GetTargetLibraryID(), obj->ID, "/", Json{{"x", 1}}, false);
  ASSERT_TRUE(draft) << text(draft);
  // The draft has a version hash of its own, yet the chain still holds the earlier one, because
  // only a commit moves it.
  EXPECT_NE(*draft, *v);
  EXPECT_EQ(objectHash(obj->Addr), *v);
  EXPECT_EQ(nonce(), before + 1);  // the update request only
  EXPECT_EQ(Json::parse(node_->Meta(*draft))["x"], 1);

  // The payload is 19 bytes, one short of an address. The unchanged nonce below shows that the ID
  // is checked before the update request is sent.
  auto badId = h->WriteObjectIDMeta(id::NewID(id::QLib, eth::Bytes(19, 1)), obj->ID, "/", Json::object(), true);
  EXPECT_TRUE(contains(text(badId), "invalid address ID")) << text(badId);
  EXPECT_EQ(nonce(), before + 1);

  // A part, published.
  auto p = h->WriteObjectPart(lib, obj->Addr, format::encryption::None, memReader("part bytes"));
  ASSERT_TRUE(p) << text(p);
  EXPECT_EQ(objectHash(obj->Addr), *p);

  // Without an authority the cycle stops at signing the token, after the update request was mined.
  h->SetTrustProvider(nullptr);
  const uint64_t unsignedAt = nonce();
  EXPECT_FALSE(h->WriteObjectMeta(lib, obj->Addr, "/", Json{{"y", 1}}));
  EXPECT_EQ(nonce(), unsignedAt + 1);
}

TEST_F(Handler, ReadAndCommitRequests) {
  auto h = context();
  ASSERT_TRUE(h);
  auto obj = h->CreateContent(h->GetTargetLibraryID(), Address());
  ASSERT_TRUE(obj);
  const uint64_t before = nonce();
  EXPECT_EQ(text(h->AccessContent(obj->ID, true)), "access request with re-encryption not currently supported");
  EXPECT_EQ(nonce(), before);
  auto read = h->AccessContent(obj->ID, false);
  ASSERT_TRUE(read) << text(read);
  auto upd = h->UpdateContent(obj->ID);
  ASSERT_TRUE(upd) << text(upd);
  // Each call returns the hash of its own transaction, which then goes into the token for the
  // content node, so two requests must not yield the same one.
  EXPECT_NE(*read, *upd);

  // Another account may not commit: warned, and the commit fails.
  auto stranger = chain_->Manager(1, logs.lg());
  // The second handler shares the authority and the log but sends from account 1. What counts for
  // a commit is the sending account, not who signs the tokens.
  FabricEthHandler other(stranger, spaceId, kmsId, ta, node_->Url());
  // Puts a version on the node directly, without an edit cycle, which gives a real hash that the
  // chain has not seen yet.
  auto hash = format::hash::FromString(node_->PutVersion(h->GetTargetLibraryID(), obj->ID, "{}"));
  // Two checks, because parsing can fail and the reference it yields can be null.
  ASSERT_TRUE(hash && *hash);
  EXPECT_FALSE(other.CommitContent(obj->ID, *hash));
  EXPECT_EQ(logs.field("COMMIT CONTENT - attempt to commit will fail. Caller is not owner?", "caller addr"),
            chain_->keys[1].address().hex());
  EXPECT_EQ(logs.field("COMMIT CONTENT - attempt to commit will fail. Caller is not owner?", "maybe owner"),
            chain_->keys[0].address().hex());

  // A commit whose receipt comes back without logs is a failure.
  const eth::Hash pendingTopic = eth::keccak256("CommitPending(address,address,string)");
  // Topic 0 of an event is the keccak256 hash of its signature, so the hook can pick out the
  // commit's receipt and empty its logs, while other receipts pass unchanged. A transaction
  // without a receipt yields an empty optional, meaning not mined yet, and not an error.
  chain_->hooks->receipt = [sim = chain_->sim, pendingTopic](const eth::Hash& tx) -> eth::Result<std::optional<eth::Receipt>> {
    auto r = sim->transactionReceipt(tx);
    if (!r) return std::optional<eth::Receipt>{};
    if (std::any_of(r->logs.begin(), r->logs.end(),
                    [&](const eth::Log& l) { return !l.topics.empty() && l.topics[0] == pendingTopic; }))
      r->logs.clear();
    return std::optional<eth::Receipt>(*r);
  };
  auto failed = h->CommitContent(obj->ID, *hash);
  EXPECT_TRUE(contains(text(failed), "commit transaction failed. address '0x0000000000000000000000000000000000000000', gas used "))
      << text(failed);
  *chain_->hooks = {};
  // The hook changed only what the receipt reported: the first commit was mined all the same. This
  // one therefore runs on an object that has already taken the same commit, and it still has to
  // succeed.
  EXPECT_TRUE(h->CommitContent(obj->ID, *hash));
}

TEST_F(Handler, CreateContentReadsOnlyItsEvent) {
  auto h = context();
  ASSERT_TRUE(h);
  const eth::Hash created = eth::keccak256("ContentObjectCreated(address,address,address)");
  // Installs a hook that applies f to the receipt holding the creation event and to no other, so
  // the wallet transaction sent before it is unaffected. The hook outlives this call and so holds
  // f and the topic by value.
  auto rewrite = [&](std::function<void(eth::Receipt&)> f) {
    chain_->hooks->receipt = [sim = chain_->sim, created, f](const eth::Hash& tx) -> eth::Result<std::optional<eth::Receipt>> {
      auto r = sim->transactionReceipt(tx);
      if (!r) return std::optional<eth::Receipt>{};
      for (auto& l : r->logs)
        if (!l.topics.empty() && l.topics[0] == created) {
          // The loop must end right after f, since f may insert into the log list and so
          // invalidate the iterators the loop runs on.
          f(*r);
          break;
        }
      return std::optional<eth::Receipt>(*r);
    };
  };
  // A log of two topics before the event.
  rewrite([](eth::Receipt& r) {
    // The extra log goes in front, so the handler meets it before the event. Its two topics are
    // the 2 in the expected message.
    eth::Log extra;
    extra.topics = {eth::Hash(), eth::Hash()};
    r.logs.insert(r.logs.begin(), extra);
  });
  EXPECT_EQ(text(h->CreateContent(h->GetTargetLibraryID(), Address())),
            "got more than on event log top when expecting only one: 2");
  // Logs, but not the event.
  rewrite([&](eth::Receipt& r) {
    // The logs stay and only their topics change. The wait, which requires logs, is thus
    // satisfied, and the failure comes from the search for the event.
    for (auto& l : r.logs) l.topics = {eth::keccak256("Other()")};
  });
  EXPECT_TRUE(contains(text(h->CreateContent(h->GetTargetLibraryID(), Address())),
                       "found no logs for CreateContent - transaction likely failed. gas used: "));
}

// ---- daily partitions

TEST(PartitionKey, UtcDateEdges) {
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local date would differ
  tzset();
  struct Case {
    uint64_t ms;
    const char* want;
  };
  // The cases stand on both sides of a day's edge: 86,399,999 is the last millisecond of 1 January
  // 1970 and 86,400,000 the first of the next day. kDay - 1 is 23:59:59.999 UTC on 12 December,
  // which at UTC+14 is already the 13th. The others are a leap day in a century year and the last
  // millisecond of the year 9999.
  for (auto c : {Case{0, "_CXT_DATA_1970-01-01"}, Case{86'399'999, "_CXT_DATA_1970-01-01"},
                 Case{86'400'000, "_CXT_DATA_1970-01-02"}, Case{kDay, "_CXT_DATA_2021-12-13"},
                 Case{kDay - 1, "_CXT_DATA_2021-12-12"}, Case{951'782'400'000, "_CXT_DATA_2000-02-29"},
                 Case{253'402'300'799'999, "_CXT_DATA_9999-12-31"}})
    EXPECT_EQ(makeTargetPartitionKey(ContextPartitionPrefix, c.ms), c.want) << c.ms;
  EXPECT_EQ(makeTargetPartitionKey(UsagePartitionPrefix, kDay), "_USAGE_DATA_2021-12-13");
  // The zone is a setting of the whole process, so it is taken back for the tests that run after
  // this one.
  unsetenv("TZ");
  tzset();
}

TEST_F(Handler, PartitionObjectCreatedOnceAndRaceLost) {
  auto h = context();
  ASSERT_TRUE(h);
  const std::string key = makeTargetPartitionKey(ContextPartitionPrefix, kDay);
  auto first = h->ensureTargetObject("CONTEXT", key);
  ASSERT_TRUE(first) << text(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(meta(h->GetTargetLibraryID(), key), first->addr.toBytes());
  EXPECT_EQ(logs.field("creating new TARGET PARTITION cobj", "partition key"), key);
  EXPECT_EQ(logs.field("successfully created new TARGET PARTITION cobj", "cobj address"), first->addr.hex());
  const uint64_t before = nonce();
  // The entry is there now, so the object is only looked up: created is false and no transaction
  // is sent.
  auto second = h->ensureTargetObject("CONTEXT", key);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->addr, first->addr);
  EXPECT_EQ(nonce(), before);

  // Another writer stores its object for the day right after ours: its entry is the one used.
  const Address theirs(std::array<uint8_t, 20>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x42});
  // One day of 86,400,000 ms later gives a key the library has no entry for, so the object has to
  // be created again.
  const std::string next = makeTargetPartitionKey(ContextPartitionPrefix, kDay + 86'400'000);
  // The rival sends from the same account through a manager of its own, so the library accepts its
  // write just as it accepts ours.
  auto rival = chain_->Manager(0);
  const eth::Hash metaChanged = eth::keccak256("ObjectMetaChanged(bytes)");
  bool fired = false;
  // The moment is what counts: the receipt of our metadata write is being fetched, so our entry is
  // on the chain but has not been read back. A write by the rival now replaces it, and the read
  // that follows finds the rival's address.
  chain_->hooks->receipt = [&, sim = chain_->sim](const eth::Hash& tx) -> eth::Result<std::optional<eth::Receipt>> {
    auto r = sim->transactionReceipt(tx);
    if (!r) return std::optional<eth::Receipt>{};
    if (!fired && !r->logs.empty() && r->logs[0].topics[0] == metaChanged) {
      // Set before the rival sends, because its write raises the same event and would otherwise
      // set the hook off again.
      fired = true;
      auto l = cb::NewBaseLibrary(addrOf(h->GetTargetLibraryID()), client());
      // Sent without a wait, which would have to ask for a receipt while this one is still being
      // answered.
      EXPECT_TRUE(rival->ExecTrans([&](const auto& o) { return l->PutMeta(o, bytes(next), theirs.toBytes()); }));
    }
    return std::optional<eth::Receipt>(*r);
  };
  auto lost = h->ensureTargetObject("CONTEXT", next);
  *chain_->hooks = {};
  ASSERT_TRUE(lost) << text(lost);
  // It stays true although the rival's object is used: it tells that the entry was empty when the
  // call began, not whose object won.
  EXPECT_TRUE(lost->created);
  EXPECT_EQ(lost->addr, theirs);
  const std::string abandoned = logs.field("checked TARGET PARTITION differs from what was created", "abandoned obj addr");
  // The log names our own object, now unused, as 40 hex digits without "0x". That is why the
  // prefix is cut from the other address before comparing.
  EXPECT_EQ(abandoned.size(), 40u);
  EXPECT_NE(abandoned, theirs.lowerHex().substr(2));

  // An entry that is not an address.
  auto l = cb::NewBaseLibrary(addrOf(h->GetTargetLibraryID()), client());
  const std::string odd = makeTargetPartitionKey(ContextPartitionPrefix, 0);
  // The text is 5 bytes long, which is the "got 5" in the message below.
  ASSERT_TRUE(tm->ExecWaitTrans([&](const auto& o) { return l->PutMeta(o, bytes(odd), bytes("short")); }, true));
  EXPECT_TRUE(contains(text(h->ensureTargetObject("CONTEXT", odd)),
                       "invalid value for parition content object address - should not happen. expect len 20, got 5"));
}

TEST_F(Handler, UsageObjectRightsForNodes) {
  auto made = FabricEthHandler::MakeFabricUsageHandler(tm, spaceId, kTenant, {}, kmsId, ta, node_->Url());
  ASSERT_TRUE(made) << text(made);
  auto h = *made;
  const id::ID lib = h->GetTargetLibraryID();
  // The first address decides whether rights have to be granted at all, so an empty list is an
  // error.
  EXPECT_FALSE(h->EnsureTargetObjectWithRights(lib, kDay, {}));

  // The second node has no wallet: the first node's grant is sent, then the error names the second.
  auto partial = h->EnsureTargetObjectWithRights(lib, kDay, {nodeAddr(2), nodeAddr(3)});
  // Grants are sent one after another and are not taken back: the call fails at account 3, but the
  // object and account 2's right remain, as the next lines check.
  EXPECT_EQ(text(partial), "no wallet found for address " + nodeAddr(3).hex());
  // The failed call returned no ID, so the object's address is read from the library's entry for
  // the day.
  const Address obj = eth::BytesToAddress(meta(lib, makeTargetPartitionKey(UsagePartitionPrefix, kDay)));
  EXPECT_TRUE(canEdit(obj, nodeAddr(2)));
  EXPECT_EQ(logs.field("created target USAGE OBJECT", "address"), obj.hex());

  // The first node can edit now: nothing is sent, whatever the others.
  const uint64_t before = nonce();
  // Five milliseconds later is the same day and so the same object. Only the first address is
  // asked whether it can edit; account 3 still has no wallet, and the call succeeds nevertheless.
  auto again = h->EnsureTargetObjectWithRights(lib, kDay + 5, {nodeAddr(2), nodeAddr(3)});
  ASSERT_TRUE(again) << text(again);
  EXPECT_EQ(*again, id::NewID(id::Q, obj.view()));
  EXPECT_EQ(nonce(), before);

  // Another day: a new object, granted.
  auto next = h->EnsureTargetObjectWithRights(lib, kDay + 86'400'000, {nodeAddr(2)});
  ASSERT_TRUE(next) << text(next);
  EXPECT_NE(addrOf(*next), obj);
  EXPECT_TRUE(canEdit(addrOf(*next), nodeAddr(2)));
  EXPECT_FALSE(canEdit(addrOf(*next), nodeAddr(3)));
}

// ---- context data

TEST_F(Handler, TwoWritesInADayReadBackByDigest) {
  auto h = context();
  ASSERT_TRUE(h);
  const std::string key = makeTargetPartitionKey(ContextPartitionPrefix, kDay + 1234);
  const std::string a = R"({"_cxt_key":":0x01:1","k":"v"})" "\n";
  std::string b;
  // The 500 rows come to 18,890 bytes, so readAll needs at least 25 reads of its 777-byte buffer
  // to get them back.
  for (int i = 0; i < 500; ++i) b += R"({"_cxt_key":":0x02:)" + std::to_string(i) + R"(","ua":"agent"})" "\n";
  auto da = h->WriteContextData(key, memReader(a));
  ASSERT_TRUE(da) << text(da);
  auto db = h->WriteContextData(key, memReader(b));
  ASSERT_TRUE(db) << text(db);
  EXPECT_NE(*da, *db);
  auto obj = h->ensureTargetObject("CONTEXT", key);
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->created);
  // Two published versions, the second with both parts.
  std::vector<eth::Hash> digests;
  ASSERT_EQ(h->IterateParts(addrOf(h->GetTargetLibraryID()), obj->addr, nullptr,
                            [&](const format::hash::Ref& p) {
                              digests.push_back(eth::BytesToHash(p->Digest));
                              return errors::Err();
                            }),
            nullptr);
  // The parts come in the order of the writes, and each digest is the one its write returned. A
  // later write adds to the day's object and keeps the earlier part.
  EXPECT_EQ(digests, (std::vector<eth::Hash>{*da, *db}));

  auto ra = h->ReadContextData(key, da->view());
  ASSERT_TRUE(ra) << text(ra);
  EXPECT_EQ(readAll(*ra), a);
  auto rb = h->ReadContextData(key, db->view());
  ASSERT_TRUE(rb) << text(rb);
  EXPECT_EQ(readAll(*rb), b);

  // The part is gzip on the node, unencrypted.
  auto empty = h->WriteContextData(key, memReader(""));
  // Empty data still makes a part, because a gzip stream of nothing has a header and a trailer. It
  // therefore gets a digest and can be read back as empty.
  ASSERT_TRUE(empty) << text(empty);
  auto re = h->ReadContextData(key, empty->view());
  ASSERT_TRUE(re);
  EXPECT_EQ(readAll(*re), "");

  const eth::Hash unknown = eth::keccak256("nothing");
  EXPECT_EQ(text(h->ReadContextData(key, unknown.view())),
            "part hash not found for partition key " + key + ", hash " + unknown.hex().substr(2));
  // A day without an entry fails at looking up the object's address, so the message names the key
  // and not the digest.
  EXPECT_EQ(text(h->ReadContextData("_CXT_DATA_1999-01-01", unknown.view())),
            "invalid or missing parition address data: key '_CXT_DATA_1999-01-01'");
}

TEST_F(Handler, ContextWriteFailures) {
  auto h = context();
  ASSERT_TRUE(h);
  const std::string key = makeTargetPartitionKey(ContextPartitionPrefix, kDay);
  // A data source that fails part way fails the upload with its error, and nothing is committed.
  auto calls = std::make_shared<int>(0);
  // Three full buffers are delivered and the fourth call fails, so the error arises in the
  // compressing task when data has already flowed. The counter is shared because the reader may be
  // copied.
  client::api::Reader failing = [calls](std::span<uint8_t> b) -> errors::Result<size_t> {
    if (++*calls > 3) return std::unexpected(errors::Str("source broke"));
    std::fill(b.begin(), b.end(), uint8_t('x'));
    return b.size();
  };
  auto broken = h->WriteContextData(key, failing);
  EXPECT_TRUE(contains(text(broken), "source broke")) << text(broken);

  // The node refuses the upload itself (the fault is set once the data flows): the error comes back, the
  // compressing task has ended, and no commit follows.
  auto data = memReader(std::string(300'000, 'z'));
  auto first = std::make_shared<bool>(true);
  client::api::Reader faulting = [data, first](std::span<uint8_t> b) {
    // The first read of the data happens after the draft was opened. Setting the one fault here,
    // and only once, makes it hit the upload and not an earlier request of the cycle.
    if (std::exchange(*first, false)) node_->SetFault(ContentNode::Fault::ErrorText500, 1);
    return data(b);
  };
  node_->ClearRequests();
  auto refused = h->WriteContextData(key, faulting);
  EXPECT_TRUE(contains(text(refused), "500")) << text(refused);
  auto seen = node_->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(contains(seen.back().target, "/data")) << seen.back().target;
  // The upload is chunked because the compressed length is not known until the source has been
  // read to its end.
  EXPECT_TRUE(seen.back().chunked);
}

TEST_F(Handler, MetadataReadsKeepEachKeysResult) {
  auto h = context();
  ASSERT_TRUE(h);
  auto obj = h->CreateContent(h->GetTargetLibraryID(), Address());
  ASSERT_TRUE(obj);
  ASSERT_TRUE(h->WriteObjectMeta(addrOf(h->GetTargetLibraryID()), obj->Addr, "/", Json{{"public", {{"name", "n"}}}}));
  node_->ClearRequests();
  // The missing key stands in the middle on purpose: its value stays empty at its own index, the
  // key after it is still read, and the error is returned beside the values.
  auto [values, err] = h->ReadMetaData(h->GetTargetLibraryID(), obj->ID, "", {"public/name", "missing", "public"});
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(std::string(values[0].begin(), values[0].end()), R"("n")");
  EXPECT_TRUE(values[1].empty());
  EXPECT_EQ(Json::parse(values[2]), (Json{{"name", "n"}}));
  EXPECT_TRUE(contains(text(err), "404")) << text(err);
  // Reads carry an access token, whereas the edit cycles in the metadata test above go with the
  // legacy one.
  for (auto& s : node_->Requests()) EXPECT_EQ(s.auth, "access");
}

// ---- usage data

TEST_F(Handler, UsageDataReadFromTheNodesParts) {
  auto made = FabricEthHandler::MakeFabricUsageHandler(tm, spaceId, kTenant, {}, kmsId, ta, node_->Url());
  ASSERT_TRUE(made);
  auto h = *made;
  const id::ID lib = h->GetTargetLibraryID();
  auto qid = h->EnsureTargetObjectWithRights(lib, kDay, {nodeAddr(2)});
  ASSERT_TRUE(qid) << text(qid);

  UsageRecord rec;
  rec.TenantId = kTenant.String();
  rec.Url = "https://n/seg.m4s";
  rec.StartTime = int64_t(kDay) + 5;
  rec.BytesOut = 10;
  namespace cbor = format::codecs::cbor;
  // The row holds a logged record and a further pair "x". The callback gets the previous form of
  // the record alone, so "x" does not show up in rows[0].
  const eth::Bytes p1 = testutil::usagePart({{"rec", testutil::recordItem(rec), "x", uint64_t(1)}});
  const eth::Bytes p2 = testutil::usagePart({{"plain", "row"}}, eth::Bytes{0x00, 1, 2, 3, 4, 5, 6});
  // This version exists on the node only and is not committed on the chain. The read still finds
  // it, since it is asked for by its hash.
  const std::string version =
      node_->PutVersion(lib, *qid, "{}", {std::string(p1.begin(), p1.end()), std::string(p2.begin(), p2.end())});

  std::vector<errors::Map> rows;
  auto collect = [&](errors::Map& row) {
    rows.push_back(row);
    return errors::Err();
  };
  ASSERT_EQ(h->ReadUsageData(addrOf(*qid), version, collect), nullptr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rec.AsPreviousMap());
  EXPECT_EQ(rows[1], (errors::Map{{"plain", "row"}}));
  EXPECT_EQ(logs.count("read usage part"), 2u);

  // A callback error ends the read.
  int seen = 0;
  // The version has two rows in two parts. An error from the first row has to stop the read there,
  // so the callback runs once and its error comes back to the caller.
  auto stop = h->ReadUsageData(addrOf(*qid), version, [&](errors::Map&) {
    ++seen;
    return errors::Str("enough");
  });
  EXPECT_TRUE(contains(text(stop), "enough"));
  EXPECT_EQ(seen, 1);

  // A version without parts.
  const std::string none = node_->PutVersion(lib, *qid, "{}");
  // A version without parts is reported as an error and not as a read of zero rows, so a caller
  // must expect it for an object that nobody has written to.
  auto empty = h->ReadUsageData(addrOf(*qid), none, collect);
  auto e = errors::asError(empty);
  ASSERT_TRUE(e) << text(empty);
  EXPECT_EQ(e->Op(), "ReadUsageData");
  EXPECT_EQ(e->GetField("reason").first, "invalid usage data - found part hash with empty parts list");
  EXPECT_EQ(e->GetField("address").first, addrOf(*qid).hex());

  // A part larger than the limit is refused from its declared size, before any byte is read.
  UsageReadLimits small;
  // At 16 bytes the first part is already over the limit. No request for part data may appear
  // below, which shows that the size from the parts list was enough to refuse it.
  small.maxPartSize = 16;
  h->SetUsageReadLimits(small);
  node_->ClearRequests();
  auto big = h->ReadUsageData(addrOf(*qid), version, collect);
  EXPECT_TRUE(contains(text(big), "part size out of bounds")) << text(big);
  for (auto& s : node_->Requests()) EXPECT_FALSE(contains(s.target, "/data/")) << s.target;
}

}  // namespace
}  // namespace vyn::fabric
