/*
 * Moves blocks and transactions between the local chain and pool and the connected peers.
 * Outbound, blockLoop and txLoop wait on subscriptions and send each item to the ready peers whose
 * known sets lack it. Inbound, the on... handlers decode a message, record its hashes as known to
 * the sender, and queue the rest for poolLoop, which hands it to doWork. The queue, its byte count
 * and the dropping flag are guarded by mu_, while each peer's known sets have the peer's own lock.
 * Shutdown is requestStop, then join.
 */
#include "eth/p2p/ethproto/broadcast.hpp"

#include <algorithm>
#include <utility>

#include "eth/common/boundary.hpp"
#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

void Broadcaster::start() {
  blockThread_ = std::jthread([this](std::stop_token st) { blockLoop(st); });
  if (cfg_.txPool) {
    txThread_ = std::jthread([this](std::stop_token st) { txLoop(st); });
    poolThread_ = std::jthread([this](std::stop_token st) { poolLoop(st); });
  }
}

// Without a pool two of the threads were never started; request_stop on an empty jthread does
// nothing, so no check is needed here.
void Broadcaster::requestStop() {
  blockThread_.request_stop();
  txThread_.request_stop();
  poolThread_.request_stop();
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void Broadcaster::join() {
  for (auto* t : {&blockThread_, &txThread_, &poolThread_})
    if (t->joinable()) t->join();
  // Cleared only after the pool thread has ended. Leftover work is discarded, which also releases
  // its references to the peers, and the byte count has to go back to zero with it.
  std::lock_guard lk(mu_);
  work_.clear();
  workBytes_ = 0;
}

bool Broadcaster::queue(PoolWork w) {
  if (!cfg_.txPool) return false;
  // Call with mu_ held, since it changes dropping_. exchange returns the old value, so the first
  // drop logs and later ones stay silent until poolLoop has emptied the queue.
  auto full = [&] {
    if (std::exchange(dropping_, true)) return false;
    log(cfg_, "warn", "Pool work queue full, dropping peer transactions", {{"peer", w.ps->peer->idHex().substr(0, 16)}});
    return false;
  };
  {
    std::lock_guard lk(mu_);
    // The byte limit comes before the merge because merged work adds bytes too; the item limit
    // comes after it because merging takes no new place. With 4000 transactions in the last item,
    // a message of 90 joins it, and a following one of 10 would make 4100, over 4096, so it starts
    // a new item. A single message above 4096 is still queued whole, as an item of its own.
    if (workBytes_ + w.size > kMaxPoolWorkBytes) return full();
    // Transactions that come one message each (as a node relays those it is sent one by one) join the
    // batch queued before them, so a burst of small messages takes one place in the queue, not hundreds.
    if (!work_.empty() && w.kind == PoolWork::Add && work_.back().kind == PoolWork::Add &&
        work_.back().txs.size() + w.txs.size() <= kMaxPoolBatch) {
      auto& last = work_.back();
      last.txs.insert(last.txs.end(), std::make_move_iterator(w.txs.begin()), std::make_move_iterator(w.txs.end()));
      last.size += w.size;
      workBytes_ += w.size;
      // No wake-up is needed: the item merged into was announced when it was pushed and is still
      // in the queue.
      return true;
    }
    if (work_.size() >= kMaxPoolWork) return full();
    workBytes_ += w.size;
    work_.push_back(std::move(w));
  }
  cv_.notify_all();
  return true;
}

void Broadcaster::poolLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    PoolWork w;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return !work_.empty(); });
      // A stop request ends the wait even with an empty queue, where front() would be undefined.
      // Work still queued at that point is left for join to discard.
      if (st.stop_requested()) return;
      w = std::move(work_.front());
      work_.pop_front();
      // The bytes are given back when the item is taken, not when it is done, so the limit covers
      // waiting work only. The lock is released before doWork, so reading threads can queue while
      // the pool is busy.
      workBytes_ -= w.size;
      if (work_.empty()) dropping_ = false;
    }
    // The pool's part of a peer's transaction messages: an exception that escapes it is reported once and costs
    // that peer its connection, as in the message's own handler.
    const std::string where = "p2p eth pool work for peer " + w.ps->peer->idHex().substr(0, 16);
    eth::boundary(where, [&] { doWork(w); }, [&] { w.ps->peer->disconnect(DiscReason::SubprotocolError); });
  }
}

void Broadcaster::doWork(PoolWork& w) {
  auto& pool = *cfg_.txPool;
  switch (w.kind) {
    case PoolWork::Add:
      pool.addRemotes(w.txs);
      return;
    case PoolWork::Fetch: {
      // Hashes the pool already holds are dropped first, and if none remain the peer is not asked
      // at all.
      std::vector<Hash> want;
      for (const auto& h : w.hashes)
        if (!pool.get(h)) want.push_back(h);
      if (want.empty()) return;
      {
        // The peer may have left while this item waited in the queue. The lock covers only the
        // flag and is released before sending.
        std::lock_guard lk(w.ps->mu);
        if (w.ps->gone) return;
      }
      // The replies come on the peer's reading thread: ask without waiting, take the answers when they come.
      for (size_t i = 0; i < want.size(); i += kMaxTxFetch) {
        // The last request carries whatever remains below the limit. Each request has its own id,
        // and a failed send gives up the remaining ones.
        const size_t end = std::min(want.size(), i + kMaxTxFetch);
        HashRequest req{peers_.nextRequestId(), std::vector<Hash>(want.begin() + i, want.begin() + end)};
        if (!w.ps->peer->send(kProtocolName, kGetPooledTransactionsMsg, encode(req))) return;
      }
      return;
    }
    case PoolWork::Announce: {
      std::vector<Hash> hashes;
      for (const auto& tx : pool.pending()) hashes.push_back(tx.hash());
      {
        std::lock_guard lk(w.ps->mu);
        if (w.ps->gone) return;
      }
      if (!hashes.empty()) (void)w.ps->peer->send(kProtocolName, kNewPooledTransactionHashesMsg, encodeHashes(hashes));
      return;
    }
  }
}

