// Generated bindings on a scripted backend: call data, output shapes, deployment, and the event half.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "eth/abi/codec.hpp"
#include "eth/common/keccak.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/sim/backend.hpp"
#include "eth/types/contract_address.hpp"
#include "src/contracts/build/20190331/BaseLibrary.hpp"
#include "src/contracts/build/20200206/Editable.hpp"
#include "src/contracts/build/20200803/BaseContentFactory.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/contracts/build/BaseTenantConsumerGroup.hpp"
#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/KmsManager.hpp"
#include "src/contracts/build/TenantFuncsBase.hpp"
#include "src/contracts/build/scripted_backend.hpp"
#include "src/contracts/build/tradable/IERC165.hpp"
#include "src/contracts/build/tradable/IERC721Enumerable.hpp"
#include "src/contracts/build/tradable/IERC721Metadata.hpp"
#include "src/contracts/build/tradable/Ownable.hpp"
#include "src/contracts/build/tradable/TransferProxyRegistry.hpp"
#include "src/contracts/build/tradable/VynToken.hpp"
#include "src/contracts/build/tradable/VynTokenHelper.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/contracts/build/tradable/VynTradableLocal.hpp"

namespace vyn::contracts::build {
namespace {

using eth::Bytes;
using testing::ScriptedBackend;

// Every byte of kA and of kB is the same, so in a 32-byte word the padding stands apart from the
// address and a swap of the two shows at once.
const eth::Address kAt = eth::HexToAddress("0x00000000000000000000000000000000000c0de1");
const eth::Address kA = eth::HexToAddress("0x1111111111111111111111111111111111111111");
const eth::Address kB = eth::HexToAddress("0x2222222222222222222222222222222222222222");

// The first four bytes of the Keccak-256 hash of the signature. The text must be the contract's
// exact spelling, without spaces or parameter names, because any other character gives another
// selector.
Bytes selector(std::string_view sig) {
  auto h = eth::keccak256(sig);
  return Bytes(h.begin(), h.begin() + 4);
}
// Negative numbers are passed as their two's complement: since ~x equals -x - 1,
// word(~eth::uint256(1)) is the word of -2.
Bytes word(const eth::uint256& v) {
  auto w = v.toBytes32();
  return Bytes(w.begin(), w.end());
}
// An address fills the low 20 bytes of its word, so 12 zero bytes come first.
Bytes word(const eth::Address& a) {
  Bytes r(32, 0);
  std::copy(a.begin(), a.end(), r.begin() + 12);
  return r;
}
// Joins the parts without any padding; a caller that needs whole words adds the zeros itself.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// Types and values pair up by position. Both results are dereferenced at once, so pass only type
// names that parse and values that fit them.
Bytes encode(std::vector<std::string> types, std::vector<eth::abi::Value> vals) {
  std::vector<eth::abi::Type> ts;
  for (auto& t : types) ts.push_back(*eth::abi::parseType(t));
  return *eth::abi::encode(ts, vals);
}

// The default answer, a word holding 1, reads as the number 1, as true or as a bytes32 ending in
// 1, so view cases with different return types can share it. Tests that need another shape
// overwrite answer before the call.
std::shared_ptr<ScriptedBackend> backendWithCode() {
  auto b = std::make_shared<ScriptedBackend>();
  b->code[kAt] = {0x60, 0x00};
  b->answer = word(1);
  return b;
}

// Each case makes one call through a binding and compares the recorded data with bytes built by
// hand from the contract's own signature.
TEST(Bindings, CallDataOfRenamedOverloadedAndSignedMembers) {
  auto opts = testing::passThroughSigner(kA);
  struct Case {
    const char* what;
    std::function<void(std::shared_ptr<ScriptedBackend>)> invoke;
    Bytes want;  // the call's or transaction's data
  };
  // The C++ names differ from the signatures: underscores go, as in CAN_ACCESS to CANACCESS, and a
  // second overload gets a 0, so CanPublish takes an address while CanPublish0 takes nothing. The
  // wanted bytes must therefore use the contract's spelling and argument types, which alone decide
  // the selector.
  const Case cases[] = {
      {"CANACCESS", [](auto b) { EXPECT_EQ(*NewBaseContent(kAt, b)->CANACCESS(nullptr), 1); },
       selector("CAN_ACCESS()")},
      {"CanPublish", [](auto b) { EXPECT_TRUE(*NewBaseLibrary(kAt, b)->CanPublish(nullptr, kB)); },
       cat({selector("canPublish(address)"), word(kB)})},
      {"CanPublish0", [](auto b) { EXPECT_TRUE(*NewBaseLibrary(kAt, b)->CanPublish0(nullptr)); },
       selector("canPublish()")},
      {"GROUPIDADMIN", [](auto b) { EXPECT_EQ(NewBaseTenantSpace(kAt, b)->GROUPIDADMIN(nullptr)->at(31), 1); },
       selector("GROUP_ID_ADMIN()")},
      {"OPACCESSCOMPLETE",
       [](auto b) { EXPECT_EQ(*v20200803::NewBaseContentFactory(kAt, b)->OPACCESSCOMPLETE(nullptr), 1u); },
       selector("OP_ACCESS_COMPLETE()")},
      {"AllTokensHolds",
       [](auto b) { EXPECT_EQ(*tradable::NewVynTradableLocal(kAt, b)->AllTokensHolds(nullptr, eth::BigInt(5)), 1); },
       cat({selector("_allTokensHolds(uint256)"), word(5)})},
      {"SafeTransferFrom",
       [&](auto b) { ASSERT_TRUE(tradable::NewVynTradable(kAt, b)->SafeTransferFrom(opts, kA, kB, eth::BigInt(7))); },
       cat({selector("safeTransferFrom(address,address,uint256)"), word(kA), word(kB), word(7)})},
      {"SafeTransferFrom0",
       [&](auto b) {
         // The head has four words, so the offset of the bytes argument is 4 * 32 = 0x80. At that
         // offset come its length, 1, and then 0xab filled up with 31 zeros to a whole word.
         ASSERT_TRUE(tradable::NewVynTradable(kAt, b)->SafeTransferFrom0(opts, kA, kB, eth::BigInt(7), Bytes{0xab}));
       },
       cat({selector("safeTransferFrom(address,address,uint256,bytes)"), word(kA), word(kB), word(7), word(0x80),
            word(1), Bytes{0xab}, Bytes(31, 0)})},
      {"SetStatusCode (int256 -2)",
       [&](auto b) { ASSERT_TRUE(NewBaseContent(kAt, b)->SetStatusCode(opts, eth::BigInt(-2))); },
       cat({selector("setStatusCode(int256)"), word(~eth::uint256(1))})},
      {"Fallback with empty data", [&](auto b) { ASSERT_TRUE(NewBaseContent(kAt, b)->Fallback(opts, {})); }, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new backend for each case keeps the recorded calls of one case out of the count of the
    // next.
    auto b = backendWithCode();
    c.invoke(b);
    // A view is recorded in calls and a transaction in sent, so the sum must be one whichever kind
    // the case makes. This has to be an ASSERT, since the next line indexes sent[0] when calls is
    // empty.
    ASSERT_EQ(b->calls.size() + b->sent.size(), 1u);
    const Bytes& got = b->calls.empty() ? b->sent[0].data : b->calls[0].data;
    EXPECT_EQ(eth::toHex(got), eth::toHex(c.want));
    if (!b->sent.empty()) {
      EXPECT_EQ(b->sent[0].to, kAt);
    }
  }
  // A big integer outside its word is refused before anything is sent.
  auto b = backendWithCode();
  // The largest int256 is 2^255 - 1, so 1 << 255 is the first positive value that does not fit,
  // although it would fit an unsigned word.
  auto tx = NewBaseContent(kAt, b)->SetStatusCode(opts, eth::BigInt(1) << 255);
  ASSERT_FALSE(tx);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(tx.error().message.rfind("abi:", 0), 0u);
  EXPECT_TRUE(b->sent.empty());
}

// A view's result carries err and value side by side. The first half decodes one scripted answer
// for each output shape; the second half makes the call fail and checks that value still holds
// zeros.
TEST(Bindings, OutputShapesWithZeroValuesBesideErrors) {
  using eth::abi::Value;
  auto b = backendWithCode();
  // The binding shares this backend, so each new b->answer below is what its next call decodes.
  auto content = *NewBaseContent(kAt, b);

  b->answer = cat({word(7), word(3), word(1000)});
  auto info = content.GetAccessInfo(nullptr, 2, {}, {});
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.value, std::make_tuple(uint8_t(7), uint8_t(3), eth::BigInt(1000)));

  // The third word has all bits set, which is -1 when read as signed; Status must come out as -1
  // and not as a large positive number.
  b->answer = cat({word(kB), word(500), word(~eth::uint256(0)), word(9)});
  auto req = content.RequestMap(nullptr, eth::BigInt(1));
  ASSERT_FALSE(req.err);
  EXPECT_EQ(req->Originator, kB);
  EXPECT_EQ(req->AmountPaid, eth::BigInt(500));
  EXPECT_EQ(req->Status, -1);
  EXPECT_EQ(req->Settled, eth::BigInt(9));

  // ~4 is the two's complement of -5.
  b->answer = word(~eth::uint256(4));
  EXPECT_EQ(*content.StatusCode(nullptr), eth::BigInt(-5));

  b->answer = cat({word(4), word(12)});
  auto groups = NewAccessIndexor(kAt, b)->AccessGroups(nullptr);
  ASSERT_FALSE(groups.err);
  EXPECT_EQ(groups->Category, 4);
  EXPECT_EQ(groups->Length, eth::BigInt(12));

  // Strings are dynamic, so this answer needs offsets and lengths before the text; the ABI encoder
  // builds it instead of cat.
  b->answer = encode({"string", "string"}, {Value::string("kms"), Value::string("key")});
  auto kms = NewBaseContentSpace(kAt, b)->GetKMSInfo(nullptr, "ikms1", Bytes{1, 2});
  ASSERT_FALSE(kms.err);
  EXPECT_EQ(kms.value, std::make_tuple(std::string("kms"), std::string("key")));

  struct Failure {
    const char* what;
    bool code;
    Bytes answer;
    std::string err;  // prefix
  };
  // The first two cases both answer with nothing, and only the presence of code at the address
  // tells their errors apart. The third has 33 bytes, which is not a multiple of the 32-byte word.
  const Failure failures[] = {
      {"no code", false, {}, "no contract code at given address"},
      {"empty answer from code", true, {}, "abi: attempting to unmarshall an empty string while arguments are expected"},
      {"ragged answer", true, Bytes(33, 1), "abi: improperly formatted output: "},
  };
  for (auto& f : failures) {
    SCOPED_TRACE(f.what);
    // backendWithCode does not serve here, because it sets code and an answer, the two things
    // these cases vary.
    auto fb = std::make_shared<ScriptedBackend>();
    if (f.code) fb->code[kAt] = {0x00};
    fb->answer = f.answer;
    auto c = *NewBaseContent(kAt, fb);
    auto i = c.GetAccessInfo(nullptr, 2, {}, {});
    ASSERT_TRUE(i.err);
    EXPECT_EQ(i.err->message.rfind(f.err, 0), 0u) << i.err->message;
    // Callers may read value without looking at err first, so a failed call must leave a full
    // tuple of zeros here, a zeroed record in RequestMap and empty strings in GetKMSInfo.
    EXPECT_EQ(i.value, std::make_tuple(uint8_t(0), uint8_t(0), eth::BigInt(0)));
    auto r = c.RequestMap(nullptr, eth::BigInt(1));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r->Originator, eth::Address());
    EXPECT_EQ(r->AmountPaid, eth::BigInt(0));
    auto k = NewBaseContentSpace(kAt, fb)->GetKMSInfo(nullptr, "ikms1", {});
    ASSERT_TRUE(k.err);
    EXPECT_EQ(k.value, std::make_tuple(std::string(), std::string()));
  }
}

// A creation address follows from the sender and its nonce alone, so the binding can return it as
// soon as the transaction is sent. The two cases share a sender and differ only in the nonce that
// the backend reports.
TEST(Bindings, DeployReturnsTheCreationAddressBeforeMining) {
  const auto sender = eth::HexToAddress("0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0");
  struct Case {
    uint64_t nonce;
    const char* address;
  };
  for (auto c : {Case{0, "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d"}, Case{1, "0x343c43a37d37dff08ae8c4a11544c718abb4fcf8"}}) {
    auto b = std::make_shared<ScriptedBackend>();
    b->nonce = c.nonce;
    auto d = DeployBaseTenantConsumerGroup(testing::passThroughSigner(sender), b, kB);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->address.lowerHex(), c.address);
    // The returned binding must already point at the new address. The qualified name picks the
    // contract member of the Caller part.
    EXPECT_EQ(d->binding.BaseTenantConsumerGroupCaller::contract->address(), d->address);
    ASSERT_EQ(b->sent.size(), 1u);
    // A transaction without a recipient is what creates a contract.
    EXPECT_FALSE(b->sent[0].to);
    // The creation code followed by the encoded tenant address.
    EXPECT_EQ(eth::toHex0x(b->sent[0].data), std::string(BaseTenantConsumerGroupBin) + eth::toHex(word(kB)));
  }
}

