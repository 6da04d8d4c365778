/*
 * Runs one step of a settlement scenario on an in-process chain node, prints its result as a line
 * on standard output and returns an exit code. Each step is its own process, so the data folder
 * carries all state between them: chain, charge queue, settlement journal and the space address.
 * For the charge steps setup must come first. run picks a hook or a lossy proxy from the step's
 * name, startNode builds node and transaction manager around it, and the step then settles,
 * recovers, flushes or counts logs. Hooks and proxy callbacks stop the process at a known point,
 * where the test can kill it.
 */
#include "tests/settlement/settlenode.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "eth/engines/test_env.hpp"
#include "eth/common/keccak.hpp"
#include "eth/node/node.hpp"
#include "eth/rpc/server.hpp"
#include "eth/service/service.hpp"
#include "src/channel/batch.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/log/log.hpp"
#include "src/server/api/batch_worker.hpp"
#include "src/server/ctxwrite/context_writer.hpp"
#include "src/server/trans/settle.hpp"
#include "src/server/vyn_db/channel_db.hpp"
#include "src/server/trans/transfer_testing.hpp"
#include "tests/chainsim/space.hpp"
#include "tests/fakes/rpc_proxy.hpp"

namespace vyn::tests::settlement {

namespace fs = std::filesystem;
using eth::Address;
using server::trans::ChainClient;
using server::trans::ClientPtr;

namespace {

const eth::PrivateKey& key() {
  // The same key in every process: it is funded at genesis, seals the blocks and signs the
  // transactions, so a restarted node continues with the same account and nonces.
  static const eth::PrivateKey k = eth::engines::testing::testKey(1);
  return k;
}

// Used by both the genesis and the transactor's signatures, which have to agree for the node to
// accept a transaction.
constexpr uint64_t kChainId = 1337;

// Forwards everything; the first receipt read (all chunks are sent by then) calls the hook.
class HookedClient final : public ChainClient {
 public:
  HookedClient(ClientPtr inner, std::function<void(ChainClient&)> hook) : c_(std::move(inner)), hook_(std::move(hook)) {}
  eth::Result<eth::Bytes> codeAt(const Address& a, std::optional<uint64_t> b) override { return c_->codeAt(a, b); }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t> b) override {
    return c_->callContract(m, b);
  }
  eth::Result<eth::Bytes> pendingCodeAt(const Address& a) override { return c_->pendingCodeAt(a); }
  eth::Result<uint64_t> pendingNonceAt(const Address& a) override { return c_->pendingNonceAt(a); }
  eth::Result<eth::uint256> suggestGasPrice() override { return c_->suggestGasPrice(); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg& m) override { return c_->estimateGas(m); }
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override { return c_->sendTransaction(tx); }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override { return c_->filterLogs(q); }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> s) override {
    return c_->subscribeFilterLogs(q, std::move(s));
  }
  eth::Result<uint64_t> networkID() override { return c_->networkID(); }
  eth::Result<uint64_t> chainID() override { return c_->chainID(); }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> n) override { return c_->headerByNumber(n); }
  eth::Result<eth::uint256> balanceAt(const Address& a, std::optional<uint64_t> b) override { return c_->balanceAt(a, b); }
  eth::Result<uint64_t> nonceAt(const Address& a, std::optional<uint64_t> b) override { return c_->nonceAt(a, b); }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash& h) override {
    // Runs before each receipt read, on the caller's thread, so a hook that never returns keeps
    // the settlement from learning any outcome. A hook that should act once needs its own flag. It
    // gets the inner client, so its own calls do not come back through here.
    if (hook_) hook_(*c_);
    return c_->transactionReceipt(h);
  }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash& h) override {
    return c_->transactionByHash(h);
  }
  void close() override { c_->close(); }

 private:
  ClientPtr c_;
  std::function<void(ChainClient&)> hook_;
};

