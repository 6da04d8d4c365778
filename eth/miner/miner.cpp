#include "eth/miner/miner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <queue>

#include "eth/common/chain_work.hpp"
#include "eth/common/deadline_timer.hpp"
#include "eth/common/steady_ns.hpp"
#include "eth/core/block_validator.hpp"
#include "eth/core/past_chain.hpp"
#include "eth/core/state_processor.hpp"

namespace eth::miner {

namespace {

// How long a sender whose transaction ran over has its transactions go after the others'.
constexpr auto kSlowSenderFor = std::chrono::nanoseconds(std::chrono::minutes(10));
// Transactions and senders with a record of running over that are remembered at most.
constexpr size_t kMaxStrikeRecords = 4096;
// A burst of head and pool changes is waited out until none came for kViewSettle (at most kViewSettleMax)
// before the pending view is built again; every kViewCheck the view is checked against the head regardless, and
// one whose block time fell kViewStaleSecs behind the clock (an idle chain) is built again.
constexpr auto kViewSettle = std::chrono::milliseconds(10);
constexpr auto kViewSettleMax = std::chrono::milliseconds(100);
constexpr auto kViewCheck = std::chrono::seconds(3);
constexpr uint64_t kViewStaleSecs = 15;
// The sealing loop: a block that waits for its time is built again for new transactions at most once per
// kRebuildGap (or its last build's duration), starting kRebuildLead (or twice that duration) before its time; a
// build that failed is tried again after kRetryAfter; every kIdleCheck the loop looks at the head regardless.
constexpr auto kRebuildGap = std::chrono::milliseconds(250);
constexpr auto kRebuildLead = std::chrono::milliseconds(100);
constexpr auto kRetryAfter = std::chrono::seconds(3);
constexpr auto kIdleCheck = std::chrono::seconds(3);
// A build that leaves the same transactions out again waits twice as long before the next, up to 2^this times
// Config::leftOutRetry.
constexpr int kMaxLeftOutDoublings = 3;

}  // namespace

class Miner::Enrol {
 public:
  Enrol(Miner& m, Build& b) : m_(m), b_(b) {
    std::lock_guard l(m_.clockMu_);
    it_ = m_.builds_.insert(m_.builds_.end(), &b_);
  }
  ~Enrol() {
    std::lock_guard l(m_.clockMu_);
    m_.builds_.erase(it_);
  }

 private:
  Miner& m_;
  Build& b_;
  std::list<Build*>::iterator it_;
};

Miner::Miner(Config config, core::BlockChain& chain, core::TxPool& pool, consensus::Engine& engine)
    : config_(std::move(config)), chain_(chain), pool_(pool), engine_(engine) {
  if (!config_.gasFloor) config_.gasFloor = kDefaultGasFloor;
  if (!config_.gasCeil) config_.gasCeil = kDefaultGasCeil;
  auto headCh = std::make_shared<event::Chan<core::ChainHeadEvent>>(16);
  headSub_ = chain_.subscribeChainHeadEvent(headCh);
  headLoop_ = std::jthread([this, headCh](std::stop_token st) {
    while (auto ev = headCh->recv(st)) {
      {
        std::lock_guard l(mu_);
        // A new head makes the block being sealed stale, unless that block is on it already: the sealing loop
        // may see the head before this handler runs.
        const Hash head = ev->block.hash();
        if (!std::all_of(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.second.block.header.parentHash == head; }) ||
            tasks_.empty()) {
          sealStop_.request_stop();
          tasks_.clear();
        }
      }
      stopStaleBuilds(ev->block.hash());
      changed();
      viewChanged();
    }
  });
  auto txCh = std::make_shared<event::Chan<core::NewTxsEvent>>(64);
  txSub_ = pool_.subscribeNewTxsEvent(txCh);
  txLoop_ = std::jthread([this, txCh](std::stop_token st) {
    while (txCh->recv(st)) {
      changed();
      viewChanged();
    }
  });
  txLimit_ = config_.txTimeLimit;
  if (config_.buildBudget) {
    budget_ = *config_.buildBudget;
  } else {
    // The whole build, its last transaction included, fits the share of the period: a block per period
    // whatever waits. A transaction may take at most half of it, so one that runs over leaves room for others.
    // Without a period (blocks only when transactions wait), a transaction within its own limit fits a build.
    const auto& clique = chain_.config().clique;
    if (clique && clique->period > 0) {
      budget_ = std::chrono::milliseconds(clique->period * 10 * std::clamp(config_.periodShare, 1, 100));
      if (txLimit_ > budget_ / 2) txLimit_ = std::max(budget_ / 2, std::chrono::milliseconds(1));
    } else {
      budget_ = std::max(kDefaultBuildBudget, txLimit_);
    }
  }
  behindPeers_ = config_.behindPeers;
  if (config_.strikeGap) {
    strikeGap_ = *config_.strikeGap;
  } else {
    const auto& clique = chain_.config().clique;
    strikeGap_ = std::max(kMinStrikeGap, std::chrono::milliseconds(clique ? clique->period * 1000 : 0));
  }
  workLoop_ = std::jthread([this](std::stop_token st) { workLoop(st); });
  resultLoop_ = std::jthread([this](std::stop_token st) { resultLoop(st); });
  viewLoop_ = std::jthread([this](std::stop_token st) { viewLoop(st); });
}