TEST(Bindings, FuncSigsAndStatedTextLengths) {
  EXPECT_EQ(AccessIndexorFuncSigs.size(), 62u);
  EXPECT_EQ(AccessIndexorFuncSigs.at("5d7cf830"), "setEntityRights(uint8,address,uint8,uint8)");
  EXPECT_EQ(AccessIndexorFuncSigs.at("2fa5c842"), "cleanUpAll()");
  // The tables are keyed by the selector in hex without 0x. Computing the key here ties the entry
  // to the hash of its signature, not just to a copied literal.
  EXPECT_EQ(BaseLibraryFuncSigs.at(eth::toHex(selector("canPublish()"))), "canPublish()");

  // The exact length of each ABI text shows a lost or added character without repeating the text
  // in the test.
  const std::pair<std::string_view, size_t> texts[] = {
      {BaseTenantSpaceABIJSON, 18790},
      {TenantFuncsBaseABIJSON, 4296},
      {BaseTenantConsumerGroupABIJSON, 10887},
      {tradable::VynTradableABIJSON, 11643},
      {tradable::VynTradableLocalABIJSON, 12321},
      {tradable::VynTokenABIJSON, 5206},
      {tradable::VynTokenHelperABIJSON, 3577},
      {tradable::TransferProxyRegistryABIJSON, 1978},
      {tradable::IERC165ABIJSON, 193},
      {tradable::IERC721EnumerableABIJSON, 3317},
      {tradable::IERC721MetadataABIJSON, 3218},
      {tradable::OwnableABIJSON, 865},
  };
  // On a mismatch the first 80 characters are printed to tell which text it was.
  for (auto& [text, len] : texts) EXPECT_EQ(text.size(), len) << text.substr(0, 80);
}

