#include "src/server/trans/trans_man.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/types/contract_address.hpp"
#include "src/contracts/build/BaseContentFactory.hpp"
#include "src/contracts/build/KmsManager.hpp"
#include "src/server/trans/transfer_testing.hpp"
#include "tests/chainsim/memory_log.hpp"
#include "tests/chainsim/raw_code.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::server::trans {
namespace {

using eth::Address;
using tests::chainsim::MemoryLog;
using tests::chainsim::SimChain;

using testing::transfer;

// A chain node on a loopback port that never answers: every request (silent) or every request but the
// gas-price read is held until the node is let go, then answered with an error.
class StuckNode {
 public:
  explicit StuckNode(bool silent) : silent_(silent) {}
  ~StuckNode() { release(); }
  std::string Start() { return srv_.Start(); }
  ClientPtr Client() { return *DialMaker(srv_.BaseUrl())(); }
  // Whether a request is held, within the time given.
  bool waitHeld(std::chrono::seconds within) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  tests::fakes::HttpResponse answer(const tests::fakes::HttpRequest& r) {
    if (!silent_ && r.body.find("\"eth_gasPrice\"") != std::string::npos)
      return {200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"};
    std::unique_lock lk(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return {500, "text/plain", "let go"};
  }

  const bool silent_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  tests::fakes::HttpServer srv_{[this](const tests::fakes::HttpRequest& r) { return answer(r); }};
};

// A chain node on a loopback port that takes a transaction but answers only when let go: the transaction
// reaches the chain then, after its sender has stopped waiting. The gas-price read is answered at once.
class LateNode {
 public:
  explicit LateNode(SimChain& chain) : chain_(chain) {}
  ~LateNode() { release(); }
  std::string Start() { return srv_.Start(); }
  ClientPtr Client() { return *DialMaker(srv_.BaseUrl())(); }
  bool waitHeld(std::chrono::seconds within) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // The request's "id" member as sent (a number).
  static std::string idOf(const std::string& body) {
    auto at = body.find("\"id\":");
    if (at == std::string::npos) return "1";
    at += 5;
    auto end = body.find_first_of(",}", at);
    return body.substr(at, end - at);
  }
  tests::fakes::HttpResponse answer(const tests::fakes::HttpRequest& r) {
    const std::string id = idOf(r.body);
    auto reply = [&](const std::string& result) {
      return tests::fakes::HttpResponse{200, "application/json",
                                        R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}"};
    };
    if (r.body.find("\"eth_gasPrice\"") != std::string::npos) return reply("\"0x1\"");
    if (r.body.find("\"eth_sendRawTransaction\"") == std::string::npos) return {500, "text/plain", "not here"};
    const auto from = r.body.find("\"0x", r.body.find("\"params\""));
    const auto to = r.body.find('"', from + 1);
    auto raw = eth::fromHex0x(r.body.substr(from + 1, to - from - 1));
    if (!raw) return {400, "text/plain", "bad hex"};
    auto tx = eth::Transaction::decode(*raw);
    if (!tx) return {400, "text/plain", "bad transaction"};
    {
      std::unique_lock lk(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    auto c = *chain_.Maker()();
    auto sent = c->sendTransaction(*tx);
    c->close();
    if (!sent) return {500, "text/plain", sent.error().message};
    return reply("\"" + tx->hash().hex() + "\"");
  }

  SimChain& chain_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  tests::fakes::HttpServer srv_{[this](const tests::fakes::HttpRequest& r) { return answer(r); }};
};

// Waits (bounded) until the manager has no request left running past its limit.
bool noneUnanswered(const TransactionManager& tm) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tm.UnansweredCalls() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return tm.UnansweredCalls() == 0;
}

// A transfer of 1 wei to `to` signed on the options given, not submitted.
SendFn signedOnly(const Address& to, std::optional<uint64_t>* seen = nullptr) {
  return [to, seen](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
    if (seen) *seen = o.nonce;
    return testing::signedTransfer(o, to);
  };
}

class TransManTest : public ::testing::Test {
 protected:
  SimChain chain{4};
  MemoryLog logs;
  TransManPtr tm = chain.Manager(0, logs.lg());
  ClientPtr client = *chain.Maker()();
  const Address other = chain.keys[3].address();
};

TEST_F(TransManTest, NoncesAreNeverHandedOutTwice) {
  // The node answers a pending nonce that lags behind: the second send must not reuse the first one's nonce.
  chain.hooks->pendingNonce = [](const Address&) -> eth::Result<uint64_t> { return 0; };
  auto a = tm->ExecTrans(transfer(client, other));
  ASSERT_TRUE(a);
  EXPECT_EQ(logs.count("got dup pending nonce - proceeding"), 0u);  // never for the first send
  auto b = tm->ExecTrans(transfer(client, other));
  ASSERT_TRUE(b);
  EXPECT_EQ(logs.count("got dup pending nonce - proceeding"), 1u);
  EXPECT_EQ(logs.field("got dup pending nonce - proceeding", "nonce"), "0");
  EXPECT_EQ(a->nonce, 0u);
  EXPECT_EQ(b->nonce, 1u);
  EXPECT_TRUE(tm->WaitMined(*b));

  // A failed nonce read is logged and the send goes on without a nonce (the binding reads it itself).
  chain.hooks->pendingNonce = [](const Address&) -> eth::Result<uint64_t> { return eth::fail("node down"); };
  auto c = tm->ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
    EXPECT_FALSE(o.nonce);
    auto o2 = o;
    o2.nonce = 2;
    return transfer(client, other)(o2);
  });
  EXPECT_TRUE(c);
  EXPECT_EQ(logs.count("got error calling PendingNonceAt - proceeding"), 1u);
  EXPECT_EQ(logs.field("got error calling PendingNonceAt - proceeding", "tran addr"), tm->GetAddress().hex());
}

TEST_F(TransManTest, ReceiptsAreChecked) {
  // A transfer leaves no log.
  auto noLogs = tm->ExecWaitTrans(transfer(client, other), true);
  ASSERT_FALSE(noLogs);
  EXPECT_TRUE(errors::message(noLogs.error()).starts_with("transaction failed - expected logs, none emitted. hash '0x"))
      << errors::message(noLogs.error());
  EXPECT_TRUE(errors::message(noLogs.error())
                  .ends_with("', address '0x0000000000000000000000000000000000000000', gas used 21000"));
  auto r = tm->ExecWaitTrans(transfer(client, other), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, eth::kReceiptStatusSuccessful);

  // A reverted transaction is not done: lists of different lengths make the batch call revert.
  auto space = tests::chainsim::DeployContentSpace(*tm, 0);
  ASSERT_TRUE(space) << errors::message(space.error());
  auto f = *contracts::build::NewBaseContentFactory(space->contentFactory, client);
  auto reverted = tm->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) {
        auto o2 = o;
        o2.gasLimit = 200000;
        return f.ExecuteAccessBatch(o2, {1}, {}, {}, {}, {}, {}, {});
      },
      false);
  ASSERT_FALSE(reverted);
  EXPECT_NE(errors::message(reverted.error()).find("status 0"), std::string::npos) << errors::message(reverted.error());