Miner::~Miner() {
  running_ = false;
  headSub_->unsubscribe();
  txSub_->unsubscribe();
  {
    std::lock_guard l(mu_);
    sealStop_.request_stop();
  }
  workLoop_.request_stop();
  viewLoop_.request_stop();
  stopBuilds();
  viewLoop_.join();
  for (auto* t : {&headLoop_, &txLoop_, &workLoop_, &resultLoop_}) {
    t->request_stop();
    if (t->joinable()) t->join();
  }
}

void Miner::start() {
  cannotSign_.reset();  // a new period is logged anew
  running_ = true;
  trigger();
  viewChanged();
}

void Miner::stop() {
  running_ = false;
  {
    std::lock_guard l(mu_);
    sealStop_.request_stop();
    tasks_.clear();
    buildAgain_ = true;  // nothing is sealed any more: start() builds at once
  }
  {
    std::lock_guard l(viewMu_);
    view_.reset();
    empty_.reset();
  }
  stopBuilds();
}

void Miner::stopBuilds() {
  std::lock_guard l(clockMu_);
  for (auto* b : builds_) {
    b->stopped = true;
    b->raise();
  }
}

void Miner::stopStaleBuilds(const Hash& head) {
  std::lock_guard l(clockMu_);
  for (auto* b : builds_)
    if (b->ownLoop && b->parent != head) {
      b->stopped = true;
      b->raise();
    }
}

void Miner::fireClock(Build& b) {
  std::lock_guard l(clockMu_);
  b.overTime = true;
  b.raise();
}

void Miner::fireBudget(Build& b) {
  std::lock_guard l(clockMu_);
  b.pastBudget = true;
  b.raise();
}

int64_t Miner::clockNs() const {
  return config_.steadyClock ? config_.steadyClock() : steadyNs();
}

bool Miner::heldOn(const Hash& tx, const Hash& head) const {
  std::lock_guard l(strikeMu_);
  auto it = strikes_.find(tx);
  if (it == strikes_.end()) return false;
  for (const auto& e : it->second.heads) {
    if (e.head != head) continue;
    // Past its time limit it waits sameHeadRetry (a slow one would take a build's budget each time); after a
    // failure of the machine, the left-out back-off for the failures there in a row, never longer.
    auto hold = config_.sameHeadRetry;
    if (!e.clock)
      hold = std::min(hold, config_.leftOutRetry * (1 << std::clamp(e.machine - 1, 0, kMaxLeftOutDoublings)));
    return clockNs() - e.last < std::chrono::nanoseconds(hold).count();
  }
  return false;
}

bool Miner::slowSender(const Address& from, const Hash& tx) const {
  std::lock_guard l(strikeMu_);
  if (strikes_.contains(tx)) return true;
  auto it = slowSenders_.find(from);
  return it != slowSenders_.end() && clockNs() - it->second < kSlowSenderFor.count();
}

bool Miner::behindPeers() const {
  std::function<bool()> f;
  {
    std::lock_guard l(peersMu_);
    f = behindPeers_;
  }
  return f && f();
}

void Miner::setBehindPeers(std::function<bool()> f) {
  std::lock_guard l(peersMu_);
  behindPeers_ = std::move(f);
}