struct Node {
  // Declared first and so destroyed last: the manager, proxy, database and service members go
  // before it.
  std::unique_ptr<eth::node::Node> node;
  std::shared_ptr<eth::service::Ethereum> eth;
  server::vyn_db::Database vynData;
  // Between the transaction manager and the node, when the run loses answers.
  std::unique_ptr<tests::fakes::RpcProxy> proxy;
  server::trans::TransManPtr tm;
};

// The time limit of the manager's calls when answers are lost through the proxy; a stall outlasts it.
constexpr auto kLostCallLimit = std::chrono::seconds(2);

// Builds everything in order of dependence and returns at the first failure. With seal false the
// node takes transactions but mines none until someone starts mining.
eth::Result<Node> startNode(const fs::path& dir, bool seal, std::function<void(ChainClient&)> hook,
                            std::optional<tests::fakes::LoseAnswer> lose = std::nullopt) {
  Node n;
  eth::node::Config nc;
  nc.dataDir = dir;
  nc.useLightweightKDF = true;
  auto node = eth::node::Node::create(nc);
  if (!node) return std::unexpected(node.error());
  n.node = std::move(*node);
  eth::service::Config sc;
  eth::core::Genesis g;
  g.config = eth::params::ChainConfig::allAtGenesis(kChainId);
  g.config.clique = eth::params::CliqueConfig{0, 30000};  // sealed only when transactions wait
  g.gasLimit = 30'000'000;
  g.difficulty = eth::uint256(1);
  // Pays for the deployment and all settlements. The same genesis is passed on every start, also
  // over a folder that already holds the chain.
  g.alloc[key().address()].balance = eth::engines::testing::ether(1000000);
  sc.genesis = g;
  sc.minerGasFloor = sc.minerGasCeil = 30'000'000;
  auto eth = eth::service::Ethereum::create(*n.node, sc);
  if (!eth) return std::unexpected(eth.error());
  n.eth = *eth;
  if (auto ok = n.node->start(); !ok) return std::unexpected(ok.error());
  if (seal) {
    n.eth->setEtherbase(key().address());
    if (auto ok = n.eth->startMining(1); !ok) return std::unexpected(ok.error());
  }
  auto db = n.node->openDatabase("vyn-data");
  if (!db) return std::unexpected(db.error());
  n.vynData = *db;
  // The lambda keeps a plain pointer. It stays valid when n is moved out to the caller, because
  // the move hands over the unique_ptr and not the node object itself.
  eth::node::Node* raw = n.node.get();
  auto inproc = server::trans::InProcMaker([raw] { return raw->attach(); });
  server::trans::ClientMaker maker = [inproc, hook]() -> errors::Result<ClientPtr> {
    auto c = inproc();
    // A failed connection is passed on as it is, and without a hook the client needs no wrapper.
    if (!c || !hook) return c;
    return ClientPtr(std::make_shared<HookedClient>(*c, hook));
  };
  if (lose) {
    // Over HTTP through the proxy, which hands each request to the node's own RPC server.
    auto rpc = raw->rpcServer();
    n.proxy = std::make_unique<tests::fakes::RpcProxy>([rpc](const std::string& body) {
      eth::rpc::CallContext ctx;
      return rpc->handle(body, ctx);
    });
    if (auto err = n.proxy->Start(); !err.empty()) return eth::fail("proxy: " + err);
    n.proxy->SetMode(*lose);
    // 4 s against the manager's call limit of 2 s, so the manager gives up before the stalled
    // answer comes.
    n.proxy->SetStall(2 * kLostCallLimit);
    // Replaces the in-process maker, hook included; run sets no hook for the steps that use the
    // proxy.
    maker = server::trans::DialMaker(n.proxy->Url());
  }
  // The node's log lines go to a file in its folder; standard output carries only the step's result.
  static log::Registry logs([&] {
    // Evaluated once per process, so the file stays in the first folder given. Static storage
    // keeps the logger valid after startNode returns, as the manager is handed a pointer to it.
    log::Config c;
    c.Level = "debug";
    c.Handler = "text";
    c.File = std::make_shared<log::FileConfig>(log::FileConfig{.Filename = (dir / "settlenode.log").string()});
    return c;
  }());
  auto tm = server::trans::TransactionManager::MakeTransMan(
      maker, server::trans::NewKeyedTransactor(key(), kChainId), &logs.Default());
  if (!tm) return eth::fail(errors::message(tm.error()));
  server::trans::WaitOptions w;
  // Short polling keeps the steps quick. The 60 s limit is half of the 120 s the test waits for a
  // line by default, so a wait that runs out can still be reported.
  w.poll = std::chrono::milliseconds(20);
  w.timeout = std::chrono::seconds(60);
  w.dropGrace = std::chrono::seconds(1);
  (*tm)->SetWaitOptions(w);
  if (lose) (*tm)->SetCallTimeout(kLostCallLimit);
  n.tm = *tm;
  return n;
}