  // A failing send function: its error, no wait, and the next send goes through.
  auto refused = tm->ExecWaitTrans([](const eth::bind::TransactOpts&) -> eth::Result<eth::Transaction> {
    return eth::fail("refused");
  }, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::message(refused.error()), "refused");
  EXPECT_TRUE(tm->ExecWaitTrans(transfer(client, other), false));
}

TEST_F(TransManTest, DeploymentsAnswerTheReceiptsAddress) {
  auto d = tm->ExecWaitDeploy<contracts::build::KmsManager>([&](const eth::bind::TransactOpts& o) {
    auto r = contracts::build::DeployKmsManager(o, client);
    if (r) r->address = Address();  // whatever the deploy function says
    return r;
  });
  ASSERT_TRUE(d) << errors::message(d.error());
  EXPECT_FALSE(d->first.isZero());
  EXPECT_TRUE(*tm->CheckCodeAt(d->first));
  EXPECT_FALSE(*tm->CheckCodeAt(other));
  EXPECT_EQ(*tm->CurrentNonce(), 1u);
  EXPECT_EQ(tm->NetworkId(), chain.sim->chainId());
}

TEST_F(TransManTest, ASendWhoseAnswerIsLostIsAnsweredByWhatTheNodeKnows) {
  // Whatever comes back in place of the acknowledgement once the transaction was signed, whatever signer signed
  // it, the node is asked for it: taken by the chain, it is answered as sent (mined, or pending when the node said
  // it knows it and cannot be asked), whether the answer was a transport error or the node's own error object;
  // never taken, as not sent when nothing left the process, and its nonce goes to the next send; written and
  // answered by anything but the node's refusal (no answer, a gateway's status or error object at once), as in
  // doubt with its nonce held, for the request may still bring it (it does, late); refused by the node (and
  // unknown to it), as refused in the node's words.
  enum class Mode {
    Taken, TakenOwnSigner, TakenErrorObject, TakenAlreadyKnown, KnownUnasked, NeverLeft, Late, StatusLate,
    ErrorObjectLate, Refused
  };
  struct Case {
    const char* name;
    Mode mode;
    std::optional<SendState> error;     // none: answered as sent
    std::optional<SendState> reported;  // none: no answer was lost
    uint64_t nextAfter;                 // the next send's nonce, past this one's
    bool mayArrive = false;             // reported as a request that may still reach the node
  } cases[] = {
      {"taken, its answer lost", Mode::Taken, std::nullopt, SendState::Mined, 1},
      {"taken, signed by the send's own signer, its answer lost", Mode::TakenOwnSigner, std::nullopt, SendState::Mined, 1},
      {"taken, answered with an error object", Mode::TakenErrorObject, std::nullopt, SendState::Mined, 1},
      {"taken, answered already known", Mode::TakenAlreadyKnown, std::nullopt, SendState::Mined, 1},
      {"answered already known, the node cannot be asked", Mode::KnownUnasked, std::nullopt, SendState::Pending, 1},
      {"never left the process", Mode::NeverLeft, SendState::NotSent, SendState::NotSent, 0},
      {"written, never answered, taken late", Mode::Late, SendState::InDoubt, SendState::InDoubt, 1, true},
      {"answered at once with a gateway's status, taken late", Mode::StatusLate, SendState::InDoubt, SendState::InDoubt, 1,
       true},
      {"answered at once with a gateway's error object, taken late", Mode::ErrorObjectLate, SendState::InDoubt,
       SendState::InDoubt, 1, true},
      {"refused by the node", Mode::Refused, SendState::Refused, std::nullopt, 0},
  };
  std::vector<LostAnswer> reports;
  tm->SetLostAnswerReport([&](const LostAnswer& l) { reports.push_back(l); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    const uint64_t n = *tm->CurrentNonce();
    const Mode mode = c.mode;
    SendFn send = transfer(client, other);
    std::optional<eth::Transaction> late;  // a transaction whose request reaches the node after its sender gave up
    switch (mode) {
      case Mode::TakenOwnSigner:
        // As a command that signs for a chain id of its own: only the signer changes.
        send = [send, key = chain.keys[0], id = chain.sim->chainId()](const eth::bind::TransactOpts& o) {
          auto own = o;
          own.signer = eth::bind::keySigner(key, id);
          return send(own);
        };
        [[fallthrough]];
      case Mode::Taken:
        chain.hooks->loseAnswer = [](const eth::Transaction&) { return true; };
        break;
      case Mode::KnownUnasked:
        chain.hooks->byHash = [](const eth::Hash&) -> eth::Result<std::optional<std::pair<eth::Transaction, bool>>> {
          return eth::fail(eth::ErrorKind::Timeout, "no answer");
        };
        [[fallthrough]];
      case Mode::TakenErrorObject:
      case Mode::TakenAlreadyKnown:
        chain.hooks->afterSend = [mode](const eth::Transaction&) -> eth::Result<void> {
          return eth::fail(mode == Mode::TakenErrorObject ? "request timed out" : "already known");
        };
        break;
      default:
        chain.hooks->beforeSend = [mode, &late](const eth::Transaction& tx) -> eth::Result<void> {
          if (mode == Mode::Refused) return eth::fail("nonce too low");
          if (mode == Mode::StatusLate || mode == Mode::ErrorObjectLate) {
            late = tx;
            // As the HTTP client gives them: an answer came, nothing says whether the node saw the request.
            if (mode == Mode::StatusLate) return eth::fail("504 Error: gateway timeout");
            return eth::fail("request timed out", -32000);
          }
          eth::Error e(eth::ErrorKind::Timeout, "no complete answer within 10 ms");
          e.delivery = mode == Mode::Late ? eth::Delivery::Unanswered : eth::Delivery::NotSent;
          if (mode == Mode::Late) late = tx;
          return std::unexpected(e);
        };
    }
    auto r = tm->ExecTrans(send);
    chain.hooks->loseAnswer = nullptr;
    chain.hooks->beforeSend = nullptr;
    chain.hooks->afterSend = nullptr;
    chain.hooks->byHash = nullptr;
    if (!c.error) {
      ASSERT_TRUE(r) << errors::message(r.error());
      EXPECT_EQ(r->nonce, n);
      EXPECT_TRUE(tm->WaitMined(*r));
    } else {
      ASSERT_FALSE(r);
      auto se = SendErrorOf(errors::E("wrapped", r.error()));
      ASSERT_TRUE(se) << errors::message(r.error());
      EXPECT_EQ(se->state, *c.error) << errors::message(r.error());
      if (mode == Mode::Refused) {
        EXPECT_EQ(errors::message(r.error()), "nonce too low");
      }
    }
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[0].state, *c.reported);
      EXPECT_EQ(reports[0].nonce, n);
      EXPECT_EQ(reports[0].receipt.has_value(), *c.reported == SendState::Mined);
      EXPECT_EQ(reports[0].mayArrive, c.mayArrive);
    }
    // The nonce the next send is offered, before anything else reaches the node.
    std::optional<uint64_t> offered;
    EXPECT_FALSE(tm->ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
      offered = o.nonce;
      return eth::fail("only looking");
    }));
    EXPECT_EQ(offered, n + c.nextAfter);
    if (late) {
      // The late request arrives: its nonce was held for it.
      ASSERT_TRUE(client->sendTransaction(*late));
      EXPECT_TRUE(tm->WaitMined(*late));
    }
    auto next = tm->ExecTrans(transfer(client, other));
    ASSERT_TRUE(next) << errors::message(next.error());
    EXPECT_EQ(next->nonce, n + c.nextAfter);
    EXPECT_TRUE(tm->WaitMined(*next));
  }

  // A deployment whose answer is lost (a transport error, the node's error object) is answered as deployed, its
  // binding built again at its address without a second send.
  namespace cb = contracts::build;
  for (bool errorObject : {false, true}) {
    SCOPED_TRACE(errorObject ? "error object" : "transport error");
    if (errorObject)
      chain.hooks->afterSend = [](const eth::Transaction&) -> eth::Result<void> { return eth::fail("request timed out"); };
    else
      chain.hooks->loseAnswer = [](const eth::Transaction&) { return true; };
    const uint64_t n = *tm->CurrentNonce();
    auto d = tm->ExecWaitDeploy<cb::KmsManager>([&](const eth::bind::TransactOpts& o) { return cb::DeployKmsManager(o, client); });
    auto submitted = tm->ExecDeploy<cb::KmsManager>([&](const eth::bind::TransactOpts& o) { return cb::DeployKmsManager(o, client); });
    chain.hooks->loseAnswer = nullptr;
    chain.hooks->afterSend = nullptr;
    ASSERT_TRUE(d) << errors::message(d.error());
    EXPECT_EQ(d->first, eth::CreateAddress(tm->GetAddress(), n));
    EXPECT_TRUE(*tm->CheckCodeAt(d->first));
    EXPECT_EQ(*d->second.Creator(nullptr), tm->GetAddress());
    ASSERT_TRUE(submitted) << errors::message(submitted.error());
    EXPECT_EQ(submitted->address, eth::CreateAddress(tm->GetAddress(), n + 1));
    EXPECT_TRUE(tm->WaitMined(submitted->tx));
    EXPECT_EQ(*submitted->binding.Creator(nullptr), tm->GetAddress());
    EXPECT_EQ(*tm->CurrentNonce(), n + 2);  // nothing was sent twice
  }
}

