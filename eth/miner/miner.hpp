#pragma once
// The sealing loop. On start and on every new chain head it assembles a block on the head: a header from the
// parent (gas limit moving towards the gas floor and ceiling), the engine's preparation, the pool's
// transactions by price and nonce, the engine's finalisation; then it hands the block to the engine to seal,
// with a stop signal that a new head fires. A sealed block is written to the chain with its state. With a
// Clique period of 0 a block is sealed only when transactions wait.
//
// A block is built again only when the pool or the head changed since its last build, never for a wake-up
// alone. A new head, or transactions while no block is being sealed, build at once. Transactions that come
// while a block is being sealed are taken in by no more than one build per kRebuildGap (or the last build's
// duration, if longer); with a Clique period, where the block waits for its time, by one build shortly before
// that time (twice the last build's duration, held to the build's budget) and then by the same gap: a stream of
// transactions costs a build or two per block, not one each. The block being sealed stands until the new one
// is built; one built too late is not sealed (the head moved on).
//
// Building a block has budgets of wall time, enforced through the abort of the transaction being run (raised by
// the process's deadline timer, eth/common/deadline_timer.hpp): each transaction may run for txTimeLimit, and
// the whole build for buildBudget (past it, the block is sealed with what it holds). Each transaction runs as a
// unit of its own (eth::UnitScope of a fresh eth::CallGuard): its flag is the EVM's, and its stop token wakes
// whatever the transaction waits on outside (an outgoing request of a precompiled contract) at once. Unless set, the build's budget is a share
// of the Clique period (periodShare, half by default) and a transaction's limit at most half of that, so a
// build never keeps the chain from one block per period, whatever waits. Whether a transaction is in the block is decided by its execution alone: one
// whose execution returned is in, whatever the clock did afterwards; one whose execution the flag stopped is
// left out, with the state, the gas pool and the gas used exactly as before it. So every block built passes
// the import rules, which run without any limit.
//
// A transaction left out for its time is no verdict on it (the machine may have stalled): it stays in the pool,
// is not run again on the same head for sameHeadRetry (a slow one would take a build's budget each time; a
// head that does not move, as at period 0 when no other block is sealed, would otherwise hold it, and its
// sender's later ones, for good), and goes after the transactions of senders that never ran over. Only when it
// ran over in kStrikesToDrop builds (each on another head, or on the same head sameHeadRetry after the failure
// that began its stall there, so never in one stall; and at least strikeGap apart, so never in one burst of
// heads) is it dropped from the pool (which then refuses it for a while) together with its
// sender's later ones (which could never run), with one warning naming its hash, its sender and the times it
// took, and one for each later one it took with it (hash, sender, nonce); a build whose head moved on, or beside a sealed block that
// holds it, drops nothing (it may be in the chain). A failure of the machine during a transaction (out of
// memory, an endpoint a precompiled contract cannot reach) leaves that transaction alone out, the state as
// before it, and the build goes on; the transaction is struck as one that ran over, with a warning and, once
// dropped, a refusal that name the failure, but it is run again on the same head at the left-out back-off
// (leftOutRetry after the failure, twice as long after each further one there in a row, up to 8 times as long,
// never past sameHeadRetry), not sameHeadRetry later: one whose endpoint is back goes in at the next step, one
// that never can costs a try per 8 leftOutRetry, and a stall of the machine is still one strike. A call for a
// block past the parent is struck only while the node is level with its peers and the block is not the one
// being built: then the chain's growth clears it (a node catching up, a sender that read the network's head),
// and it is left out alone. Only a failure that left the
// state half changed abandons the build. A build that left a transaction out is followed by another when nothing
// else would build (a period-0 chain whose head does not move): leftOutRetry later, twice as long after each
// such build in a row on the same head and pool, up to 8 times as long.
// stop() and the destructor stop a block being built, between transactions and inside one; a new head stops
// the miner's own builds on older heads, and the next build starts at once. The whole build runs as the chain's own work
// (eth/common/chain_work.hpp), so the capacity its precompiled contracts need is not shared with clients.
//
// While sealing, the miner also keeps the pending view: the block a build would make on the head now, with its
// state, as one immutable snapshot that every reader of "pending" shares. It is built on a thread of its own
// whenever the head or the pool changes (a burst of changes gives one build), under the same budgets as a block
// being sealed; readers only ever take the current one and never build.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/failure_period.hpp"
#include "eth/consensus/engine.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/core/tx_pool.hpp"