std::string journalLine(server::vyn_db::ChannelDB& ch) {
  // The test compares this text exactly, so wording and order matter. A run whose submissions
  // never reached the node gives "queued 250 failed 0 journal 3" for 250 charges.
  return "queued " + std::to_string(ch.CountAll()) + " failed " +
         std::to_string(ch.countPrefix(server::vyn_db::channelFailedPrefix)) + " journal " +
         std::to_string(ch.Settlements()->size());
}

[[noreturn]] void hang() {
  // Holds the calling thread for good; the process ends only by the test's kill.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int fail(const std::string& what) {
  // Goes to standard output because that is the stream the test reads: the error then appears in
  // place of the expected line.
  std::cout << "error " << what << std::endl;
  return 1;
}

Address readSpace(const fs::path& dir) {
  std::ifstream in(dir / "space.txt");
  std::string s;
  in >> s;
  return eth::HexToAddress(s);
}

int settle(Node& n, const Address& space) {
  server::vyn_db::ChannelDB ch(n.vynData);
  auto recs = ch.GetBatch(100000, space);
  if (!recs) return fail(errors::message(recs.error()));
  // One hash per record, matched by length; these steps have none to give and pass default ones.
  auto st = server::trans::SettleCharges(*n.tm, ch, space, *recs, std::vector<eth::Hash>(recs->size()));
  if (!st) return fail(errors::message(st.error()));
  return 0;
}

// One batch run of the node over everything queued (the flush of the node service).
errors::Result<void> batchRun(Node& n, const Address& space) {
  auto ch = std::make_shared<server::vyn_db::ChannelDB>(n.vynData);
  server::api::FlushEnv env;
  env.channelDB = ch;
  env.kmsTransMan = n.tm;
  env.defaultSpace = [space]() -> errors::Result<Address> { return space; };
  env.writeContext = [](const format::id::ID& s, const format::id::ID& t, const channel::BatchContexts& c) {
    return server::ctxwrite::WriteBatchContext({}, s, t, c);
  };
  // The same address that setup hands to PutDetail with every charge.
  env.mapObjToTenant = [](const Address&) -> errors::Result<Address> { return key().address(); };
  env.settings = [] { return server::api::FlushSettings{100000, 1, 10}; };
  static log::Registry quiet{log::Config{.Level = "error", .Handler = "discard"}};  // stdout carries the steps
  env.lg = &quiet.Default();
  // A process makes one batch run at a time, so a fresh lock and counter for each call are enough.
  std::mutex mu;
  int64_t runs = 0;
  return server::api::BatchProcessor(env, mu, runs);
}

int flush(Node& n, const Address& space) {
  if (auto r = batchRun(n, space); !r) return fail(errors::message(r.error()));
  return 0;
}