TEST_F(TransManTest, AFailedDeploymentKeepsItsAddressInTheError) {
  const uint64_t nonce = *tm->CurrentNonce();
  // Creation code that reverts (PUSH1 0, PUSH1 0, REVERT): mined with status 0 at its creation address.
  auto d = tests::chainsim::DeployRaw(*tm, eth::Bytes{0x60, 0x00, 0x60, 0x00, 0xfd}, 100000);
  ASSERT_FALSE(d);
  auto rec = errors::asError(d.error());
  ASSERT_TRUE(rec) << errors::message(d.error());
  EXPECT_EQ(rec->Op(), "ExecWaitDeploy");
  EXPECT_EQ(rec->GetField("address").first, eth::CreateAddress(tm->GetAddress(), nonce).hex());
  EXPECT_NE(errors::message(d.error()).find("status 0"), std::string::npos) << errors::message(d.error());
}

TEST_F(TransManTest, AFundingWhoseNodeDoesNotAnswerHoldsUpNoOtherSend) {
  StuckNode node(false);
  ASSERT_EQ(node.Start(), "");
  tm->SetFundsTimeout(std::chrono::seconds(120));  // longer than anything below waits
  auto funding = std::async(std::launch::async, [&] { return tm->SendFunds(node.Client(), other, eth::uint256(5)); });
  ASSERT_TRUE(node.waitHeld(std::chrono::seconds(30)));  // the submission has reached the node

  // Another send of the account takes the next nonce at once (its send function keeps the transaction).
  std::optional<uint64_t> nextNonce;
  auto next = std::async(std::launch::async, [&] {
    return tm->ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
      nextNonce = o.nonce;
      eth::Transaction tx;
      tx.nonce = o.nonce.value_or(0);
      return tx;
    });
  });
  const bool nextDone = next.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool fundingWaits = funding.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  node.release();
  EXPECT_TRUE(nextDone) << "a send waited for the funding's node";
  EXPECT_TRUE(fundingWaits);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(nextNonce, std::optional<uint64_t>(1));  // the funding holds nonce 0
  EXPECT_FALSE(funding.get());  // the node answered 500 in the end
}

