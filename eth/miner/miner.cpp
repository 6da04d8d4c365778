#include "eth/miner/miner.hpp"

#include <chrono>
#include <cstdio>
#include <queue>

#include "eth/core/block_validator.hpp"
#include "eth/core/state_processor.hpp"

namespace eth::miner {

namespace {

// How often the clock looks at the transactions running: one may run this much past its limit.
constexpr auto kClockTick = std::chrono::milliseconds(10);

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Holds a build in the clock's list for the life of one assembly; fails once the miner is being destroyed.
class Miner::Enrol {
 public:
  Enrol(Miner& m, Build& b) : m_(m), b_(b) {
    {
      std::lock_guard l(m_.clockMu_);
      it_ = m_.builds_.insert(m_.builds_.end(), &b_);
    }
    m_.clockCv_.notify_all();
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
    while (headCh->recv(st)) {
      {
        std::lock_guard l(mu_);
        sealStop_.request_stop();  // a new head makes the block being sealed stale
        tasks_.clear();
      }
      trigger();
    }
  });
  auto txCh = std::make_shared<event::Chan<core::NewTxsEvent>>(64);
  txSub_ = pool_.subscribeNewTxsEvent(txCh);
  txLoop_ = std::jthread([this, txCh](std::stop_token st) {
    while (txCh->recv(st)) trigger();
  });
  if (config_.txTimeLimit.count() > 0) clock_ = std::jthread([this](std::stop_token st) { clockLoop(st); });
  workLoop_ = std::jthread([this](std::stop_token st) { workLoop(st); });
  resultLoop_ = std::jthread([this](std::stop_token st) { resultLoop(st); });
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
  stopBuilds();
  for (auto* t : {&headLoop_, &txLoop_, &workLoop_, &resultLoop_, &clock_}) {
    t->request_stop();
    if (t->joinable()) t->join();
  }
}

void Miner::start() {
  running_ = true;
  trigger();
}

void Miner::stop() {
  running_ = false;
  {
    std::lock_guard l(mu_);
    sealStop_.request_stop();
    tasks_.clear();
  }
  stopBuilds();
}

void Miner::stopBuilds() {
  std::lock_guard l(clockMu_);
  for (auto* b : builds_) {
    b->stopped = true;
    b->abort.store(true, std::memory_order_relaxed);
  }
}

void Miner::clockLoop(std::stop_token st) {
  const int64_t limitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.txTimeLimit).count();
  std::unique_lock l(clockMu_);
  while (!st.stop_requested()) {
    if (builds_.empty()) {
      clockCv_.wait(l, st, [&] { return !builds_.empty(); });
      continue;
    }
    const int64_t now = steadyNs();
    for (auto* b : builds_) {
      const int64_t start = b->txStart.load(std::memory_order_relaxed);
      if (start != 0 && now - start >= limitNs && !b->overTime) {
        b->overTime = true;
        b->abort.store(true, std::memory_order_relaxed);
      }
    }
    clockCv_.wait_for(l, st, kClockTick, [] { return false; });
  }
}

void Miner::logWarn(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) const {
  if (config_.log) return config_.log("warn", msg, fields);
  std::string line(msg);
  for (const auto& [k, v] : fields) line += " " + k + "=" + v;
  std::fprintf(stderr, "miner: %s\n", line.c_str());
}