// A batch run stopped the way the node service stops on SIGTERM: its transaction manager first, so that the
// run's waits end at once; then the node closes.
int flushUntilTerm(Node& n, const Address& space, const sigset_t& term) {
  errors::Result<void> result;
  // result is written on this thread and read only after join, so it needs no lock.
  std::thread runner([&] { result = batchRun(n, space); });
  int sig = 0;
  // Depends on run having blocked SIGTERM before startNode: threads inherit the mask, so none of
  // them lets the signal end the process. One that arrives before this call stays pending and is
  // taken here.
  sigwait(&term, &sig);
  const auto t0 = std::chrono::steady_clock::now();
  // Has to come before join, which would otherwise sit out the run's wait for receipts that never
  // come.
  n.tm->Stop();
  runner.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  server::vyn_db::ChannelDB ch(n.vynData);
  // From 5 s on the line gains " slowly", which fails the test's exact comparison.
  std::cout << "stopped " << (result ? "ok" : errors::Is(result.error(), errors::K::Cancelled) ? "cancelled" : "failed")
            << " queued " << ch.CountAll() << " failed " << ch.countPrefix(server::vyn_db::channelFailedPrefix)
            << " journal " << ch.Settlements()->size() << (took < std::chrono::seconds(5) ? "" : " slowly")
            << std::endl;
  return 0;
}