TEST_F(TransManTest, AFundingEndsAtItsTimeLimitAndGivesBackItsNonce) {
  tm->SetFundsTimeout(std::chrono::milliseconds(300));
  for (bool silent : {true, false}) {
    StuckNode node(silent);
    ASSERT_EQ(node.Start(), "");
    auto funding = std::async(std::launch::async, [&] { return tm->SendFunds(node.Client(), other, eth::uint256(5)); });
    const bool ended = funding.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    node.release();
    ASSERT_TRUE(ended) << "silent " << silent;
    auto r = funding.get();
    ASSERT_FALSE(r);
    EXPECT_NE(errors::message(r.error()).find(silent ? "reading the gas price: no answer within 300 ms"
                                                      : "submitting the funding transfer: no answer within 300 ms"),
              std::string::npos)
        << errors::message(r.error());
  }
  // Once the requests have ended, the node does not know the transfer that never reached it: its nonce is
  // taken again and the next send is mined.
  ASSERT_TRUE(noneUnanswered(*tm));
  auto sent = tm->ExecWaitTrans(transfer(client, other), false);
  ASSERT_TRUE(sent) << errors::message(sent.error());
  EXPECT_EQ(sent->logs.size(), 0u);
}

// The funding's node takes the transfer but answers after the limit, and the transfer reaches the chain only
// after that: the nonce stays with it, the next send takes the next one, and both are mined once.
TEST_F(TransManTest, ATransferAnsweredAfterTheLimitKeepsItsNonce) {
  LateNode node(chain);
  ASSERT_EQ(node.Start(), "");
  tm->SetFundsTimeout(std::chrono::milliseconds(300));
  const Address payee = eth::engines::testing::testKey(46).address();
  const uint64_t first = *tm->CurrentNonce();
  auto funding = tm->SendFunds(node.Client(), payee, eth::uint256(5));
  ASSERT_FALSE(funding);
  EXPECT_NE(errors::message(funding.error()).find("submitting the funding transfer: no answer within 300 ms"),
            std::string::npos)
      << errors::message(funding.error());
  ASSERT_TRUE(node.waitHeld(std::chrono::seconds(30)));

  std::optional<uint64_t> seen;
  auto next = tm->ExecTrans(signedOnly(other, &seen));
  ASSERT_TRUE(next) << errors::message(next.error());
  EXPECT_EQ(seen, std::optional<uint64_t>(first + 1));

  // The transfer arrives late; the next send follows it.
  node.release();
  ASSERT_TRUE(noneUnanswered(*tm));
  ASSERT_TRUE(client->sendTransaction(*next));
  EXPECT_TRUE(tm->WaitMined(*next));
  EXPECT_EQ(*client->balanceAt(payee, std::nullopt), eth::uint256(5));

  // The node knows the transfer: its nonce stays used and later sends go on after both.
  auto third = tm->ExecTrans(transfer(client, other));
  ASSERT_TRUE(third) << errors::message(third.error());
  EXPECT_EQ(third->nonce, first + 2);
  EXPECT_TRUE(tm->WaitMined(*third));
  EXPECT_EQ(*client->balanceAt(payee, std::nullopt), eth::uint256(5));
  EXPECT_EQ(*tm->CurrentNonce(), first + 3);
}

