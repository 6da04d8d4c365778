#include "eth/p2p/ethproto/broadcast.hpp"

#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

void Broadcaster::start() {
  blockThread_ = std::jthread([this](std::stop_token st) { blockLoop(st); });
  if (cfg_.txPool) txThread_ = std::jthread([this](std::stop_token st) { txLoop(st); });
}

void Broadcaster::requestStop() {
  blockThread_.request_stop();
  txThread_.request_stop();
}

void Broadcaster::join() {
  for (auto* t : {&blockThread_, &txThread_})
    if (t->joinable()) t->join();
}

void Broadcaster::sendBlock(const Block& b) {
  const Hash hash = b.hash();
  auto td = cfg_.chain->getTd(hash, b.number());
  if (!td) return;
  Bytes msg = encode(NewBlock{b, *td});
  std::vector<std::shared_ptr<PeerState>> targets;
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

Result<void> Broadcaster::onTransactions(PeerState& ps, BytesView payload) {
  auto txs = decodeTransactions(payload);
  if (!txs) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(kTransactionsMsg) + ": " + txs.error().message);
  }
  {
    std::lock_guard lk(ps.mu);
    for (const auto& t : *txs) ps.knownTxs.add(t.hash());
  }
  if (cfg_.txPool && !txs->empty()) cfg_.txPool->addRemotes(*txs);
  return {};
}

Result<void> Broadcaster::onPooledHashes(PeerState& ps, BytesView payload) {
  auto hashes = decodeHashes(payload);
  if (!hashes) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(kNewPooledTransactionHashesMsg) + ": " + hashes.error().message);
  }
  {
    std::lock_guard lk(ps.mu);
    for (const auto& h : *hashes) ps.knownTxs.add(h);
  }
  if (!cfg_.txPool) return {};
  std::vector<Hash> want;
  for (const auto& h : *hashes)
    if (!cfg_.txPool->get(h)) want.push_back(h);
  if (want.empty()) return {};
  // The reply comes on this same reading thread: ask without waiting, take the answer when it comes.
  HashRequest req{peers_.nextRequestId(), std::move(want)};
  return ps.peer->send(kProtocolName, kGetPooledTransactionsMsg, encode(req));
}

Result<void> Broadcaster::onPooledTransactions(PeerState& ps, BytesView payload) {
  auto txs = decodePooledTransactions(payload);
  if (!txs) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid pooled transactions: " + txs.error().message);
  }
  {
    std::lock_guard lk(ps.mu);
    for (const auto& t : txs->txs) ps.knownTxs.add(t.hash());
  }
  if (cfg_.txPool && !txs->txs.empty()) cfg_.txPool->addRemotes(txs->txs);
  return {};
}

}  // namespace eth::p2p::ethproto
