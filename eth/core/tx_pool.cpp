#include "eth/core/tx_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "eth/core/state_processor.hpp"
#include "eth/core/state_transition.hpp"

namespace eth::core {
namespace {

// gas * price + value, or nullopt when it does not fit 256 bits.
std::optional<uint256> cost(const Transaction& tx) {
  if (!tx.gasPrice.isZero() && uint256::max() / tx.gasPrice < uint256(tx.gas)) return std::nullopt;
  const uint256 gasCost = uint256(tx.gas) * tx.gasPrice;
  const uint256 total = gasCost + tx.value;
  if (total < gasCost) return std::nullopt;
  return total;
}

}  // namespace

TxPool::TxPool(TxPoolConfig config, BlockChain& chain) : config_(std::move(config)), chain_(chain) {
  head_ = chain_.currentHeader();
  if (auto st = chain_.stateAt(head_.root)) state_.emplace(std::move(*st));
  if (!config_.journal.empty()) loadJournal();
  if (config_.followChain) {
    auto ch = std::make_shared<event::Chan<ChainHeadEvent>>(64);
    headSub_ = chain_.subscribeChainHeadEvent(ch);
    loop_ = std::jthread([this, ch](std::stop_token st) {
      while (auto ev = ch->recv(st)) {
        Header old;
        {
          std::lock_guard l(mu_);
          old = head_;
        }
        reset(old, ev->block.header);
      }
    });
  }
}

TxPool::~TxPool() { stop(); }

void TxPool::stop() {
  if (headSub_) headSub_->unsubscribe();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

uint64_t TxPool::stateNonce(const Address& a) const { return state_ ? state_->getNonce(a) : 0; }

bool TxPool::replaceOk(const Entry& old, const Transaction& tx) const {
  const uint256& p = old.tx.gasPrice;
  const uint256 threshold = p * uint256(100 + config_.priceBump) / uint256(100);
  return tx.gasPrice > p && tx.gasPrice >= threshold;
}

TxPool::Sender TxPool::recover(const Transaction& tx, uint64_t number) const {
  return Sender{txSender(chain_.config(), number, tx), chain_.config().isEIP155(number)};
}

Result<TxPool::Entry> TxPool::validate(const Transaction& tx, bool local, const Sender* known) {
  const size_t size = tx.encode().size();
  if (size > kTxMaxSize) return fail(kErrOversizedData);
  if (tx.gas > head_.gasLimit) return fail(kErrTxGasLimit);
  // A sender recovered under the rule that holds for the next block is taken as it is.
  const bool reuse = known && known->eip155 == chain_.config().isEIP155(head_.number + 1);
  const Result<Address> from = reuse ? known->from : txSender(chain_.config(), head_.number + 1, tx);
  if (!from) return fail(kErrInvalidSender);
  if (!local && tx.gasPrice < config_.priceLimit) return fail(kErrUnderpriced);
  if (!state_) return fail("no state for the chain head");
  if (state_->getNonce(*from) > tx.nonce) return fail(kErrNonceTooLow);
  auto c = cost(tx);
  if (!c || state_->getBalance(*from) < *c) return fail(kErrInsufficientFunds);
  auto igas = intrinsicGas(tx.data, tx.isContractCreation(), chain_.config().rules(head_.number + 1));
  if (!igas) return std::unexpected(igas.error());
  if (tx.gas < *igas) return fail(kErrIntrinsicGas);
  return Entry{tx, *from, tx.hash(), local, false, size};
}

void TxPool::removeLocked(List& list, List::iterator it) {
  all_.erase(it->second.hash);
  list.erase(it);
}

std::optional<TxPool::Sender> TxPool::exemptionSender(const Transaction& tx, bool local) const {
  if (!local || !config_.exempt) return std::nullopt;
  return recover(tx, chain_.currentHeader().number + 1);
}

bool TxPool::isExempt(const std::optional<Sender>& s) const { return s && s->from && config_.exempt(*s->from); }

Result<void> TxPool::addLocked(const Transaction& tx, bool local, std::vector<Transaction>& promoted, bool exempt,
                               const Sender* known) {
  const Hash hash = tx.hash();
  if (all_.contains(hash)) return fail(kErrAlreadyKnown);
  if (auto it = refused_.find(hash); it != refused_.end()) {
    if (std::chrono::steady_clock::now() < it->second.until) return fail(it->second.reason);
    refused_.erase(it);
  }
  auto e = validate(tx, local, known);
  if (!e) return std::unexpected(e.error());
  e->exempt = exempt;
  const Address from = e->from;

  // A full pool takes a transaction only in place of a cheaper one (of a sender that is not exempt).
  bool evicted = false;
  if (all_.size() >= config_.globalSlots + config_.globalQueue && !exempt) {
    List* cheapestList = nullptr;
    List::iterator cheapest;
    for (auto* lists : {&queue_, &pending_})
      for (auto& [_, list] : *lists)
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (it->second.exempt) continue;
          if (!cheapestList || it->second.tx.gasPrice < cheapest->second.tx.gasPrice) {
            cheapestList = &list;
            cheapest = it;
          }
        }
    if (!cheapestList || tx.gasPrice <= cheapest->second.tx.gasPrice) return fail(kErrUnderpriced);
    // Dropping a pending transaction leaves a gap: its successors go back to the queue on the next demotion.
    removeLocked(*cheapestList, cheapest);
    evicted = true;
  }

  if (local) locals_.insert(from);
  if (exempt) exempt_.insert(from);
  auto& pend = pending_[from];
  if (auto it = pend.find(tx.nonce); it != pend.end()) {
    if (!replaceOk(it->second, tx)) return fail(kErrReplaceUnderpriced);
    all_.erase(it->second.hash);
    it->second = std::move(*e);
    all_[hash] = from;
    promoted.push_back(tx);
    return {};
  }
  if (pend.empty()) pending_.erase(from);
  auto& q = queue_[from];
  if (auto it = q.find(tx.nonce); it != q.end()) {
    if (!replaceOk(it->second, tx)) return fail(kErrReplaceUnderpriced);
    all_.erase(it->second.hash);
    it->second = std::move(*e);
  } else {
    q.emplace(tx.nonce, std::move(*e));
  }
  all_[hash] = from;
  arriving_ = &hash;
  promoteLocked({from}, promoted);
  arriving_ = nullptr;
  if (evicted) demoteLocked();
  // The limits may have taken it out at once (the highest nonce of an account over its share): its sender is
  // told, and nothing is journaled for it.
  if (!all_.contains(hash)) return fail(kErrTxPoolOverflow);
  return {};
}

void TxPool::promoteLocked(const std::vector<Address>& accounts, std::vector<Transaction>& promoted) {
  for (const auto& addr : accounts) {
    auto qit = queue_.find(addr);
    if (qit == queue_.end()) continue;
    List& q = qit->second;
    const uint64_t base = stateNonce(addr);
    const uint256 balance = state_ ? state_->getBalance(addr) : uint256();
    for (auto it = q.begin(); it != q.end();) {
      auto c = cost(it->second.tx);
      if (it->first < base || !c || *c > balance || it->second.tx.gas > head_.gasLimit)
        it = (all_.erase(it->second.hash), q.erase(it));
      else
        ++it;
    }
    auto& pend = pending_[addr];
    uint64_t next = base + pend.size();
    for (auto it = q.find(next); it != q.end() && it->first == next; it = q.find(++next)) {
      promoted.push_back(it->second.tx);
      pend.emplace(next, std::move(it->second));
      q.erase(it);
    }
    if (pend.empty()) pending_.erase(addr);
    while (q.size() > config_.accountQueue) removeLocked(q, std::prev(q.end()));
    if (q.empty()) queue_.erase(qit);
  }
  enforceLimitsLocked();
}

void TxPool::enforceLimitsLocked() {
  auto total = [](const std::map<Address, List>& m) {
    size_t n = 0;
    for (const auto& [_, l] : m) n += l.size();
    return n;
  };
  // Over the global pending limit, the accounts holding the most above their share give up their
  // highest nonces first.
  for (size_t n = total(pending_); n > config_.globalSlots; --n) {
    List* victim = nullptr;
    for (auto& [addr, l] : pending_)
      if (!exempt_.contains(addr) && l.size() > config_.accountSlots && (!victim || l.size() > victim->size())) victim = &l;
    if (!victim) break;
    removeLocked(*victim, std::prev(victim->end()));
  }
  // Transactions that cannot run yet are bounded in count and in bytes, for every sender. Over a bound, the
  // cheapest of each account's highest nonce is given up first: senders paying nothing (local ones pass the price
  // floor) never push out those who pay. Among equally cheap ones, the account queueing the most gives up its
  // highest nonce; on a tie there too, the transaction being added is the one refused.
  auto bytesOf = [](const List& l) {
    size_t n = 0;
    for (const auto& [_, e] : l) n += e.size;
    return n;
  };
  auto victimBy = [&](auto weight) -> List* {
    List* victim = nullptr;
    const Entry* worst = nullptr;
    size_t most = 0;
    for (auto& [addr, l] : queue_) {
      if (l.empty()) continue;
      const Entry& top = std::prev(l.end())->second;
      const size_t w = weight(l);
      bool takes = !victim || top.tx.gasPrice < worst->tx.gasPrice;
      if (!takes && top.tx.gasPrice == worst->tx.gasPrice)
        takes = w > most || (w == most && arriving_ && top.hash == *arriving_);
      if (takes) {
        victim = &l;
        worst = &top;
        most = w;
      }
    }
    return victim;
  };
  for (size_t n = total(queue_); n > config_.globalQueue; --n) {
    List* victim = victimBy([](const List& l) { return l.size(); });
    if (!victim) break;
    removeLocked(*victim, std::prev(victim->end()));
  }
  size_t queuedBytes = 0;
  for (const auto& [_, l] : queue_) queuedBytes += bytesOf(l);
  while (queuedBytes > config_.globalQueueBytes) {
    List* victim = victimBy(bytesOf);
    if (!victim) break;
    queuedBytes -= std::prev(victim->end())->second.size;
    removeLocked(*victim, std::prev(victim->end()));
  }
  std::erase_if(pending_, [](const auto& kv) { return kv.second.empty(); });
  std::erase_if(queue_, [](const auto& kv) { return kv.second.empty(); });
}

// Pending transactions that are no longer executable: included ones leave; after one the account can no
// longer pay for, or after a gap, the rest go back to the queue.
void TxPool::demoteLocked() {
  for (auto& [addr, list] : pending_) {
    const uint64_t base = stateNonce(addr);
    const uint256 balance = state_ ? state_->getBalance(addr) : uint256();
    while (!list.empty() && list.begin()->first < base) removeLocked(list, list.begin());
    auto bad = list.end();
    uint64_t expect = base;
    for (auto it = list.begin(); it != list.end(); ++it, ++expect) {
      auto c = cost(it->second.tx);
      if (it->first != expect || !c || *c > balance || it->second.tx.gas > head_.gasLimit) {
        bad = it;
        break;
      }
    }
    if (bad == list.end()) continue;
    const bool unpayable = bad->first == expect;  // else a gap: the transaction itself stays
    auto& q = queue_[addr];
    for (auto it = bad; it != list.end();) {
      if (unpayable && it == bad) {
        all_.erase(it->second.hash);
      } else {
        q.emplace(it->first, std::move(it->second));
      }
      it = list.erase(it);
    }
    if (q.empty()) queue_.erase(addr);
  }
  std::erase_if(pending_, [](const auto& kv) { return kv.second.empty(); });
}

// Local transactions of the journal come back (those included meanwhile fail as too low in nonce and are
// dropped); the journal is then rewritten with what the pool holds.
void TxPool::loadJournal() {
  journal_.emplace(config_.journal);
  auto txs = journal_->load();
  if (!txs) std::fprintf(stderr, "txpool: journal not read: %s\n", txs.error().message.c_str());
  std::vector<Transaction> promoted;
  if (txs) {
    // Held to the limits as when they came: past what the pool can hold, the rest of the journal is not read
    // into it (and leaves the journal with the rewrite below).
    const size_t cap = config_.globalSlots + config_.globalQueue;
    size_t refusedFull = 0;
    for (const auto& tx : *txs) {
      const auto sender = exemptionSender(tx, true);
      const bool exempt = isExempt(sender);
      std::lock_guard l(mu_);
      if (all_.size() >= cap && !exempt && ++refusedFull > cap) break;
      (void)addLocked(tx, true, promoted, exempt, sender ? &*sender : nullptr);
    }
  }
  rotateJournal();
}

std::vector<Transaction> TxPool::localsLocked() const {
  std::vector<Transaction> out;
  for (const auto& a : locals_)
    for (const auto* lists : {&pending_, &queue_})
      if (auto it = lists->find(a); it != lists->end())
        for (const auto& [_, e] : it->second) out.push_back(e.tx);
  return out;
}

void TxPool::rotateJournal() {
  std::lock_guard jl(journalMu_);
  rotateJournalLocked();
}

void TxPool::rotateJournalLocked() {
  std::vector<Transaction> txs;
  {
    std::lock_guard l(mu_);
    txs = localsLocked();
  }
  if (auto ok = journal_->rotate(txs); !ok)
    std::fprintf(stderr, "txpool: journal not rewritten: %s\n", ok.error().message.c_str());
}

Result<void> TxPool::add(const Transaction& tx, bool local) {
  std::vector<Transaction> promoted;
  Result<void> r;
  // Whether the sender is exempt is asked outside the pool's lock (the keystore may read its folder); the
  // sender recovered for it is the one the pool takes.
  const auto sender = exemptionSender(tx, local);
  const bool exempt = isExempt(sender);
  // A local transaction is journaled under the journal's lock taken before it enters the pool: a drop or a
  // rewrite in between would otherwise miss it, or leave it journaled once removed.
  std::unique_lock<std::mutex> jl;
  if (local && journal_) jl = std::unique_lock(journalMu_);
  {
    std::lock_guard l(mu_);
    r = addLocked(tx, local, promoted, exempt, sender ? &*sender : nullptr);
  }
  if (r && local && journal_) {
    // The transaction is in the pool either way (and may well be mined): a journal that cannot be written
    // is reported, not the transaction refused.
    if (auto ok = journal_->insert(tx); !ok)
      std::fprintf(stderr, "txpool: transaction %s not journaled: %s\n", tx.hash().hex().c_str(),
                   ok.error().message.c_str());
  }
  if (jl.owns_lock()) jl.unlock();
  if (!promoted.empty()) txFeed_.send(NewTxsEvent{std::move(promoted)});
  return r;
}

std::vector<Result<void>> TxPool::addRemotes(const std::vector<Transaction>& txs) {
  std::vector<Result<void>> out;
  std::vector<Transaction> promoted;
  {
    std::lock_guard l(mu_);
    for (const auto& tx : txs) out.push_back(addLocked(tx, false, promoted));
  }
  if (!promoted.empty()) txFeed_.send(NewTxsEvent{std::move(promoted)});
  return out;
}

std::map<Address, std::vector<Transaction>> TxPool::pending() const {
  std::lock_guard l(mu_);
  std::map<Address, std::vector<Transaction>> out;
  for (const auto& [addr, list] : pending_)
    for (const auto& [_, e] : list) out[addr].push_back(e.tx);
  return out;
}

std::map<Address, std::vector<Transaction>> TxPool::queued() const {
  std::lock_guard l(mu_);
  std::map<Address, std::vector<Transaction>> out;
  for (const auto& [addr, list] : queue_)
    for (const auto& [_, e] : list) out[addr].push_back(e.tx);
  return out;
}

std::optional<PooledTx> TxPool::find(const Hash& hash) const {
  std::lock_guard l(mu_);
  auto it = all_.find(hash);
  if (it == all_.end()) return std::nullopt;
  for (const auto* lists : {&pending_, &queue_})
    if (auto li = lists->find(it->second); li != lists->end())
      for (const auto& [_, e] : li->second)
        if (e.hash == hash) return PooledTx{e.tx, e.from};
  return std::nullopt;
}

uint64_t TxPool::nonce(const Address& a) const {
  std::lock_guard l(mu_);
  uint64_t n = stateNonce(a);
  if (auto it = pending_.find(a); it != pending_.end() && !it->second.empty()) n = std::max(n, it->second.rbegin()->first + 1);
  return n;
}

std::pair<size_t, size_t> TxPool::stats() const {
  std::lock_guard l(mu_);
  size_t p = 0, q = 0;
  for (const auto& [_, l2] : pending_) p += l2.size();
  for (const auto& [_, l2] : queue_) q += l2.size();
  return {p, q};
}

std::vector<Transaction> TxPool::reinjectable(const Header& oldHead, const Header& newHead) const {
  constexpr uint64_t kMaxDepth = 64;
  std::vector<Transaction> discarded;
  std::unordered_set<Hash> included;
  auto oldB = chain_.getBlock(oldHead.hash(), oldHead.number);
  auto newB = chain_.getBlock(newHead.hash(), newHead.number);
  if (!oldB || !newB) return {};
  auto step = [&](std::optional<Block>& b) { b = chain_.getBlock(b->header.parentHash, b->number() - 1); };
  uint64_t depth = 0;
  while (oldB && newB && oldB->number() > newB->number() && depth++ < kMaxDepth) {
    discarded.insert(discarded.end(), oldB->transactions.begin(), oldB->transactions.end());
    step(oldB);
  }
  while (oldB && newB && newB->number() > oldB->number() && depth++ < kMaxDepth) {
    for (const auto& tx : newB->transactions) included.insert(tx.hash());
    step(newB);
  }
  while (oldB && newB && oldB->hash() != newB->hash() && oldB->number() > 0 && depth++ < kMaxDepth) {
    discarded.insert(discarded.end(), oldB->transactions.begin(), oldB->transactions.end());
    for (const auto& tx : newB->transactions) included.insert(tx.hash());
    step(oldB);
    step(newB);
  }
  if (!oldB || !newB || oldB->hash() != newB->hash()) return {};  // too deep or broken: nothing comes back
  std::vector<Transaction> out;
  for (auto& tx : discarded)
    if (!included.contains(tx.hash())) out.push_back(std::move(tx));
  return out;
}

std::vector<TxPool::Removed> TxPool::drop(const Hash& hash, std::string refuseReason, bool withLater) {
  std::vector<Removed> out;
  // The journal's lock first (the pool's order): no local transaction is added to the pool between the removal
  // and the rewrite that would then miss it, nor journaled after the rewrite once removed.
  std::unique_lock<std::mutex> jl;
  if (journal_) jl = std::unique_lock(journalMu_);
  {
    std::lock_guard l(mu_);
    auto at = all_.find(hash);
    if (at == all_.end()) return out;
    const Address from = at->second;
    std::optional<uint64_t> nonce;
    for (auto* lists : {&pending_, &queue_}) {
      auto it = lists->find(from);
      if (it == lists->end()) continue;
      auto e = std::find_if(it->second.begin(), it->second.end(), [&](const auto& kv) { return kv.second.hash == hash; });
      if (e == it->second.end()) continue;
      nonce = e->first;
      out.push_back(Removed{hash, from, e->first});
      removeLocked(it->second, e);
      if (it->second.empty()) lists->erase(it);
      break;
    }
    // The sender's later ones could run only after it: they leave too (without being refused).
    const size_t later = out.size();
    for (auto* lists : {&pending_, &queue_}) {
      auto it = lists->find(from);
      if (!withLater || !nonce || it == lists->end()) continue;
      for (auto e = it->second.upper_bound(*nonce); e != it->second.end();) {
        out.push_back(Removed{e->second.hash, from, e->first});
        removeLocked(it->second, e++);
      }
      if (it->second.empty()) lists->erase(it);
    }
    std::sort(out.begin() + std::ptrdiff_t(later), out.end(), [](const Removed& a, const Removed& b) { return a.nonce < b.nonce; });
    demoteLocked();
    if (!refuseReason.empty()) {
      while (refusedOrder_.size() >= kMaxRefused) {
        refused_.erase(refusedOrder_.front());
        refusedOrder_.pop_front();
      }
      if (!refused_.contains(hash)) refusedOrder_.push_back(hash);
      refused_[hash] = Refused{std::move(refuseReason), std::chrono::steady_clock::now() + kRefuseFor};
    }
  }
  if (journal_) rotateJournalLocked();
  return out;
}

void TxPool::reset(const Header& oldHead, const Header& newHead) {
  std::vector<Transaction> promoted;
  size_t held = 0;
  {
    std::lock_guard l(mu_);
    std::vector<Transaction> reinject;
    if (oldHead.hash() != newHead.parentHash && oldHead.hash() != newHead.hash()) reinject = reinjectable(oldHead, newHead);
    head_ = newHead;
    if (auto st = chain_.stateAt(newHead.root)) state_.emplace(std::move(*st));
    std::vector<Transaction> ignored;
    for (const auto& tx : reinject) (void)addLocked(tx, false, ignored);
    demoteLocked();
    std::vector<Address> accounts;
    for (const auto& [a, _] : queue_) accounts.push_back(a);
    promoteLocked(accounts, promoted);
    held = all_.size();
  }
  // The journal keeps growing with every local transaction; once it holds far more than the pool, it is
  // rewritten with what is left (included transactions leave it).
  if (journal_) {
    bool rotate = false;
    {
      std::lock_guard jl(journalMu_);
      rotate = journal_->appended() > std::max<size_t>(1024, 2 * held);
    }
    if (rotate) rotateJournal();
  }
  if (!promoted.empty()) txFeed_.send(NewTxsEvent{std::move(promoted)});
}

}  // namespace eth::core