TEST(TransManWaits, DroppedAndReplacedTransactionsEndTheirWaits) {
  SimChain chain(4, /*autoSeal=*/false);
  auto tm = chain.Manager(0);
  auto client = *chain.Maker()();
  const Address other = chain.keys[3].address();

  // Accepted by the node and lost: the wait ends once the node has not known it for a while.
  chain.hooks->swallow = [](const eth::Transaction&) { return true; };
  auto lost = tm->ExecTrans(transfer(client, other));
  ASSERT_TRUE(lost);
  chain.hooks->swallow = nullptr;
  auto w = tm->WaitMined(*lost);
  ASSERT_FALSE(w);
  EXPECT_NE(errors::message(w.error()).find("was dropped"), std::string::npos) << errors::message(w.error());

  // Its nonce was given back: the next send takes it and is mined; a wait on a transaction whose nonce another
  // transaction took ends as replaced.
  auto next = tm->ExecTrans(transfer(client, chain.keys[2].address()));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->nonce, lost->nonce);
  ASSERT_TRUE(chain.sim->commit());
  EXPECT_TRUE(tm->WaitMined(*next));
  auto replaced = tm->WaitMined(*lost);
  ASSERT_FALSE(replaced);
  EXPECT_NE(errors::message(replaced.error()).find("was replaced"), std::string::npos);
}