bool Miner::inSealedWork(const Hash& tx) const {
  std::lock_guard l(mu_);
  if (std::find(writing_.begin(), writing_.end(), tx) != writing_.end()) return true;
  for (const auto& [_, w] : tasks_)
    for (const auto& t : w.block.transactions)
      if (t.hash() == tx) return true;
  return false;
}

void Miner::strike(const Hash& tx, const Address& from, const Hash& head, int64_t tookMs, const std::string& fault) {
  // A build on a head that has moved on, or beside a block that holds the transaction (sealed from an earlier
  // build on the same head), counts the strike but drops nothing: the transaction may be in the chain by now.
  // The work is looked at first: a block leaves it only once it is written, and then the head has moved.
  const bool mayDrop = !inSealedWork(tx) && chain_.currentHeader().hash() == head;
  std::optional<Strikes> out;
  {
    std::lock_guard l(strikeMu_);
    const int64_t now = clockNs();
    // Bounded: past the cap, the oldest records go first (a transaction forgotten starts over).
    auto trim = [&](auto& map, auto lastOf) {
      while (map.size() >= kMaxStrikeRecords) {
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it)
          if (lastOf(it->second) < lastOf(oldest->second)) oldest = it;
        map.erase(oldest);
      }
    };
    if (!strikes_.contains(tx)) trim(strikes_, [](const Strikes& s) { return s.last; });
    if (!slowSenders_.contains(from)) trim(slowSenders_, [](int64_t t) { return t; });
    slowSenders_[from] = now;
    auto& s = strikes_[tx];
    s.from = from;
    // A stall of the machine is one strike: failures on one head within sameHeadRetry of the one that began
    // them there count once (a failure of the machine is tried again there sooner, at the left-out back-off).
    auto on = std::find_if(s.heads.begin(), s.heads.end(), [&](const OnHead& e) { return e.head == head; });
    const bool fresh = on == s.heads.end();
    if (fresh) on = s.heads.insert(s.heads.end(), OnHead{.head = head, .since = now});
    const bool stall = !fresh && now - on->since < std::chrono::nanoseconds(config_.sameHeadRetry).count();
    if (!stall) on->since = now;
    on->last = now;
    on->clock = fault.empty();
    on->machine = on->clock ? 0 : on->machine + 1;
    // Strikes count over time: one within strikeGap of the last that counted (builds on a burst of heads, as
    // while blocks are imported) is not counted again.
    const bool counts = !stall && (s.tookMs.empty() || now - s.last >= std::chrono::nanoseconds(strikeGap_).count());
    if (counts) {
      s.last = now;
      s.tookMs.push_back(tookMs);
    }
    if (!fault.empty()) s.fault = fault;
    // A record of heads is kept to the strikes' number, the newest ones.
    if (s.heads.size() > size_t(kStrikesToDrop) * 4) s.heads.erase(s.heads.begin());
    if (mayDrop && int(s.tookMs.size()) >= kStrikesToDrop) {
      out = std::move(s);
      strikes_.erase(tx);
    }
  }
  if (!out) return;
  std::string times;
  for (int64_t ms : out->tookMs) times += (times.empty() ? "" : ",") + std::to_string(ms) + "ms";
  const std::string builds = std::to_string(out->tookMs.size()) + " builds";
  // What failed is named: the machine (its last failure), or the time limit.
  const bool machine = !out->fault.empty();
  const std::string reason = machine ? "transaction refused: the machine failed while running it in " + builds +
                                           " (" + out->fault + ") and it was dropped"
                                     : "transaction refused: it ran past the time limit of block building in " +
                                           builds + " and was dropped";
  const auto removed = pool_.drop(tx, reason, true);
  if (removed.empty()) return;
  std::vector<std::pair<std::string, std::string>> fields = {
      {"hash", tx.hex()}, {"sender", out->from.hex()}, {"nonce", std::to_string(removed.front().nonce)}, {"took", times}};
  if (machine) fields.emplace_back("error", out->fault);
  logWarn(machine ? "Transaction dropped: the machine failed while running it again and again"
                  : "Transaction dropped: it ran past the time limit of block building again and again",
          fields);
  // Its sender's later ones could never run: each is named, as acknowledged transactions that leave the pool.
  for (size_t i = 1; i < removed.size(); ++i)
    logWarn("Transaction dropped: it waited behind a dropped one of its sender",
            {{"hash", removed[i].hash.hex()}, {"sender", removed[i].from.hex()},
             {"nonce", std::to_string(removed[i].nonce)}, {"behind", tx.hex()}});
}