// Logs of BaseContent's CommitPending(address spaceAddress, address parentAddress, string objectHash).
eth::Log commitPending(const std::string& hash, uint64_t block) {
  using eth::abi::Value;
  eth::Log l;
  l.address = kAt;
  // The event has no indexed inputs, so the signature hash is the only topic and all three fields
  // are encoded in data.
  l.topics = {eth::keccak256("CommitPending(address,address,string)")};
  l.data = encode({"address", "address", "string"}, {Value::address(kA), Value::address(kB), Value::string(hash)});
  l.blockNumber = block;
  return l;
}

TEST(Bindings, FilterIteratesFoundLogsAndReportsAFailedQuery) {
  auto b = backendWithCode();
  b->logs = {commitPending("hq__1", 1), commitPending("hq__2", 2), commitPending("hq__3", 3)};
  auto content = *NewBaseContent(kAt, b);
  auto it = content.FilterCommitPending(nullptr);
  ASSERT_TRUE(it);
  std::vector<std::string> got;
  // Next must succeed before Event is read, as it loads the next log into it. It also returns
  // false after a failure, which is why Error is checked once the loop has ended.
  while ((*it)->Next()) {
    auto& e = (*it)->Event;
    EXPECT_EQ(e.SpaceAddress, kA);
    EXPECT_EQ(e.ParentAddress, kB);
    // The record is pushed to got only afterwards, so got.size() is still the index of the current
    // log.
    EXPECT_EQ(e.Raw, b->logs[got.size()]);
    got.push_back(e.ObjectHash);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hq__1", "hq__2", "hq__3"}));
  EXPECT_FALSE((*it)->Error());
  (*it)->Close();
  (*it)->Close();
  ASSERT_EQ(b->queries.size(), 1u);
  EXPECT_EQ(b->queries[0].addresses, std::vector<eth::Address>{kAt});
  // One topic position with one choice, the event's signature hash; as nothing is indexed there
  // are no further positions.
  EXPECT_EQ(b->queries[0].topics, (std::vector<std::vector<eth::Hash>>{{b->logs[0].topics[0]}}));
  // Null options mean a search from block 0.
  EXPECT_EQ(b->queries[0].fromBlock, 0u);

  // More logs than the delivery queue holds: every one arrives, in order.
  b->logs.clear();
  for (int i = 0; i < 300; ++i) b->logs.push_back(commitPending("hq__" + std::to_string(i), i));
  auto many = content.FilterCommitPending(nullptr);
  ASSERT_TRUE(many);
  size_t n = 0;
  while ((*many)->Next()) {
    // n is both the number of logs seen so far and the suffix expected next, so a lost, repeated
    // or swapped log fails here.
    EXPECT_EQ((*many)->Event.ObjectHash, "hq__" + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, b->logs.size());

  b->filterErr = eth::Error("query returned more than 10000 results");
  // A refused query gives no iterator, only the node's error.
  auto failed = content.FilterCommitPending(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "query returned more than 10000 results");

  // Parse reads the same fields from one log and leaves Raw empty.
  auto parsed = content.ParseCommitPending(b->logs[1]);
  ASSERT_TRUE(parsed);
  // The logs are now the 300 from the loop above, numbered from 0, so index 1 holds hq__1.
  EXPECT_EQ(parsed->ObjectHash, "hq__1");
  EXPECT_EQ(parsed->Raw, eth::Log());
  EXPECT_FALSE(content.ParseCommitPending(eth::Log()));  // no topics at all
}

// Checks both directions for indexed inputs: filter arguments turn into topic lists, and the
// topics of a log turn back into fields.
TEST(Bindings, IndexedInputsBecomeTopicRules) {
  auto b = backendWithCode();
  auto nft = *tradable::NewVynTradable(kAt, b);
  // Each list holds the accepted values for one input: from kA or kB, to anyone, and token 7 only.
  auto it = nft.FilterTransfer(nullptr, {kA, kB}, {}, {eth::BigInt(7)});
  ASSERT_TRUE(it);
  while ((*it)->Next()) {
  }
  auto pad = [](const Bytes& w) { return eth::BytesToHash(w); };
  ASSERT_EQ(b->queries.size(), 1u);
  // Position 0 is the signature and positions 1 to 3 are the inputs in order. The empty list for
  // the recipient must stay in place, or the token id would move to position 2 and be compared
  // with the wrong topic.
  EXPECT_EQ(b->queries[0].topics,
            (std::vector<std::vector<eth::Hash>>{{eth::keccak256("Transfer(address,address,uint256)")},
                                                 {pad(word(kA)), pad(word(kB))},
                                                 {},
                                                 {pad(word(7))}}));
  // And come back from the topics.
  eth::Log l;
  // All three inputs are indexed, so the log needs no data.
  l.topics = {eth::keccak256("Transfer(address,address,uint256)"), pad(word(kA)), pad(word(kB)), pad(word(7))};
  auto t = nft.ParseTransfer(l);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->From, kA);
  EXPECT_EQ(t->To, kB);
  EXPECT_EQ(t->TokenId, eth::BigInt(7));
}

// Three separate watches on one binding, each with its own sink: a slow reader followed by a bad
// log, an unsubscribe during a blocked delivery, and a failing log subscription.
TEST(Bindings, WatchKeepsOrderWaitsForTheSinkAndEndsOnBadLogs) {
  using namespace std::chrono_literals;
  auto b = backendWithCode();
  auto content = *NewBaseContent(kAt, b);
  {
    // A sink of one place, read only later: nothing is dropped, order is kept.
    auto sink = std::make_shared<eth::event::Chan<BaseContentCommitPending>>(1);
    auto sub = content.WatchCommitPending(nullptr, sink);
    ASSERT_TRUE(sub);
    for (int i = 1; i <= 3; ++i) b->watchLogs->send(commitPending("hq__" + std::to_string(i), i));
    // The pause gives the delivery time to run. With one place and no reader, only the first
    // record can be in the sink, and the other two have to wait.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(sink->size(), 1u);
    for (int i = 1; i <= 3; ++i) {
      // Each receive frees the single place for the next record. The time limit turns a lost
      // record into a failed test instead of a hang.
      auto rec = sink->recvFor(2s);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->ObjectHash, "hq__" + std::to_string(i));
      EXPECT_EQ(rec->Raw.blockNumber, uint64_t(i));
    }
    // A log that does not decode ends the watch with that error and ends the log subscription.
    auto bad = commitPending("x", 4);
    // The three head words alone take 96 bytes, so data cut to 40 cannot be decoded.
    bad.data.resize(40);
    b->watchLogs->send(bad);
    auto err = (*sub)->err().recvFor(2s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("abi:", 0), 0u) << err->message;
    (*sub)->unsubscribe();
    EXPECT_TRUE(b->watchSub->errs.closed());
  }
  {
    // Unsubscribing while the producer waits for a full sink ends it without an error.
    auto sink = std::make_shared<eth::event::Chan<BaseContentCommitPending>>(1);
    auto sub = content.WatchCommitPending(nullptr, sink);
    ASSERT_TRUE(sub);
    b->watchLogs->send(commitPending("a", 1));
    // The first log fills the only place, so this one leaves the producer waiting; the pause below
    // lets it get that far before the unsubscribe.
    b->watchLogs->send(commitPending("b", 2));
    std::this_thread::sleep_for(20ms);
    (*sub)->unsubscribe();
    (*sub)->unsubscribe();
    // An error channel that is empty and closed is the sign of a normal end; the order of the two
    // checks shows that no error was left in it.
    EXPECT_FALSE((*sub)->err().tryRecv());
    EXPECT_TRUE((*sub)->err().closed());
    // Only the first record was delivered; the one that was waiting is given up and not pushed in
    // later.
    EXPECT_EQ(sink->size(), 1u);
    EXPECT_TRUE(b->watchSub->errs.closed());
  }
  {
    // An error of the log subscription ends the watch with it.
    auto sink = std::make_shared<eth::event::Chan<BaseContentCommitPending>>(1);
    auto sub = content.WatchCommitPending(nullptr, sink);
    ASSERT_TRUE(sub);
    // The error enters through the backend's subscription and must reach the watch's own error
    // channel with its message unchanged.
    b->watchSub->errs.send(eth::Error("connection lost"));
    auto err = (*sub)->err().recvFor(2s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "connection lost");
    (*sub)->unsubscribe();
  }
}