namespace eth::miner {

inline constexpr uint64_t kDefaultGasFloor = 20'000'000;
inline constexpr uint64_t kDefaultGasCeil = 20'000'000;

struct Config {
  Address etherbase;      // the header's coinbase; the fees go to the block's author (BlockChain::blockAuthor)
  uint64_t gasFloor = 0;  // 0: kDefaultGasFloor
  uint64_t gasCeil = 0;   // 0: kDefaultGasCeil
  Bytes extra;
  std::function<uint64_t()> now;  // seconds since the epoch (default: system clock)
  std::chrono::milliseconds txTimeLimit{2000};  // wall time of one transaction in a block being built; 0: none
  // Wall time of one whole block build; 0: none. Unset: periodShare percent of the Clique period, txTimeLimit
  // then held to half of it; at period 0 or without Clique kDefaultBuildBudget, and at least txTimeLimit, so a
  // transaction within its own limit fits a build it starts.
  std::optional<std::chrono::milliseconds> buildBudget;
  int periodShare = 50;  // percent of the Clique period one build may take (1 to 100)
  core::LogFn log;  // default: warnings and errors on standard error
  // Tests: called at each point after a transaction's execution returned (0 to 3 inside the processor, 4 in
  // the miner before it reads the clock's verdict); true makes the clock fire there, as if the limit passed.
  std::function<bool(int point)> clockProbe;
  // How long a transaction that ran past its time limit on a head waits before a build on that same head runs it
  // again; failures on one head within this time of the one that began them there count one strike.
  std::chrono::milliseconds sameHeadRetry{10000};
  // Tests: called each time the sealing loop wakes and finds neither the head nor the pool changed since its
  // last build, so it builds nothing.
  std::function<void()> onNoChange;
  // Strikes against one transaction count at most once per this time, however many builds (on however many
  // heads) it is left out of meanwhile. Unset: the Clique period, at least kMinStrikeGap.
  std::optional<std::chrono::milliseconds> strikeGap;
  // How long after a build that left a transaction out, with nothing else to build for, the loop builds again
  // (twice as long after each such build in a row on the same head and pool, up to 8 times as long); and how long
  // a transaction left out for a failure of the machine waits before it runs again on the same head (twice as
  // long after each such failure there in a row, up to 8 times as long, at most sameHeadRetry).
  std::chrono::milliseconds leftOutRetry{1000};
  // Whether the node's head is behind the best its peers have (it is catching up); none: it never is.
  std::function<bool()> behindPeers;
  // Tests: the steady clock, in ns, that strikes and the waits before a transaction runs again on a head are
  // timed by; none: the process's.
  std::function<int64_t()> steadyClock;
};

inline constexpr std::chrono::milliseconds kDefaultBuildBudget{1000};
inline constexpr std::chrono::milliseconds kMinStrikeGap{1000};
inline constexpr int kStrikesToDrop = 3;

// A block assembled on the head, not yet sealed, with what writing it needs.
struct Work {
  Block block;
  std::vector<Receipt> receipts;
  std::vector<Log> logs;
  std::shared_ptr<state::StateDB> state;
  Address feeRecipient;  // who the build credited the fees to (BlockChain::blockAuthor of the unsealed header)
  bool leftOut = false;  // a transaction of the pool was left out for no verdict on it (time, the machine, the chain)
};

// The pending block and its state, shared by all readers: never changed once published. A reader that runs
// a call on it works on its own state::StateDB::copy().
struct PendingView {
  Block block;
  std::vector<Receipt> receipts;
  std::shared_ptr<const state::StateDB> state;
  bool built = false;  // false: the head's state with an empty block, while no view on this head is built yet
};

class Miner {
 public:
  Miner(Config config, core::BlockChain& chain, core::TxPool& pool, consensus::Engine& engine);
  ~Miner();
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  void start();
  void stop();  // stops sealing and the blocks being built; start() resumes
  // Whether blocks are being sealed: started, and the engine's signing account signs. From a seal whose account
  // could not sign (locked, or an unlock that ran out) to the next signature it makes, the miner is not sealing:
  // that period is logged once (a warning naming the account, the reason and how to resume), the block is built
  // and tried again every few seconds, and sealing resumes by itself once the account signs again.
  bool mining() const { return running_ && !cannotSign_.on(); }
  // What became of a signature the engine's signing operation was asked for while sealing (its owner reports
  // each): the account could not sign (why), or it signed.
  void sealerCannotSign(const Address& account, const Error& why);
  void sealerSigned(const Address& account);
  void setEtherbase(const Address& a);
  // Replaces Config::behindPeers (the peers are known once the node's network is set up).
  void setBehindPeers(std::function<bool()> f);
  Address etherbase() const;