// One transfer whose answer the proxy loses, on a node that does not seal yet: what the manager answers, what
// it reported, how often it asked the node for the transaction; then, sealing, the wait for it and a second
// transfer (its nonce: the next one after a sent transfer, the same after one not sent). A refused transfer is
// followed by the node's words. "refused" is a transfer with less gas than any transfer takes; "stale" one with
// the nonce of a transfer mined before it (sealing from the start).
int lostTransfer(Node& n, const std::string& kind) {
  std::string reported = "none";
  n.tm->SetLostAnswerReport([&](const server::trans::LostAnswer& l) { reported = server::trans::SendStateText(l.state); });
  auto c = n.tm->MakeClient();
  if (!c) return fail(errors::message(c.error()));
  server::trans::ClientCloser closer(*c);
  Address to;
  to[0] = 0xee;
  const auto seal = [&]() -> bool {
    n.eth->setEtherbase(key().address());
    return bool(n.eth->startMining(1));
  };
  // A plain transfer needs 21000 gas before anything runs, so 20000 is refused and uses up no
  // nonce.
  auto send = server::trans::testing::transfer(*c, to, kind == "refused" ? 20000 : 21000);
  if (kind == "stale") {
    if (!seal()) return fail("cannot seal");
    auto before = n.tm->ExecTrans(send);
    if (!before) return fail(errors::message(before.error()));
    if (auto r = n.tm->WaitMined(*before); !r) return fail(errors::message(r.error()));
    Address other;
    // Another recipient gives this transfer a different hash from the mined one, so asking for it
    // by hash cannot find that one.
    other[0] = 0xdd;
    // Captures by value, since before ends with this block while send is used after it. The mined
    // transfer's nonce, 0 on a new chain, then overrides the one the manager offers.
    send = [nonce = before->nonce, s = server::trans::testing::transfer(*c, other)](const eth::bind::TransactOpts& o) {
      auto stale = o;
      stale.nonce = nonce;
      return s(stale);
    };
  }
  // Counted from here, so that lookups made for the earlier transfer of "stale" are left out of
  // the printed difference.
  const int lookups = n.proxy->Seen("eth_getTransactionByHash");
  auto first = n.tm->ExecTrans(send);
  std::string outcome = "sent";
  if (!first) {
    auto se = server::trans::SendErrorOf(first.error());
    outcome = se ? std::string(server::trans::SendStateText(se->state)) : "error " + errors::message(first.error());
    if (se && se->state == server::trans::SendState::Refused) outcome += ": " + errors::message(first.error());
  }
  std::cout << outcome << " reported " << reported << " lookups "
            << n.proxy->Seen("eth_getTransactionByHash") - lookups << std::endl;
  // The first outcome is already printed; from here answers come through, so the waits and the
  // second transfer run undisturbed. "stale" is sealing already.
  n.proxy->SetMode(tests::fakes::LoseAnswer::Pass);
  if (kind != "stale" && !seal()) return fail("cannot seal");
  if (first) {
    auto r = n.tm->WaitMined(*first);
    if (!r) return fail(errors::message(r.error()));
  }
  if (auto se = first ? nullptr : server::trans::SendErrorOf(first.error());
      se && se->state == server::trans::SendState::InDoubt) {
    // Its nonce is held while the request may still reach the node: once the call time limit has passed again,
    // the node is asked once more, and the nonce of a transfer it does not know is offered again.
    auto pending = (*c)->pendingNonceAt(key().address());
    if (!pending) return fail(pending.error().message);
    // 20 times the 2 s call limit gives 40 s for the held nonce to come free.
    const auto until = std::chrono::steady_clock::now() + 20 * kLostCallLimit;
    // offered starts empty, which differs from any number, so at least one attempt is made. The
    // loop ends when the manager offers the nonce the node expects next, 0 after
    // "transfer-unsent".
    for (std::optional<uint64_t> offered; offered != *pending;) {
      if (std::chrono::steady_clock::now() > until) return fail("the nonce of the transfer in doubt stays held");
      (void)n.tm->ExecTrans([&](const eth::bind::TransactOpts& o) -> eth::Result<eth::Transaction> {
        // Notes the nonce and then fails on purpose: nothing is signed or sent, so the look does
        // not use the nonce up.
        offered = o.nonce;
        return eth::fail("only looking");
      });
      if (offered != *pending) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  auto second = n.tm->ExecTrans(server::trans::testing::transfer(*c, to));
  if (!second) return fail(errors::message(second.error()));
  auto r = n.tm->WaitMined(*second);
  if (!r) return fail(errors::message(r.error()));
  std::cout << "next nonce " << second->nonce << std::endl;
  return 0;
}

}  // namespace

int run(const fs::path& dir, const std::string& step, int charges) {
  std::function<void(ChainClient&)> hook;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (step == "flush-term") {
    // Every task of the process leaves SIGTERM to the one that waits for it.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // The hook is copied into the maker and every client; the shared flag makes all copies
    // together print once. It returns afterwards, so the run goes on polling until SIGTERM.
    hook = [once = std::make_shared<std::atomic<bool>>(false)](ChainClient&) {
      if (!once->exchange(true)) std::cout << "waiting" << std::endl;
    };
  } else if (step == "send-unmined" || step == "flush-unmined") {
    hook = [](ChainClient&) {
      // endl flushes, which matters as standard output is a pipe here: text left in the buffer
      // would be lost with the SIGKILL.
      std::cout << "waiting" << std::endl;
      hang();
    };
  } else if (step == "send-mined" || step == "flush-mined") {
    hook = [](ChainClient& c) {
      for (;;) {
        // The pending nonce counts waiting transactions, the other only mined ones. Three unmined
        // chunks keep them 3 apart; equal means that every chunk is in a block.
        auto pending = c.pendingNonceAt(key().address());
        auto mined = c.nonceAt(key().address(), std::nullopt);
        if (pending && mined && *pending == *mined) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::cout << "mined" << std::endl;
      // Stops before the receipt is read, so the chunks are mined but their outcome is not yet
      // applied.
      hang();
    };
  }
  // "lost-<mode>[@n]" settles through the proxy losing every submission's answer (only the nth); "killed-<mode>@n"
  // loses every answer too and holds the nth submission's once the node has it, until the process is killed;
  // "transfer-<mode>" sends one transfer so (LoseAnswerByName); "transfer-refused" and "transfer-stale" ones the
  // node refuses.
  std::optional<tests::fakes::LoseAnswer> lose;
  bool transfer = false, killed = false;
  int nth = 0;
  std::string transferKind;
  for (std::string_view prefix : {"lost-", "killed-", "transfer-"})
    if (step.starts_with(prefix)) {
      transfer = prefix == "transfer-";
      killed = prefix == "killed-";
      std::string mode = step.substr(prefix.size());
      if (auto at = mode.find('@'); at != std::string::npos) {
        // "lost-rpcerror@2" gives nth 2 and mode "rpcerror". The number is read before resize cuts
        // it off; without "@" nth stays 0.
        nth = std::atoi(mode.c_str() + at + 1);
        mode.resize(at);
      }
      transferKind = mode;
      // A mode that names no way of losing an answer still goes through the proxy, as Pass, so its
      // lookups can be counted.
      lose = tests::fakes::LoseAnswerByName(mode).value_or(tests::fakes::LoseAnswer::Pass);
    }
  // The unmined steps need their transactions left waiting, verify only reads, and lostTransfer
  // starts sealing itself. recover and flush do seal, which gets the waiting transactions of a
  // killed run mined.
  const bool seal = step != "send-unmined" && step != "flush-unmined" && step != "flush-term" && step != "verify" && !transfer;
  auto n = startNode(dir, seal, hook, lose);
  if (!n) return fail(n.error().message);
  if (n->proxy && step == "lost-hang")
    n->proxy->onForwarded = [once = std::make_shared<std::atomic<bool>>(false)] {
      if (!once->exchange(true)) std::cout << "forwarded" << std::endl;
    };
  if (n->proxy && killed)
    n->proxy->onForwarded = [nth, seen = std::make_shared<std::atomic<int>>(0)] {
      // In "killed-rpcerror@2" the first submission returns here and gets its error object; the
      // second has reached the node when hang withholds its answer.
      if (++*seen != nth) return;
      std::cout << "forwarded" << std::endl;
      hang();
    };
  else if (n->proxy && nth > 0)
    n->proxy->SetOnly(nth);

  if (step == "setup") {
    auto s = chainsim::DeployContentSpace(*n->tm, 3);
    if (!s) return fail(errors::message(s.error()));
    server::vyn_db::ChannelDB ch(n->vynData);
    for (int i = 0; i < charges; ++i) {
      Address user;
      user[0] = 0xcc;
      // The index goes into the last two bytes, 249 as 00 f9 and 300 as 01 2c, so users differ for
      // up to 65536 charges. verify needs that to tell charges apart.
      user[18] = uint8_t(i >> 8);
      user[19] = uint8_t(i);
      server::vyn_db::ChannelDetail d;
      d.OpCode = 1 + uint32_t(i % 2);
      d.Amount = long(i);
      // Spreads the charges round robin: with three contents, charge 4 goes to index 1.
      d.To = s->contents[size_t(i) % s->contents.size()];
      // Only a result without error and with the value false counts as recorded.
      auto ok = ch.PutDetail(s->space, key().address(), user, 1'700'000'000'000ULL + uint64_t(i), d);
      if (!ok || *ok) return fail("charge not recorded");
    }
    // The temporary stream closes at the end of this statement, so the file is written before
    // "ready" tells the test to go on.
    std::ofstream(dir / "space.txt") << s->space.hex() << "\n";
    std::cout << "ready " << ch.CountAll() << std::endl;
  } else if (step == "send-unmined" || step == "send-mined") {
    if (int rc = settle(*n, readSpace(dir)); rc != 0) return rc;
    // Reached only if no receipt was read, as the hook of these steps never returns.
    std::cout << "settled without interruption" << std::endl;
  } else if (step == "flush-unmined" || step == "flush-mined") {
    if (int rc = flush(*n, readSpace(dir)); rc != 0) return rc;
    std::cout << "flushed without interruption" << std::endl;
  } else if (step == "flush-term") {
    if (int rc = flushUntilTerm(*n, readSpace(dir), term); rc != 0) return rc;
  } else if (step == "flush") {
    // A later run of the flush: it resolves the journal of the killed one before settling anything.
    if (int rc = flush(*n, readSpace(dir)); rc != 0) return rc;
    server::vyn_db::ChannelDB ch(n->vynData);
    std::cout << "flushed queued " << ch.CountAll() << " failed " << ch.countPrefix(server::vyn_db::channelFailedPrefix)
              << " journal " << ch.Settlements()->size() << std::endl;
  } else if (step == "recover") {
    server::vyn_db::ChannelDB ch(n->vynData);
    // Comes before settle reads the queue: the killed run's charges are still queued beside their
    // journal entries, and those recovery applies must be gone from the next batch.
    auto rep = server::trans::RecoverSettlements(*n->tm, ch);
    if (!rep) return fail(errors::message(rep.error()));
    if (int rc = settle(*n, readSpace(dir)); rc != 0) return rc;
    std::cout << "recovered applied " << rep->applied << " resubmitted " << rep->resubmitted << " abandoned "
              << rep->abandoned << " unresolved " << rep->unresolved << " queued " << ch.CountAll() << " failed "
              << ch.countPrefix(server::vyn_db::channelFailedPrefix) << " journal " << ch.Settlements()->size()
              << std::endl;
  } else if (transfer) {
    if (int rc = lostTransfer(*n, transferKind); rc != 0) return rc;
  } else if (lose) {
    // lost-* and killed-* (which a kill ends before it prints anything).
    server::vyn_db::ChannelDB ch(n->vynData);
    auto recs = ch.GetBatch(100000, readSpace(dir));
    if (!recs) return fail(errors::message(recs.error()));
    auto st = server::trans::SettleCharges(*n->tm, ch, readSpace(dir), *recs, std::vector<eth::Hash>(recs->size()));
    // A failed settlement is an expected outcome here, so it is printed as "unsettled" and the
    // exit code stays 0.
    std::cout << (st ? "settled " : "unsettled ") << journalLine(ch) << std::endl;
  } else if (step == "verify") {
    auto c = n->tm->MakeClient();
    if (!c) return fail(errors::message(c.error()));
    eth::bind::FilterQuery q;
    q.fromBlock = 0;
    // A log's first topic is the hash of the event's signature, so this text has to match the
    // contract's event exactly.
    const eth::Hash request = eth::keccak256("AccessRequestV3(uint256,address,bytes32,address,uint256)");
    const eth::Hash complete = eth::keccak256("AccessCompleteV3(uint256,bool,address,bytes32,address,uint256)");
    // Two values in the first position mean either one, so a single query fetches both kinds of
    // event.
    q.topics = {{request, complete}};
    auto logs = (*c)->filterLogs(q);
    (*c)->close();
    if (!logs) return fail(logs.error().message);
    std::map<std::pair<Address, std::string>, int> seen;
    for (const auto& l : *logs) {
      // Each argument fills one 32-byte word. The last address is word 3 of a request, bytes 96 to
      // 127, and word 4 of a completion, which has an extra bool.
      size_t u = l.topics[0] == request ? 3 : 4;
      auto word = [&](size_t w) { return eth::BytesView(l.data).subspan(w * 32, 32); };
      // User and final number together identify a charge; one settled twice raises its count to 2
      // and shows up as "most 2".
      ++seen[{eth::BytesToAddress(word(u)), eth::toHex(word(u + 1))}];
    }
    int most = 0;
    for (auto& [k, v] : seen) most = std::max(most, v);
    std::cout << "logs " << logs->size() << " distinct " << seen.size() << " most " << most << std::endl;
  } else {
    return fail("unknown step " + step);
  }
  // The manager closes before the node its clients talk to. A failed step has returned earlier and
  // leaves the cleanup to the destructors.
  n->tm->Close();
  (void)n->node->close();
  return 0;
}

}  // namespace vyn::tests::settlement