void Miner::setEtherbase(const Address& a) {
  std::lock_guard l(mu_);
  config_.etherbase = a;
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

uint64_t Miner::now() const {
  if (config_.now) return config_.now();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<Work> Miner::assemble(bool view) {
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
  auto st = chain_.stateAt(parent.header.root);
  if (!st) return std::unexpected(st.error());
  auto state = std::make_shared<state::StateDB>(std::move(*st));

  // Highest price first across accounts, nonce order within one.
  auto pending = pool_.pending();
  struct Head {
    Address from;
    size_t index;
    uint256 price;
    bool operator<(const Head& o) const { return price < o.price || (price == o.price && o.from < from); }
  };
  std::priority_queue<Head> heads;
  for (const auto& [from, txs] : pending)
    if (!txs.empty()) heads.push({from, 0, txs[0].gasPrice});

  Work w;
  std::vector<Transaction> txs;
  core::GasPool gp(header.gasLimit);
  uint64_t used = 0;
  const auto getHash = chain_.getHashFn(header);
  Build build;
  Enrol enrol(*this, build);
  const bool timed = config_.txTimeLimit.count() > 0;
  while (!heads.empty() && gp.gas() >= 21000) {
    if (build.abort.load(std::memory_order_relaxed)) return fail(ErrorKind::Stopped, "block building stopped");
    Head h = heads.top();
    heads.pop();
    const Transaction& tx = pending[h.from][h.index];
    if (timed) build.txStart.store(steadyNs(), std::memory_order_relaxed);
    auto r = core::applyTransaction(chain_.config(), getHash, etherbase, gp, *state, header, tx, used,
                                    uint32_t(txs.size()), nullptr, &build.abort);
    bool overTime = false, stopped = false;
    if (timed || !r) {
      std::lock_guard l(clockMu_);
      build.txStart.store(0, std::memory_order_relaxed);
      overTime = build.overTime;
      stopped = build.stopped;
      build.overTime = false;
      if (!stopped) build.abort.store(false, std::memory_order_relaxed);
    }
    if (stopped) return fail(ErrorKind::Stopped, "block building stopped");
    if (overTime) {
      // Left out; the sender's later transactions wait behind it, so they stay out of this block too. The
      // block being sealed drops it from the pool; a pending view only leaves it out.
      if (!view && pool_.drop(tx.hash()))
        logWarn("Transaction dropped: it ran past the time limit of a block being built",
                {{"hash", tx.hash().hex()}, {"sender", h.from.hex()}});
      continue;
    }
    if (!r) {
      // Too much gas for what is left, or a nonce ahead of the state: the account's later ones wait.
      if (r.error().is(ErrorKind::GasLimitReached) || r.error().is(ErrorKind::NonceTooHigh)) continue;
    } else {
      txs.push_back(tx);
      w.receipts.push_back(std::move(*r));
    }
    if (h.index + 1 < pending[h.from].size()) heads.push({h.from, h.index + 1, pending[h.from][h.index + 1].gasPrice});
  }
  header.gasUsed = used;
  auto block = engine_.finalizeAndAssemble(chain_, header, *state, txs, {}, w.receipts);
  if (!block) return std::unexpected(block.error());
  for (auto& r : w.receipts)
    for (auto& l : r.logs) w.logs.push_back(l);
  w.block = std::move(*block);
  w.state = std::move(state);
  return w;
}

void Miner::workLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock l(mu_);
      cv_.wait_for(l, st, std::chrono::seconds(3), [&] { return wake_; });
      wake_ = false;
    }
    if (st.stop_requested()) break;
    if (!running_) continue;
    auto w = buildWork();
    if (!w) continue;
    const auto& clique = chain_.config().clique;
    {
      std::lock_guard l(mu_);
      pending_ = w->block;
    }
    if (clique && clique->period == 0 && w->block.transactions.empty()) continue;
    std::stop_token sealToken;
    {
      std::lock_guard l(mu_);
      sealStop_.request_stop();
      sealStop_ = std::stop_source();
      sealToken = sealStop_.get_token();
      tasks_.clear();
      tasks_.emplace(engine_.sealHash(w->block.header), *w);
    }
    if (auto r = engine_.seal(chain_, w->block, results_, sealToken); !r) {
      std::lock_guard l(mu_);
      tasks_.clear();
    }
  }
}

void Miner::resultLoop(std::stop_token st) {
  while (auto block = results_->recv(st)) {
    std::optional<Work> w;
    {
      std::lock_guard l(mu_);
      auto it = tasks_.find(engine_.sealHash(block->header));
      if (it == tasks_.end()) continue;  // stale: the head moved on
      w = std::move(it->second);
      tasks_.erase(it);
    }
    // The seal changed the hash: the receipts and logs point at the sealed block.
    const Hash hash = block->hash();
    for (auto& r : w->receipts) {
      r.blockHash = hash;
      for (auto& l : r.logs) l.blockHash = hash;
    }
    for (auto& l : w->logs) l.blockHash = hash;
    (void)chain_.writeBlockWithState(*block, w->receipts, w->logs, *w->state, true);
  }
}

}  // namespace eth::miner
