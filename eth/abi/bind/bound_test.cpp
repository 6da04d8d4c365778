/*
 * Runs BoundContract, deployContract and staticABI against scripted answers, with no node
 * involved. The contract tests pass one FakeBackend as caller, transactor and filterer, set its
 * fields before a call, and then check the returned value, the error text or what the backend
 * recorded. kAbi gives them a view method, a setter, a constructor, a fallback and an event. The
 * last test needs no backend: it compares pointers to show which calls of staticABI share a parsed
 * ABI.
 */
#include "eth/abi/bind/bound.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "eth/common/hex.hpp"

namespace eth::bind {
namespace {

// A scripted backend: answers as told and records what it was asked.
struct FakeBackend : ContractBackend, PendingContractCaller {
  // An address missing here has no code; the latest and the pending view read the same map.
  std::map<Address, Bytes> code;
  Bytes callAnswer;
  std::optional<Error> nonceErr, priceErr, estimateErr, filterErr;
  std::vector<Transaction> sent;
  std::vector<CallMsg> calls;
  int estimates = 0;
  std::vector<Log> logs;
  FilterQuery lastQuery;

  Result<Bytes> codeAt(const Address& a, std::optional<uint64_t>) override { return code.count(a) ? code[a] : Bytes{}; }
  Result<Bytes> callContract(const CallMsg& m, std::optional<uint64_t>) override {
    calls.push_back(m);
    return callAnswer;
  }
  // Goes through callContract so that calls records pending calls too.
  Result<Bytes> pendingCallContract(const CallMsg& m) override { return callContract(m, std::nullopt); }
  // One definition serves both bases that declare pendingCodeAt, the transactor and the pending
  // caller.
  Result<Bytes> pendingCodeAt(const Address& a) override { return codeAt(a, std::nullopt); }
  Result<uint64_t> pendingNonceAt(const Address&) override {
    if (nonceErr) return std::unexpected(*nonceErr);
    return 7;
  }
  Result<uint256> suggestGasPrice() override {
    if (priceErr) return std::unexpected(*priceErr);
    return uint256(1000000000);
  }
  Result<uint64_t> estimateGas(const CallMsg&) override {
    ++estimates;
    if (estimateErr) return std::unexpected(*estimateErr);
    return 50000;
  }
  Result<void> sendTransaction(const Transaction& tx) override {
    sent.push_back(tx);
    return {};
  }
  Result<std::vector<Log>> filterLogs(const FilterQuery& q) override {
    // Kept before the error is looked at, so the query of a refused filter can be checked too.
    lastQuery = q;
    if (filterErr) return std::unexpected(*filterErr);
    return logs;
  }
  Result<std::shared_ptr<event::Subscription>> subscribeFilterLogs(const FilterQuery&, std::shared_ptr<event::Chan<Log>>) override {
    return fail("not scripted");
  }
};

const char* kAbi = R"([
 {"constant":true,"inputs":[],"name":"count","outputs":[{"name":"","type":"uint256"}],"payable":false,"stateMutability":"view","type":"function"},
 {"constant":false,"inputs":[{"name":"v","type":"uint8"}],"name":"set","outputs":[],"payable":false,"stateMutability":"nonpayable","type":"function"},
 {"inputs":[{"name":"owner","type":"address"}],"payable":false,"stateMutability":"nonpayable","type":"constructor"},
 {"payable":true,"stateMutability":"payable","type":"fallback"},
 {"anonymous":false,"inputs":[{"indexed":true,"name":"who","type":"address"},{"indexed":false,"name":"v","type":"uint8"}],"name":"Set","type":"event"}
])";

PrivateKey testKey() { return *PrivateKey::fromBytes(*fromHex("b71204b21829f3c605517ef443efa3498f6ff36396a949d22954f1046eccf67b")); }