TEST(TransManWaits, StopEndsWaitsAndPausesAtOnce) {
  SimChain chain(4, /*autoSeal=*/false);
  auto tm = chain.Manager(0);
  WaitOptions w = tm->GetWaitOptions();
  w.timeout = std::chrono::minutes(10);
  tm->SetWaitOptions(w);
  auto client = *chain.Maker()();
  // Pending and never mined: the waits and a long pause go on until the stop ends them all.
  auto tx = tm->ExecTrans(transfer(client, chain.keys[3].address()));
  ASSERT_TRUE(tx);
  std::atomic<int> reads{0};
  chain.hooks->receipt = [&](const eth::Hash&) -> eth::Result<std::optional<eth::Receipt>> {
    ++reads;
    return std::optional<eth::Receipt>{};
  };
  std::vector<errors::Result<eth::Receipt>> waits(3);
  std::atomic<bool> paused{true};
  std::vector<std::jthread> tasks;
  for (auto& r : waits) tasks.emplace_back([&] { r = tm->WaitReceipt(*tx); });
  tasks.emplace_back([&] { paused = tm->Pause(std::chrono::minutes(10)); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reads.load() < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(reads.load(), 6);

  const auto t0 = std::chrono::steady_clock::now();
  tm->Stop();
  tasks.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(paused);
  for (auto& r : waits) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), errors::K::Cancelled)) << errors::message(r.error());
  }
  // Nothing is sent after the stop.
  auto late = tm->ExecTrans(transfer(client, chain.keys[3].address()));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), errors::K::Cancelled));
  client->close();
}