// The size is 0, so this adds nothing to the byte count, but it still takes a place in the queue
// and is dropped when all places are taken.
void Broadcaster::announcePending(const std::shared_ptr<PeerState>& ps) {
  (void)queue(PoolWork{PoolWork::Announce, ps, {}, {}, 0});
}

void Broadcaster::sendBlock(const Block& b) {
  const Hash hash = b.hash();
  auto td = cfg_.chain->getTd(hash, b.number());
  // The message carries the total difficulty, so a block for which the chain has none is not sent.
  if (!td) return;
  Bytes msg = encode(NewBlock{b, *td});
  std::vector<std::shared_ptr<PeerState>> targets;
  // Peers are chosen and marked during the walk, and the sends follow after it, so a slow send
  // does not hold up the walk. The block is encoded once and the same bytes go to every target.
  // The mark is set before the send and its result is ignored, so a failed send is not retried
  // here.
  peers_.forEachLocked([&](const std::shared_ptr<PeerState>& ps) {
    if (ps->ready && !ps->gone && !ps->knownBlocks.has(hash)) {
      ps->knownBlocks.add(hash);
      targets.push_back(ps);
    }
  });
  for (auto& ps : targets) (void)ps->peer->send(kProtocolName, kNewBlockMsg, msg);
}

void Broadcaster::sendTxs(const std::vector<Transaction>& txs) {
  std::vector<std::pair<std::shared_ptr<PeerState>, std::vector<Transaction>>> sends;
  peers_.forEachLocked([&](const std::shared_ptr<PeerState>& ps) {
    if (!ps->ready || ps->gone) return;
    // Each peer gets its own list: with A and B new, a peer that knows A is sent only B, and one
    // that knows both is sent nothing. Adding the hash at once also keeps a transaction repeated
    // in txs from being sent twice.
    std::vector<Transaction> fresh;
    for (const auto& t : txs) {
      Hash h = t.hash();
      if (ps->knownTxs.has(h)) continue;
      ps->knownTxs.add(h);
      fresh.push_back(t);
    }
    if (!fresh.empty()) sends.emplace_back(ps, std::move(fresh));
  });
  for (auto& [ps, list] : sends) (void)ps->peer->send(kProtocolName, kTransactionsMsg, encodeTransactions(list));
}

void Broadcaster::blockLoop(std::stop_token st) {
  auto ch = std::make_shared<event::Chan<core::ChainHeadEvent>>(256);
  auto sub = cfg_.chain->subscribeChainHeadEvent(ch);
  while (!st.stop_requested()) {
    auto ev = ch->recv(st);
    // An empty result ends the loop, so a stop request gets through even while no heads arrive,
    // and the subscription is still removed below.
    if (!ev) break;
    sendBlock(ev->block);
  }
  sub->unsubscribe();
}

void Broadcaster::txLoop(std::stop_token st) {
  auto ch = std::make_shared<event::Chan<core::NewTxsEvent>>(256);
  auto sub = cfg_.txPool->subscribeNewTxs(ch);
  while (!st.stop_requested()) {
    auto ev = ch->recv(st);
    if (!ev) break;
    sendTxs(ev->txs);
  }
  sub->unsubscribe();
}

Result<void> Broadcaster::onTransactions(const std::shared_ptr<PeerState>& ps, BytesView payload) {
  auto txs = decodeTransactions(payload);
  if (!txs) {
    ps->peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(kTransactionsMsg) + ": " + txs.error().message);
  }
  {
    // Marking comes before queueing for two reasons: the list is moved away below, and once the
    // pool reports these transactions as new, sendTxs must already know not to return them to
    // their sender.
    std::lock_guard lk(ps->mu);
    for (const auto& t : *txs) ps->knownTxs.add(t.hash());
  }
  // The payload size is what the queue's byte limit counts. A full queue is not an error of the
  // peer, so the result is ignored and the handler still succeeds.
  if (!txs->empty()) (void)queue(PoolWork{PoolWork::Add, ps, std::move(*txs), {}, payload.size()});
  return {};
}

Result<void> Broadcaster::onPooledHashes(const std::shared_ptr<PeerState>& ps, BytesView payload) {
  auto hashes = decodeHashes(payload);
  if (!hashes) {
    ps->peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(kNewPooledTransactionHashesMsg) + ": " + hashes.error().message);
  }
  {
    std::lock_guard lk(ps->mu);
    // Announcing a hash shows that the peer has the transaction, so it is marked known even before
    // the body is fetched.
    for (const auto& h : *hashes) ps->knownTxs.add(h);
  }
  if (!hashes->empty()) (void)queue(PoolWork{PoolWork::Fetch, ps, {}, std::move(*hashes), payload.size()});
  return {};
}

Result<void> Broadcaster::onPooledTransactions(const std::shared_ptr<PeerState>& ps, BytesView payload) {
  auto txs = decodePooledTransactions(payload);
  if (!txs) {
    ps->peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid pooled transactions: " + txs.error().message);
  }
  {
    std::lock_guard lk(ps->mu);
    for (const auto& t : txs->txs) ps->knownTxs.add(t.hash());
  }
  // Fetched transactions take the same Add path as those sent unasked, and may share a batch with
  // them.
  if (!txs->txs.empty()) (void)queue(PoolWork{PoolWork::Add, ps, std::move(txs->txs), {}, payload.size()});
  return {};
}

}  // namespace eth::p2p::ethproto