TEST(Bound, CallChecksCodeAndAnswer) {
  auto be = std::make_shared<FakeBackend>();
  Address at = HexToAddress("0x1000000000000000000000000000000000000001");
  BoundContract c(at, *abi::parseJSON(kAbi), be, be, be);
  // Null options mean the latest block. No code is set yet, so the empty answer is reported as a
  // missing contract.
  EXPECT_EQ(c.call(nullptr, "count", {}).error().message, kErrNoCode);
  // Any non-empty code will do, as it is never run. The answer is still empty, so now the decoder
  // fails instead.
  be->code[at] = {0x60, 0x00};
  EXPECT_EQ(c.call(nullptr, "count", {}).error().message,
            "abi: attempting to unmarshall an empty string while arguments are expected");
  // 31 bytes do not fill a 32-byte word. rfind at position 0 tests for a prefix, leaving the rest
  // of the message open.
  be->callAnswer = Bytes(31, 1);
  EXPECT_EQ(c.call(nullptr, "count", {}).error().message.rfind("abi: improperly formatted output: ", 0), 0u);
  be->callAnswer = Bytes(32, 0);
  be->callAnswer[31] = 9;
  CallOpts opts;
  opts.from = HexToAddress("0xaa");
  opts.pending = true;
  auto r = c.call(&opts, "count", {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].asUint(), uint256(9));
  EXPECT_EQ(be->calls.back().from, opts.from);
  // count takes no arguments, so the call data is the four-byte selector alone.
  EXPECT_EQ(toHex(be->calls.back().data), "06661abd");
}

TEST(Bound, TransactFillsOptionsAndReportsEachFailure) {
  auto key = testKey();
  Address at = HexToAddress("0x1000000000000000000000000000000000000001");
  // setup spoils one thing in a backend and options that would otherwise succeed; err is the whole
  // expected message.
  struct Case { std::function<void(FakeBackend&, TransactOpts&)> setup; const char* err; };
  for (auto& k : std::vector<Case>{
           {[](FakeBackend& b, TransactOpts&) { b.nonceErr = Error("down"); }, "failed to retrieve account nonce: down"},
           {[](FakeBackend& b, TransactOpts&) { b.priceErr = Error("down"); }, "failed to suggest gas price: down"},
           {[](FakeBackend& b, TransactOpts&) { b.estimateErr = Error("reverted"); }, "failed to estimate gas needed: reverted"},
           {[](FakeBackend& b, TransactOpts&) { b.code.clear(); }, kErrNoCode},
           {[](FakeBackend&, TransactOpts& o) { o.signer = nullptr; }, kErrNoSigner},
       }) {
    auto be = std::make_shared<FakeBackend>();
    be->code[at] = {1};
    BoundContract c(at, *abi::parseJSON(kAbi), be, be, be);
    TransactOpts o{key.address(), keySigner(key, 955101)};
    k.setup(*be, o);
    auto r = c.transact(o, "set", {abi::Value::uint(3)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.err);
    // Every case fails before sendTransaction, the missing signer included, which is noticed only
    // after the estimate.
    EXPECT_TRUE(be->sent.empty());
    if (std::string(k.err) == kErrNoCode) {
      EXPECT_EQ(be->estimates, 0);  // no estimate without code
    }
  }
  auto be = std::make_shared<FakeBackend>();
  be->code[at] = {1};
  BoundContract c(at, *abi::parseJSON(kAbi), be, be, be);
  TransactOpts o{key.address(), keySigner(key, 955101)};
  auto tx = c.transact(o, "set", {abi::Value::uint(3)});
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(tx->nonce, 7u);
  EXPECT_EQ(tx->gas, 50000u);
  EXPECT_EQ(tx->gasPrice, uint256(1000000000));
  EXPECT_EQ(*recoverSender(*tx), key.address());
  // EIP-155 puts the chain id into v as id * 2 + 35 or 36, here 1910237 or 1910238, so it can be
  // read back from the signed transaction.
  EXPECT_EQ(Signer::forTransaction(*tx).chainId(), uint256(955101));
  // Fallback: the call data goes out unchanged, empty included.
  o.gasLimit = 30000;
  auto raw = c.rawTransact(o, {});
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->data.empty());
  EXPECT_EQ(raw->gas, 30000u);
}