TEST(Bindings, DatedPackagesCarryTheirTextsAndRecords) {
  EXPECT_EQ(v20200206::EditableABIJSON.size(), 4236u);
  EXPECT_EQ(v20200803::BaseContentFactoryABIJSON.size(), 3055u);
  EXPECT_EQ(v20190331::BaseLibraryABIJSON.size(), 9718u);
  // The dated records read as their version's event.
  using eth::abi::Value;
  auto abi = eth::abi::parseJSON(v20200206::EditableABIJSON);
  ASSERT_TRUE(abi);
  // The signature topic and the data are passed separately; both fields of this event come from
  // the data.
  auto vals = abi->unpackLog("VersionConfirm", {eth::keccak256("VersionConfirm(address,string)")},
                             encode({"address", "string"}, {Value::address(kA), Value::string("hq__9")}));
  ASSERT_TRUE(vals);
  v20200206::EditableVersionConfirm rec;
  // assign fills the fields in the order they are listed, so they must follow the event's inputs.
  // It returns an error, and a false result means success.
  ASSERT_FALSE(eth::bind::gen::assign("VersionConfirm", *vals, rec.SpaceAddress, rec.ObjectHash));
  EXPECT_EQ(rec.ObjectHash, "hq__9");
  // A record that nothing has been assigned to starts with a zero address.
  v20190331::BaseLibraryContentObjectCreated created;
  EXPECT_EQ(created.ContentAddress, eth::Address());
}