  // Assembles a block on the current head from the pool's pending transactions.
  Result<Work> buildWork() { return assemble(false); }
  // The same block as the pending state that calls and gas estimates see. Where the engine lets a block share
  // its parent's second (Clique with period 0), this one is a second past its parent: a transaction estimated
  // here reaches a block only after a round trip through its sender, so a block of the parent's second would
  // price a write of the block's time into a slot the parent wrote as a no-op and make the estimate fall short.
  // It runs every pool transaction: readers of the pending state take pendingView() instead.
  Result<Work> pendingWork() { return assemble(true); }
  // The current pending view; null while the miner is not sealing (the head then stands for "pending"). Never
  // builds: while a view for a new head or pool is being built, the last one on the same head stands; when
  // none was built on the head yet, the head's state with an empty block on it does.
  std::shared_ptr<const PendingView> pendingView() const;
  // Pending views built so far (published or not); for tests.
  uint64_t viewBuilds() const { return viewBuilds_.load(); }
  // Blocks the sealing loop built so far (sealed or not); for tests.
  uint64_t builds() const { return sealBuilds_.load(); }
  // The last block assembled by the loop (nullopt before the first one).
  std::optional<Block> pendingBlock() const;

 private:
  void workLoop(std::stop_token st);
  void resultLoop(std::stop_token st);
  void trigger();
  // A change the block being sealed does not hold: a transaction in the pool, or a new head.
  void changed();
  // The sealing loop's last build: what it was built on and whether it is being sealed.
  struct LastBuild {
    bool valid = false;  // false: none (or it must be built again at once)
    bool failed = false;
    bool sealing = false;
    Hash parent;
    uint64_t changes = 0;  // changes_ when it began
    std::chrono::steady_clock::time_point end;
    std::chrono::steady_clock::duration took{};
    std::chrono::system_clock::time_point sealAt;  // its block's time: when the engine hands it back at the soonest
    bool leftOut = false;  // it left a transaction out that a later build may take in
    int leftOutAgain = 0;  // builds before it in a row on the same head and pool that left transactions out
  };
  // When the sealing loop builds next after last, with head the head now and changes changes_ now (now, or
  // before: at once; time_point::max(): nothing changed, nothing to build).
  std::chrono::steady_clock::time_point buildDue(const LastBuild& last, uint64_t changes, const Hash& head,
                                                 std::chrono::steady_clock::time_point now) const;
  uint64_t now() const;
  // loop: the stop token of the thread building, when it is one of the miner's own.
  Result<Work> assemble(bool view, std::stop_token loop = {});
  void viewLoop(std::stop_token st);
  void viewChanged();
  std::shared_ptr<const PendingView> emptyView(const Header& head, const Hash& headHash) const;

  // A block being assembled and the abort of the transaction it runs, which the timer raises for a
  // transaction's limit and the build's budget (watches set by assemble, released before it reads their
  // verdicts) and stop() raises. Each transaction has a guard of its own: a raised one is never lowered.
  struct Build {
    std::shared_ptr<CallGuard> tx;  // guarded by clockMu_: the transaction running (null between them)
    bool overTime = false;    // guarded by clockMu_: the clock raised the abort for the transaction's limit
    bool pastBudget = false;  // guarded by clockMu_: the clock raised the abort for the build's budget
    bool stopped = false;     // guarded by clockMu_: stop() or a new head raised the abort
    // Under clockMu_: aborts the transaction running, if any.
    void raise() {
      if (tx) tx->abort();
    }
    Hash parent;              // set before it is enrolled
    bool ownLoop = false;     // built by one of the miner's threads: a new head stops it
  };
  // Holds a build in builds_ (for stop()) for the life of one assembly.
  class Enrol;
  // What the timer runs at a transaction's limit and at the build's budget. Never called while clockMu_ is
  // held by the caller: the timer's lock is taken before it.
  void fireClock(Build& b);
  void fireBudget(Build& b);
  // Stops the builds on a parent other than head.
  void stopStaleBuilds(const Hash& head);