TEST_F(TransManTest, ClientsAreClosed) {
  ASSERT_TRUE(tm->CheckCodeAt(other));
  ASSERT_TRUE(tm->CurrentNonce());
  EXPECT_EQ(chain.OpenClients(), 2);  // the manager's kept client and the test's
  tm->Close();
  tm->Close();
  EXPECT_EQ(chain.OpenClients(), 1);
  EXPECT_FALSE(tm->ExecTrans(transfer(client, other)));
}

TEST_F(TransManTest, ExternalWalletsAreFundedOnce) {
  const eth::PrivateKey userKey = eth::engines::testing::testKey(42);
  const Address user = userKey.address();
  int fundings = 0;
  chain.hooks->beforeSend = [&](const eth::Transaction& tx) -> eth::Result<void> {
    if (tx.to == user) {
      ++fundings;
      EXPECT_TRUE(tx.isProtected());  // signed with the chain id
    }
    return {};
  };
  tm->SetSleep([](std::chrono::milliseconds) {});

  // Racing requests for one account fund it once.
  std::vector<std::jthread> racers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    racers.emplace_back([&] {
      auto r = tm->HandleExtWalletRequest(Address(), Address(), user);
      if (r && *r == user) ++ok;
    });
  racers.clear();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(fundings, 1);
  EXPECT_EQ(*client->balanceAt(user, std::nullopt), ExtUserFundBalance);

  // Exactly the minimum: nothing is sent.
  const Address atMin = eth::engines::testing::testKey(43).address();
  auto o = NewKeyedTransactor(chain.keys[1], chain.sim->chainId());
  ASSERT_TRUE(transfer(client, atMin)([&] { auto x = o; x.nonce = 0; return x; }()));
  auto topUp = [&](const Address& to, const eth::uint256& v, uint64_t nonce) {
    eth::Transaction tx;
    tx.nonce = nonce;
    tx.to = to;
    tx.value = v;
    tx.gas = 21000;
    tx.gasPrice = eth::uint256(1);
    ASSERT_TRUE(client->sendTransaction(*o.signer(o.from, tx)));
  };
  topUp(atMin, ExtUserMinBalance - eth::uint256(1), 1);
  EXPECT_TRUE(tm->HandleExtWalletRequest(Address(), Address(), atMin));
  EXPECT_EQ(fundings, 1);

  // Topped up by someone else during the pause: nothing is sent.
  const Address lucky = eth::engines::testing::testKey(44).address();
  tm->SetSleep([&](std::chrono::milliseconds) { topUp(lucky, ExtUserMinBalance, 2); });
  EXPECT_TRUE(tm->HandleExtWalletRequest(Address(), Address(), lucky));
  EXPECT_EQ(fundings, 1);

  // A manager whose signer leaves out the chain id does not fund.
  tm->SetSleep([](std::chrono::milliseconds) {});
  auto homestead = TransactionManager::MakeTransMan(chain.Maker(), [&] {
    auto x = NewKeyedTransactor(chain.keys[2], chain.sim->chainId());
    x.signer = eth::bind::keySigner(chain.keys[2], std::nullopt);
    return x;
  }());
  ASSERT_TRUE(homestead);
  (*homestead)->SetSleep([](std::chrono::milliseconds) {});
  auto refused = (*homestead)->HandleExtWalletRequest(Address(), Address(), eth::engines::testing::testKey(45).address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::message(refused.error()), "funding transfers must be signed with the chain id (EIP-155)");
}