TEST(Bound, DeployReturnsTheCreationAddress) {
  auto be = std::make_shared<FakeBackend>();
  // The signer hands the transaction back unsigned, which is enough here: the creation address
  // depends only on sender and nonce.
  TransactOpts o{HexToAddress("0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0"),
                 [](const Address&, const Transaction& tx) -> Result<Transaction> { return tx; }};
  for (auto [nonce, want] : std::vector<std::pair<uint64_t, const char*>>{
           {0, "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d"}, {1, "0x343c43a37d37dff08ae8c4a11544c718abb4fcf8"}}) {
    o.nonce = nonce;
    // The backend holds no code at all; creation passes because the code check is skipped without
    // a `to`.
    auto d = deployContract(o, *abi::parseJSON(kAbi), Bytes{0x60, 0x80}, be, {abi::Value::address(o.from)});
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->address.lowerHex(), want);
    EXPECT_FALSE(d->tx.to);
    // Two bytes of creation code, then the address padded on the left with 12 zero bytes (24 hex
    // digits) to a 32-byte word.
    EXPECT_EQ(toHex(d->tx.data), "6080" + std::string(24, '0') + "6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0");
    EXPECT_EQ(d->contract->address(), d->address);
  }
}

TEST(Bound, FilterEndsCleanlyOrAtOnceOnError) {
  auto be = std::make_shared<FakeBackend>();
  Address at = HexToAddress("0x1000000000000000000000000000000000000001");
  auto a = *abi::parseJSON(kAbi);
  BoundContract c(at, a, be, be, be);
  Address who = HexToAddress("0x02");
  for (int i = 0; i < 3; ++i) {
    Log l;
    l.address = at;
    // who is indexed and travels as a topic after the event id; v is not, so it fills the data
    // word, its value in the last byte.
    l.topics = {a.event("Set")->id, *abi::topicOf(a.event("Set")->inputs[0].type, abi::Value::address(who))};
    l.data = Bytes(32, 0);
    l.data[31] = uint8_t(i);
    be->logs.push_back(l);
  }
  auto s = c.filterLogs({}, "Set", {{abi::Value::address(who)}});
  ASSERT_TRUE(s);
  std::vector<uint8_t> got;
  // Ends because the filter's task closes the channel after the third log.
  while (auto l = s->logs->recv()) {
    auto m = c.unpackLogIntoMap("Set", *l);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->at("who").asAddress(), who);
    got.push_back(uint8_t(m->at("v").asUint().w[0]));
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2}));
  // No error was queued, so the subscription ended normally.
  EXPECT_EQ(s->sub->err().recv(), std::nullopt);
  EXPECT_EQ(be->lastQuery.topics.size(), 2u);
  EXPECT_EQ(be->lastQuery.addresses, std::vector<Address>{at});

  be->filterErr = Error("range too large");
  auto f = c.filterLogs({}, "Set", {});
  ASSERT_FALSE(f);  // the node's refusal comes back at once
  EXPECT_EQ(f.error().message, "range too large");
  EXPECT_EQ(be->lastQuery.topics.size(), 1u);  // a wildcard for "who" adds no topic

  Log wrong = be->logs[0];
  wrong.topics.pop_back();
  EXPECT_EQ(c.unpackLog("Set", wrong).error().message.rfind("abi: topic/field count mismatch", 0), 0u);
}

}  // namespace
}  // namespace eth::bind

namespace eth::bind {
namespace {

// Literals have static storage duration, which staticABI needs because it knows a text by its
// place.
constexpr std::string_view kStaticAbi =
    R"([{"type":"function","name":"get","inputs":[],"outputs":[{"name":"","type":"uint256"}],"stateMutability":"view"}])";
constexpr std::string_view kOtherAbi =
    R"([{"type":"function","name":"put","inputs":[{"name":"v","type":"uint256"}],"outputs":[],"stateMutability":"nonpayable"}])";

TEST(StaticABI, ParsedOncePerTextAndSharedAcrossTasks) {
  auto a = staticABI(kStaticAbi);
  ASSERT_TRUE(a);
  EXPECT_NE((*a)->method("get"), nullptr);
  EXPECT_EQ(staticABI(kStaticAbi)->get(), a->get());
  auto b = staticABI(kOtherAbi);
  ASSERT_TRUE(b);
  EXPECT_NE(b->get(), a->get());
  const abi::ABI* fromThread = nullptr;
  // A new thread starts with an empty map of its own, so the same pointer has to come from the
  // shared map. join makes the write to fromThread visible before it is read.
  std::thread([&] { fromThread = staticABI(kStaticAbi)->get(); }).join();
  EXPECT_EQ(fromThread, a->get());
  EXPECT_FALSE(staticABI("not json"));
}

}  // namespace
}  // namespace eth::bind