void Miner::forgive(const Hash& tx) {
  std::lock_guard l(strikeMu_);
  strikes_.erase(tx);
}

void Miner::logWarn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) const {
  logAt("warn", msg, fields);
}

void Miner::logAt(std::string_view level, std::string_view msg,
                  const std::vector<std::pair<std::string, std::string>>& fields) const {
  if (config_.log) return config_.log(level, msg, fields);
  if (level != "warn" && level != "error") return;
  std::string line(msg);
  for (const auto& [k, v] : fields) line += " " + k + "=" + v;
  std::fprintf(stderr, "miner: %s\n", line.c_str());
}

void Miner::setEtherbase(const Address& a) {
  {
    std::lock_guard l(mu_);
    config_.etherbase = a;
    buildAgain_ = true;
  }
  trigger();
}

Address Miner::etherbase() const {
  std::lock_guard l(mu_);
  return config_.etherbase;
}

std::optional<Block> Miner::pendingBlock() const {
  std::lock_guard l(mu_);
  return pending_;
}

void Miner::trigger() {
  {
    std::lock_guard l(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void Miner::changed() {
  {
    std::lock_guard l(mu_);
    ++changes_;
    wake_ = true;
  }
  cv_.notify_all();
}

std::chrono::steady_clock::time_point Miner::buildDue(const LastBuild& last, uint64_t changes, const Hash& head,
                                                     std::chrono::steady_clock::time_point now) const {
  using namespace std::chrono;
  if (!last.valid || last.parent != head) return now;  // none yet, or a new head
  if (last.failed) return last.end + kRetryAfter;
  if (changes == last.changes) {
    // Nothing new, but a transaction left out may go in now: tried again after a short back-off unless the
    // block being sealed brings a new head anyway.
    if (last.leftOut && !last.sealing) return last.end + config_.leftOutRetry * (1 << last.leftOutAgain);
    return steady_clock::time_point::max();
  }
  if (!last.sealing) return now;
  // New transactions while the last build waits for its time: taken in shortly before it, by a build that ends
  // by then (the block being sealed stands meanwhile), and no sooner than a gap after the last build.
  const auto gapEnd = last.end + std::max<steady_clock::duration>(kRebuildGap, last.took);
  // A block's time says when the engine hands it back only on a chain with a block period, and then at most a
  // period ahead; without one (blocks as transactions wait) the next build is a gap after the last.
  const auto& clique = chain_.config().clique;
  if (!clique || clique->period == 0) return gapEnd;
  const auto ahead = std::clamp<steady_clock::duration>(duration_cast<steady_clock::duration>(last.sealAt - system_clock::now()),
                                                        steady_clock::duration::zero(), seconds(clique->period));
  auto lead = std::max<steady_clock::duration>(kRebuildLead, 2 * last.took);
  if (budget_.count() > 0) lead = std::min<steady_clock::duration>(lead, budget_);
  return std::max(gapEnd, now + ahead - lead);
}

uint64_t Miner::now() const {
  if (config_.now) return config_.now();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<Work> Miner::assemble(bool view, std::stop_token loop) {
  const Block parent = chain_.currentBlock();
  Header header;
  Address etherbase;
  {
    std::lock_guard l(mu_);
    etherbase = config_.etherbase;
    header.extra = config_.extra;
  }
  header.parentHash = parent.hash();
  header.number = parent.number() + 1;
  header.gasLimit = core::calcGasLimit(parent.header.gasLimit, config_.gasFloor, config_.gasCeil);
  header.time = std::max(now(), parent.header.time + 1);
  header.coinbase = etherbase;
  if (auto r = engine_.prepare(chain_, header); !r) return std::unexpected(r.error());
  if (view) header.time = std::max(header.time, parent.header.time + 1);
  // The fees go where the block's import will credit them: in a Clique chain its signer, not the etherbase.
  auto recipient = chain_.blockAuthor(header, false);
  if (!recipient) return std::unexpected(recipient.error());
  etherbase = *recipient;
  auto st = chain_.stateAt(parent.header.root);
  if (!st) return std::unexpected(st.error());
  auto state = std::make_shared<state::StateDB>(std::move(*st));

  // Highest price first across accounts (the smaller gas limit first at one price), nonce order within one;
  // accounts whose transactions ran over before go after all others, and a transaction that ran over on this
  // head is not run again on it for a while (the account's later ones wait behind it).
  const Hash parentHash = header.parentHash;
  auto pending = pool_.pending();
  struct Head {
    Address from;
    size_t index;
    uint256 price;
    uint64_t gas;
    bool slow;
    Hash hash;  // the transaction's, computed once
    bool operator<(const Head& o) const {
      if (slow != o.slow) return slow;
      if (price != o.price) return price < o.price;
      if (gas != o.gas) return gas > o.gas;
      return o.from < from;
    }
  };
  auto headOf = [&](const Address& from, size_t index) {
    const Transaction& tx = pending[from][index];
    const Hash hash = tx.hash();
    return Head{from, index, tx.gasPrice, tx.gas, slowSender(from, hash), hash};
  };
  std::priority_queue<Head> heads;
  for (const auto& [from, txs] : pending)
    if (!txs.empty()) heads.push(headOf(from, 0));

  Work w;
  std::vector<Transaction> txs;
  core::GasPool gp(header.gasLimit);
  uint64_t used = 0;
  const auto hashes = chain_.chainHashes(header);
  Build build;
  build.parent = parentHash;
  build.ownLoop = loop.stop_possible();
  // Its precompiled contracts' calls are the chain's own: they count against capacity clients cannot take.
  ChainWork chainWork;
  Enrol enrol(*this, build);
  // A head that came between reading it and enrolling has not stopped this build: it is seen here.
  if (build.ownLoop && chain_.currentHeader().hash() != parentHash)
    return fail(ErrorKind::Stopped, "block building stopped: the head moved on");
  // Declared after the build: released before it ends, so the timer never calls on a build that is gone.
  auto& timer = DeadlineTimer::process();
  DeadlineTimer::Watch budgetWatch, txWatch;
  if (budget_.count() > 0) {
    auto w = timer.at(DeadlineTimer::Clock::now() + budget_, [this, &build] { fireBudget(build); });
    if (!w) return std::unexpected(w.error());
    budgetWatch = std::move(*w);
  }
  const bool timed = txLimit_.count() > 0;
  const int64_t budgetMs = budget_.count();
  std::function<void(int)> probe;
  if (config_.clockProbe)
    probe = [&](int point) {
      if (config_.clockProbe(point)) fireClock(build);
    };
  // Enrolled: a stop from here on reaches this build. One that came before is seen here.
  if (loop.stop_possible() && (loop.stop_requested() || !running_)) return fail(ErrorKind::Stopped, "block building stopped");
  while (!heads.empty() && gp.gas() >= 21000) {
    {
      std::lock_guard l(clockMu_);
      if (build.stopped) return fail(ErrorKind::Stopped, "block building stopped");
      if (build.pastBudget) break;  // sealed with what it holds
    }
    Head h = heads.top();
    heads.pop();
    const Transaction& tx = pending[h.from][h.index];
    const Hash& txHash = h.hash;
    if (heldOn(txHash, parentHash)) {
      w.leftOut = true;
      continue;
    }
    // The transaction's own unit: a stop or the budget that came since the check above reaches it at once.
    auto unit = std::make_shared<CallGuard>();
    {
      std::lock_guard l(clockMu_);
      build.tx = unit;
      if (build.stopped || build.pastBudget) unit->abort();
    }
    const int64_t started = steadyNs();
    if (timed) {
      auto w = timer.at(DeadlineTimer::Clock::now() + txLimit_, [this, &build] { fireClock(build); });
      if (!w) return std::unexpected(w.error());
      txWatch = std::move(*w);
    }
    // The pool recovered the sender when it took the transaction in: no signature is recovered again here.
    // It runs in the transaction's unit: the machine stops on its abort, and what waits inside it (an outgoing
    // request of a precompiled contract) wakes on its stop token.
    core::clearPastChainAsked();
    auto r = [&] {
      UnitScope scope(unit);
      return core::applyTransaction(chain_.config(), hashes, etherbase, gp, *state, header, tx, used,
                                    uint32_t(txs.size()), &h.from, probe ? &probe : nullptr);
    }();
    if (probe) probe(4);
    txWatch.release();  // from here the transaction's limit is not called any more
    bool overTime = false, stopped = false, pastBudget = false;
    {
      std::lock_guard l(clockMu_);
      overTime = build.overTime;
      stopped = build.stopped;
      pastBudget = build.pastBudget;
      build.overTime = false;
      build.tx.reset();  // the next transaction has a guard of its own
    }
    const int64_t tookMs = (steadyNs() - started) / 1'000'000;
    if (stopped) return fail(ErrorKind::Stopped, "block building stopped");
    if (!r && r.error().is(ErrorKind::MachineFault)) {
      // The machine failed (out of memory, an endpoint out of reach): no verdict on the transaction. It is
      // left out, the state, the gas pool and the gas used as before it, and the build goes on; the sender's
      // later ones wait behind it. It counts as a strike that names the failure. Only a state the failure
      // left half changed gives the build up.
      const bool lost = state->error().has_value();
      // A call for a block past the parent, noted by the chain's reader on this thread (no answer from outside
      // can claim it): the chain's growth clears it when that block is the one being built, or while the node
      // catches up with its peers. Left out alone, without a strike.
      const auto past = core::pastChainAsked();
      const bool grows = !lost && past && past->second == parent.number() &&
                         (past->first == header.number || behindPeers());
      if (!view && grows) {
        logAt("info", "Transaction left out of the block: it names a block the chain has not reached yet",
              {{"hash", txHash.hex()}, {"sender", h.from.hex()}, {"error", r.error().message}});
      } else if (!view) {
        logWarn(lost ? "Block building abandoned: the machine failed while running a transaction"
                     : "Transaction left out of the block: the machine failed while running it",
                {{"hash", txHash.hex()}, {"sender", h.from.hex()}, {"error", r.error().message}});
        strike(txHash, h.from, parentHash, tookMs, r.error().message);
      }
      if (lost) return std::unexpected(r.error());
      w.leftOut = true;
      if (pastBudget) break;
      continue;
    }
    if (!r && r.error().is(ErrorKind::Stopped)) {
      // Its execution was stopped by the clock or by the node's stop (which ends the outgoing requests of its
      // precompiled contracts): left out, the state as before it. The account's later ones wait behind it, so
      // they stay out of this block too. It counts against the transaction when its own limit passed, or when
      // it took half the build's budget.
      if (!view && (overTime || (pastBudget && tookMs * 2 >= budgetMs))) strike(txHash, h.from, parentHash, tookMs);
      w.leftOut = true;
      if (pastBudget) break;
      continue;
    }
    if (!r) {
      // Too much gas for what is left, or a nonce ahead of the state: the account's later ones wait.
      if (r.error().is(ErrorKind::GasLimitReached) || r.error().is(ErrorKind::NonceTooHigh)) continue;
    } else {
      // It ran within its limit: what it ran over before was the machine, not the transaction. A rebuild on
      // this head while the block holding it is sealed starts its count again rather than drop it.
      if (!view) forgive(txHash);
      txs.push_back(tx);
      w.receipts.push_back(std::move(*r));
    }
    if (h.index + 1 < pending[h.from].size()) heads.push(headOf(h.from, h.index + 1));
    if (pastBudget) break;
  }
  header.gasUsed = used;
  auto block = engine_.finalizeAndAssemble(chain_, header, *state, txs, {}, w.receipts);
  if (!block) return std::unexpected(block.error());
  for (auto& r : w.receipts)
    for (auto& l : r.logs) w.logs.push_back(l);
  w.block = std::move(*block);
  w.state = std::move(state);
  w.feeRecipient = etherbase;
  return w;
}

void Miner::workLoop(std::stop_token st) {
  LastBuild last;
  auto until = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    uint64_t changes = 0;
    {
      std::unique_lock l(mu_);
      cv_.wait_until(l, st, until, [&] { return wake_; });
      wake_ = false;
      if (running_ && std::exchange(buildAgain_, false)) last.valid = false;
      if (running_ && std::exchange(buildFailed_, false)) last.failed = true;
      changes = changes_;
    }
    if (st.stop_requested()) break;
    const auto now = std::chrono::steady_clock::now();
    until = now + kIdleCheck;
    if (!running_) continue;
    const Hash head = chain_.currentHeader().hash();
    const auto due = buildDue(last, changes, head, now);
    if (due > now) {
      if (due == std::chrono::steady_clock::time_point::max()) {
        if (config_.onNoChange) config_.onNoChange();
      } else {
        until = std::min(until, due);
      }
      continue;
    }
    ++sealBuilds_;
    // A build again for the same left-out transactions (nothing changed since): its back-off doubles.
    const int leftOutAgain = last.valid && last.leftOut && last.parent == head && last.changes == changes
                                 ? std::min(last.leftOutAgain + 1, kMaxLeftOutDoublings)
                                 : 0;
    auto w = assemble(false, st);
    const auto end = std::chrono::steady_clock::now();
    until = end;  // what came during the build is looked at once it ends
    last = LastBuild{.valid = true, .parent = head, .changes = changes, .end = end, .took = end - now};
    last.leftOutAgain = leftOutAgain;
    if (!w) {
      // A build that had to stop (a new head) is followed by the next at once; a failure after a while.
      if (w.error().is(ErrorKind::Stopped)) last.valid = false;
      else last.failed = true;
      continue;
    }
    last.parent = w->block.header.parentHash;  // a head newer than the one looked at, if one came meanwhile
    last.leftOut = w->leftOut;
    const auto& clique = chain_.config().clique;
    {
      std::lock_guard l(mu_);
      pending_ = w->block;
    }
    if (clique && clique->period == 0 && w->block.transactions.empty()) continue;
    std::stop_token sealToken;
    {
      std::lock_guard l(mu_);
      // A block built on a head that moved on while it was built is not sealed: its signer would sign a second
      // block at a height it signed already, and the chain would go back and forth between the two (the
      // transactions of the one left aside return to the pool). The new head woke this loop to build on it.
      // Checked under the lock that the head's handler takes, so a head that moves after it still stops the seal.
      if (chain_.currentHeader().hash() != w->block.header.parentHash) continue;
      sealStop_.request_stop();
      sealStop_ = std::stop_source();
      sealToken = sealStop_.get_token();
      tasks_.clear();
      tasks_.emplace(engine_.sealHash(w->block.header), *w);
    }
    if (auto r = engine_.seal(chain_, w->block, results_, sealToken); !r) {
      std::lock_guard l(mu_);
      tasks_.clear();
      last.failed = true;  // tried again after kRetryAfter: so is a seal whose account could not sign
      continue;
    }
    last.sealing = true;
    last.sealAt = std::chrono::system_clock::time_point(std::chrono::seconds(w->block.header.time));
  }
}

void Miner::sealerCannotSign(const Address& account, const Error& why) {
  if (!cannotSign_.begin()) return;  // logged once a period
  logWarn("Sealing paused: the signing account cannot sign",
          {{"account", account.hex()},
           {"reason", why.message},
           {"resume", "unlock it with personal_unlockAccount; sealing resumes by itself"}});
}

void Miner::sealerSigned(const Address& account) {
  if (!cannotSign_.end()) return;
  logAt("info", "Sealing resumed: the signing account signs again", {{"account", account.hex()}});
}

void Miner::resultLoop(std::stop_token st) {
  while (auto block = results_->recv(st)) {
    std::optional<Work> w;
    std::vector<Hash> held;
    for (const auto& t : block->transactions) held.push_back(t.hash());
    {
      std::lock_guard l(mu_);
      auto it = tasks_.find(engine_.sealHash(block->header));
      if (it == tasks_.end()) continue;  // stale: the head moved on
      if (chain_.currentHeader().hash() != block->header.parentHash) {  // it did, and its handler has not run yet
        tasks_.erase(it);
        continue;
      }
      w = std::move(it->second);
      tasks_.erase(it);
      writing_ = std::move(held);
    }
    // A block whose import would credit another account than the build did (the engine signed it with an
    // account authorised after the build) would be refused by every other node: it is not written.
    if (auto author = chain_.blockAuthor(block->header); !author || *author != w->feeRecipient) {
      logWarn("Sealed block not written: its fees went to another account than its import credits",
              {{"number", std::to_string(block->number())}, {"credited", w->feeRecipient.hex()},
               {"author", author ? author->hex() : author.error().message}});
      {
        std::lock_guard l(mu_);
        writing_.clear();
        buildAgain_ = true;
      }
      trigger();
      continue;
    }
    // The seal changed the hash: the receipts and logs point at the sealed block.
    const Hash hash = block->hash();
    for (auto& r : w->receipts) {
      r.blockHash = hash;
      for (auto& l : r.logs) l.blockHash = hash;
    }
    for (auto& l : w->logs) l.blockHash = hash;
    const auto written = chain_.writeBlockWithState(*block, w->receipts, w->logs, *w->state, true);
    {
      std::lock_guard l(mu_);
      writing_.clear();
      // Not written (the store failed): nothing is sealed any more, and the same head is built on again after a
      // while.
      if (!written) buildFailed_ = true;
    }
    if (!written) trigger();
  }
}

}  // namespace eth::miner

namespace eth::miner {

void Miner::viewChanged() {
  {
    std::lock_guard l(viewMu_);
    ++viewChanges_;
  }
  viewCv_.notify_all();
}

std::shared_ptr<const PendingView> Miner::pendingView() const {
  if (!running_) return nullptr;
  const Header head = chain_.currentHeader();
  const Hash headHash = head.hash();
  {
    std::lock_guard l(viewMu_);
    // A view on an older head would put "pending" behind "latest": until one is built on this head, the head's
    // state with an empty block stands.
    if (view_ && view_->block.header.parentHash == headHash) return view_;
    if (empty_ && empty_->block.header.parentHash == headHash && empty_->block.header.time + kViewStaleSecs > now())
      return empty_;
  }
  auto v = emptyView(head, headHash);
  if (!v) return nullptr;
  std::lock_guard l(viewMu_);
  if (running_) empty_ = v;
  return v;
}

std::shared_ptr<const PendingView> Miner::emptyView(const Header& head, const Hash& headHash) const {
  auto v = std::make_shared<PendingView>();
  Header& h = v->block.header;
  {
    std::lock_guard l(mu_);
    h.coinbase = config_.etherbase;
    h.extra = config_.extra;
  }
  h.parentHash = headHash;
  h.number = head.number + 1;
  h.gasLimit = core::calcGasLimit(head.gasLimit, config_.gasFloor, config_.gasCeil);
  h.time = std::max(now(), head.time + 1);
  (void)engine_.prepare(chain_, h);  // without it (say an unauthorised signer) the header lacks the engine's fields
  h.time = std::max(h.time, head.time + 1);
  h.root = head.root;
  auto st = chain_.stateAt(head.root);
  if (!st) return nullptr;
  v->state = std::make_shared<const state::StateDB>(std::move(*st));
  return v;
}

void Miner::viewLoop(std::stop_token st) {
  uint64_t seen = 0;
  while (!st.stop_requested()) {
    bool changed = false;
    {
      std::unique_lock l(viewMu_);
      changed = viewCv_.wait_for(l, st, kViewCheck, [&] { return viewChanges_ != seen; });
      if (changed) {
        // Settles a burst: waits until no change came for a moment.
        const auto until = std::chrono::steady_clock::now() + kViewSettleMax;
        for (uint64_t last = viewChanges_; !st.stop_requested() && std::chrono::steady_clock::now() < until;
             last = viewChanges_)
          if (!viewCv_.wait_for(l, st, kViewSettle, [&] { return viewChanges_ != last; })) break;
        seen = viewChanges_;
      }
    }
    if (st.stop_requested()) break;
    if (!running_) continue;
    const Hash head = chain_.currentHeader().hash();
    if (!changed) {
      std::lock_guard l(viewMu_);
      if (view_ && view_->block.header.parentHash == head && view_->block.header.time + kViewStaleSecs > now()) continue;
    }
    ++viewBuilds_;
    auto w = assemble(true, st);
    if (!w) continue;  // stopped, or a failure: the last view stands until the next change
    auto v = std::make_shared<PendingView>();
    v->block = std::move(w->block);
    v->receipts = std::move(w->receipts);
    v->state = std::move(w->state);
    v->built = true;
    std::lock_guard l(viewMu_);
    if (running_ && !st.stop_requested()) view_ = std::move(v);
  }
}

}  // namespace eth::miner