  // A parent a transaction ran over on (or met a failure of the machine on); times in clockNs().
  struct OnHead {
    Hash head;
    int64_t since = 0;     // the failure that began its stall there: no other one counts until sameHeadRetry past it
    int64_t last = 0;      // its last failure there
    bool clock = false;    // that one was its time limit
    int machine = 0;       // failures of the machine there in a row: the step of its back-off
  };
  // The builds in which a transaction ran over (or met a machine failure).
  struct Strikes {
    Address from;
    std::vector<OnHead> heads;       // the newest parents it failed on
    std::vector<int64_t> tookMs;     // one per strike counted
    int64_t last = 0;                // clockNs() of the last one counted
    std::string fault;               // the last failure of the machine it met ("": none, only the clock)
  };
  // Counts one against tx on head (fault: the failure of the machine that stopped it, "" for the clock); drops
  // it and its sender's later ones from the pool once it has enough.
  void strike(const Hash& tx, const Address& from, const Hash& head, int64_t tookMs, const std::string& fault = {});
  // Whether tx failed on head too lately to run there again: sameHeadRetry after its time limit, the left-out
  // back-off after a failure of the machine.
  bool heldOn(const Hash& tx, const Hash& head) const;
  int64_t clockNs() const;  // the steady clock strikes are timed by (Config::steadyClock), in ns
  void forgive(const Hash& tx);  // forgets what tx ran over in earlier builds
  // Whether a block being sealed, or sealed and being written, holds tx.
  bool inSealedWork(const Hash& tx) const;
  bool slowSender(const Address& from, const Hash& tx) const;
  bool behindPeers() const;
  void stopBuilds();
  void logWarn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) const;
  void logAt(std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) const;

  Config config_;
  core::BlockChain& chain_;
  core::TxPool& pool_;
  consensus::Engine& engine_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool wake_ = false;
  uint64_t changes_ = 0;      // guarded by mu_: pool and head changes seen by the sealing loop
  bool buildAgain_ = false;   // guarded by mu_: the last build must be built again (not sealed, or sealing stopped)
  bool buildFailed_ = false;  // guarded by mu_: the last build's block could not be written: built again after a while
  std::atomic<uint64_t> sealBuilds_{0};
  std::atomic<bool> running_{false};
  FailurePeriod cannotSign_;  // since the last seal the signing account could not sign
  std::stop_source sealStop_;
  std::unordered_map<Hash, Work> tasks_;  // by seal hash
  std::vector<Hash> writing_;             // the transactions of the sealed block being written
  std::optional<Block> pending_;
  // The pending view (the destructor joins its thread first).
  mutable std::mutex viewMu_;
  std::condition_variable_any viewCv_;
  uint64_t viewChanges_ = 0;                 // guarded by viewMu_: head and pool changes seen
  std::shared_ptr<const PendingView> view_;  // guarded by viewMu_: the last view built (null: none)
  mutable std::shared_ptr<const PendingView> empty_;  // guarded by viewMu_: the empty one on the latest head
  std::atomic<uint64_t> viewBuilds_{0};
  std::jthread viewLoop_;
  std::shared_ptr<consensus::SealResults> results_ = std::make_shared<consensus::SealResults>(16);
  std::shared_ptr<event::Subscription> headSub_, txSub_;
  std::mutex clockMu_;  // taken inside the timer's lock: no watch is set or released while it is held
  std::list<Build*> builds_;  // guarded by clockMu_
  std::chrono::milliseconds budget_{0};
  std::chrono::milliseconds txLimit_{0};  // config_.txTimeLimit, held to half of a budget of the period
  std::chrono::milliseconds strikeGap_{0};
  mutable std::mutex peersMu_;
  std::function<bool()> behindPeers_;  // guarded by peersMu_
  mutable std::mutex strikeMu_;
  std::unordered_map<Hash, Strikes> strikes_;          // guarded by strikeMu_
  std::unordered_map<Address, int64_t> slowSenders_;  // guarded by strikeMu_: steady ns of their last strike
  std::jthread headLoop_, txLoop_, workLoop_, resultLoop_;
};

}  // namespace eth::miner