// The same steps against a simulated chain that runs the real contract code: deploy, call, send,
// then read one event both live and from the past logs.
TEST(BindingsOnChain, DeployCallTransactFilterAndWatch) {
  using namespace std::chrono_literals;
  auto key = eth::engines::testing::testKey(1);
  const auto from = key.address();
  // The sender needs a balance to pay for the gas of the deployment and of the later transaction.
  auto sim = eth::sim::SimulatedBackend::create({{from, {.balance = eth::engines::testing::ether(100)}}});
  eth::bind::TransactOpts opts;
  opts.from = from;
  opts.signer = eth::bind::keySigner(key, sim->chainId());

  auto d = DeployKmsManager(opts, sim);
  ASSERT_TRUE(d) << d.error().message;
  // This is the account's first transaction, so the address is derived with nonce 0.
  EXPECT_EQ(d->address, eth::CreateAddress(from, 0));
  EXPECT_TRUE(sim->codeAt(d->address, std::nullopt)->empty());  // returned before it is mined
  // Nothing sent takes effect until commit mines a block, so the code appears only after this.
  ASSERT_TRUE(sim->commit());
  EXPECT_FALSE(sim->codeAt(d->address, std::nullopt)->empty());

  auto kms = *NewKmsManager(d->address, sim);
  EXPECT_EQ(*kms.Owner(nullptr), from);

  auto sink = std::make_shared<eth::event::Chan<KmsManagerAddKMSLocator>>(4);
  // The watch has to start before the transaction is mined in order to deliver its event live. The
  // sink has four places, so the one record fits without a waiting reader.
  auto sub = kms.WatchAddKMSLocator(nullptr, sink);
  ASSERT_TRUE(sub) << sub.error().message;
  auto tx = kms.AddKMSLocator(opts, "ikms1", Bytes{1, 2, 3});
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(sim->commit());
  auto watched = sink->recvFor(5s);
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->Sender, from);
  EXPECT_EQ(watched->Raw.address, d->address);
  // The hash known at sending time must match the one in the log, which ties the event to this
  // very transaction.
  EXPECT_EQ(watched->Raw.txHash, tx->hash());
  (*sub)->unsubscribe();
  EXPECT_FALSE((*sub)->err().tryRecv());

  auto it = kms.FilterAddKMSLocator(nullptr);
  ASSERT_TRUE(it);
  ASSERT_TRUE((*it)->Next());
  EXPECT_EQ((*it)->Event.Sender, from);
  // The past log must equal the one delivered live in every compared field, and the Next below
  // finds no second one.
  EXPECT_EQ((*it)->Event.Raw, watched->Raw);
  EXPECT_FALSE((*it)->Next());
  EXPECT_FALSE((*it)->Error());

  // A binding at an address without code is made; its first view fails and returns the zero value.
  auto none = NewKmsManager(eth::HexToAddress("0x000000000000000000000000000000000000dead"), sim);
  ASSERT_TRUE(none);
  auto owner = none->Owner(nullptr);
  ASSERT_TRUE(owner.err);
  EXPECT_EQ(owner.err->message, "no contract code at given address");
  EXPECT_EQ(owner.value, eth::Address());
}

}  // namespace
}  // namespace vyn::contracts::build