// Nothing waits under the send mutex without a limit. A node that stops answering the nonce read fails each
// send at the manager's call time limit instead of holding the mutex; the requests it leaves unanswered keep
// a bounded number of threads, and none once it answers again. A send function that hangs holds up the next
// send no longer than that limit either.
TEST(TransManLimits, WaitsUnderTheSendMutexEnd) {
  SimChain chain(4);
  auto tm = chain.Manager(0);
  auto client = *chain.Maker()();
  const Address other = chain.keys[3].address();
  tm->SetCallTimeout(std::chrono::milliseconds(300));
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } gate;
  chain.hooks->pendingNonce = [&](const Address& a) -> eth::Result<uint64_t> {
    std::unique_lock lk(gate.mu);
    gate.cv.wait(lk, [&] { return gate.open; });
    return chain.sim->pendingNonceAt(a);
  };
  auto openGate = [&] {
    std::lock_guard g(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  };

  std::vector<std::future<errors::Result<eth::Transaction>>> sends;
  for (int i = 0; i < 8; ++i)
    sends.push_back(std::async(std::launch::async, [&] { return tm->ExecTrans(transfer(client, other)); }));
  bool allEnded = true;
  for (auto& f : sends) allEnded = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready && allEnded;
  const int left = tm->UnansweredCalls();
  openGate();
  ASSERT_TRUE(allEnded) << "a send waited on the node without a limit";
  int timedOut = 0;
  for (auto& f : sends) {
    auto r = f.get();
    ASSERT_FALSE(r);
    const std::string m = errors::message(r.error());
    if (m.find("reading the pending nonce of " + tm->GetAddress().hex() + ": no answer within 300 ms") != std::string::npos)
      ++timedOut;
    else
      EXPECT_TRUE(m.find("earlier requests are still unanswered") != std::string::npos ||
                  m.find("timed out waiting for the send mutex") != std::string::npos)
          << m;
  }
  EXPECT_GE(timedOut, 1);
  EXPECT_GE(left, 1);
  EXPECT_LE(left, TransactionManager::kMaxUnansweredCalls);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tm->UnansweredCalls() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(tm->UnansweredCalls(), 0) << "threads left behind after the node answered";
  auto sent = tm->ExecWaitTrans(transfer(client, other), false);
  ASSERT_TRUE(sent) << errors::message(sent.error());

  // A send function that does not return keeps its caller but lets the mutex go at its limit: the next send
  // goes on with the next nonce. Once the hung send has failed, nothing holds its nonce and it is taken again.
  const uint64_t before = *tm->CurrentNonce();
  std::promise<void> hang;
  std::shared_future<void> hung = hang.get_future().share();
  std::promise<void> inside;
  auto stuck = std::async(std::launch::async, [&] {
    return tm->ExecTrans([&](const eth::bind::TransactOpts&) -> eth::Result<eth::Transaction> {
      inside.set_value();
      hung.wait();
      return eth::fail("let go");
    });
  });
  ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::optional<uint64_t> seen;
  auto next = std::async(std::launch::async, [&] {
    // The mutex wait has the same limit as the hung send: a try that ends first is made again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto r = tm->ExecTrans(signedOnly(other, &seen));
      if (r || std::chrono::steady_clock::now() > until ||
          errors::message(r.error()).find("timed out waiting for the send mutex") == std::string::npos)
        return r;
    }
  });
  const bool nextEnded = next.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool stuckWaits = stuck.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  hang.set_value();
  ASSERT_TRUE(nextEnded) << "a send waited for a hung send function";
  EXPECT_TRUE(stuckWaits);
  auto r = next.get();
  ASSERT_TRUE(r) << errors::message(r.error());
  EXPECT_EQ(seen, std::optional<uint64_t>(before + 1));
  auto failed = stuck.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(errors::message(failed.error()), "let go");
  auto again = tm->ExecTrans(transfer(client, other));
  ASSERT_TRUE(again) << errors::message(again.error());
  EXPECT_EQ(again->nonce, before);
  EXPECT_TRUE(tm->WaitMined(*again));
}

}  // namespace
}  // namespace vyn::server::trans
