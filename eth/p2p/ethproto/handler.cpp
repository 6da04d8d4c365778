#include "eth/p2p/ethproto/handler.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "eth/common/hex.hpp"
#include "eth/consensus/engine.hpp"
#include "eth/p2p/ethwire/forkid.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

namespace {

// Remembers the most recent hashes a peer is known to have, up to a bound.
class KnownSet {
 public:
  explicit KnownSet(size_t cap) : cap_(cap) {}
  void add(const Hash& h) {
    if (!set_.insert(h).second) return;
    order_.push_back(h);
    if (order_.size() > cap_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool has(const Hash& h) const { return set_.contains(h); }

 private:
  size_t cap_;
  std::unordered_set<Hash> set_;
  std::deque<Hash> order_;
};

std::string shortHex(const Hash& h) { return toHex0x(BytesView(h).first(4)) + "…"; }

}  // namespace

struct Handler::PendingRequest {
  uint64_t replyCode = 0;
  std::optional<Bytes> reply;
};

struct Handler::PeerState {
  std::shared_ptr<Peer> peer;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool gone = false;
  Hash head;
  uint256 td;
  KnownSet knownBlocks{1024};
  KnownSet knownTxs{32768};
  std::map<uint64_t, std::shared_ptr<PendingRequest>> pending;
};

Handler::Handler(HandlerConfig cfg) : cfg_(std::move(cfg)) {}

Handler::~Handler() { stop(); }

void Handler::log(std::string_view level, std::string_view msg,
                  std::vector<std::pair<std::string, std::string>> f) const {
  if (cfg_.log) cfg_.log(level, msg, f);
}

Protocol Handler::protocol() {
  Protocol p;
  p.name = kProtocolName;
  p.version = kVersion;
  p.length = kLength;
  p.onAdd = [this](const std::shared_ptr<Peer>& peer) { return onAdd(peer); };
  p.onMessage = [this](const std::shared_ptr<Peer>& peer, uint64_t code, BytesView payload) {
    return onMessage(peer, code, payload);
  };
  p.onRemove = [this](const std::shared_ptr<Peer>& peer) { onRemove(peer); };
  return p;
}

void Handler::start() {
  if (running_.exchange(true)) return;
  syncThread_ = std::jthread([this](std::stop_token st) { syncLoop(st); });
  broadcastThread_ = std::jthread([this](std::stop_token st) { broadcastLoop(st); });
  if (cfg_.txPool) txThread_ = std::jthread([this](std::stop_token st) { txBroadcastLoop(st); });
}

void Handler::stop() {
  if (!running_.exchange(false)) return;
  for (auto* t : {&syncThread_, &broadcastThread_, &txThread_}) t->request_stop();
  {
    std::lock_guard lk(syncMu_);
  }
  syncCv_.notify_all();
  std::vector<std::shared_ptr<PeerState>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, ps] : peers_) all.push_back(ps);
  }
  for (auto& ps : all) {  // releases requests in flight
    std::lock_guard lk(ps->mu);
    ps->gone = true;
    ps->cv.notify_all();
  }
  for (auto* t : {&syncThread_, &broadcastThread_, &txThread_})
    if (t->joinable()) t->join();
}

size_t Handler::peerCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, ps] : peers_) {
    std::lock_guard pl(ps->mu);
    n += ps->ready ? 1 : 0;
  }
  return n;
}

void Handler::triggerSync() {
  {
    std::lock_guard lk(syncMu_);
    syncWanted_ = true;
  }
  syncCv_.notify_all();
}

std::shared_ptr<Handler::PeerState> Handler::state(const std::shared_ptr<Peer>& p) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p->pub());
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<uint64_t> Handler::forkBlocks() const {
  const auto& c = cfg_.chain->config();
  std::vector<uint64_t> out;
  for (const auto& f : {c.homesteadBlock, c.daoForkBlock, c.eip150Block, c.eip155Block, c.eip158Block,
                        c.byzantiumBlock, c.constantinopleBlock, c.petersburgBlock, c.istanbulBlock})
    if (f) out.push_back(*f);
  return out;
}

Status Handler::localStatus() const {
  Block head = cfg_.chain->currentBlock();
  Status s;
  s.networkId = cfg_.networkId;
  s.td = cfg_.chain->getTd(head.hash(), head.number()).value_or(uint256(0));
  s.head = head.hash();
  s.genesis = cfg_.chain->genesis().hash();
  s.forkId = makeForkID(s.genesis, forkBlocks(), head.number());
  return s;
}

// ---------------------------------------------------------------- peer life cycle

Result<void> Handler::onAdd(const std::shared_ptr<Peer>& p) {
  auto ps = std::make_shared<PeerState>();
  ps->peer = p;
  std::shared_ptr<PeerState> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = peers_[p->pub()];
    old = slot;  // a connection the server replaced with this one
    slot = ps;
  }
  if (old) {
    std::lock_guard lk(old->mu);
    old->gone = true;
    old->cv.notify_all();
  }
  return p->send(kProtocolName, kStatusMsg, encode(localStatus()));
}

void Handler::onRemove(const std::shared_ptr<Peer>& p) {
  std::shared_ptr<PeerState> ps;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(p->pub());
    if (it == peers_.end() || it->second->peer != p) return;
    ps = it->second;
    peers_.erase(it);
  }
  std::lock_guard lk(ps->mu);
  ps->gone = true;
  ps->cv.notify_all();
}

Result<void> Handler::handleStatus(PeerState& ps, BytesView payload) {
  auto st = decodeStatus(payload);
  if (!st) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid status: " + st.error().message);
  }
  Status ours = localStatus();
  std::string err;
  if (st->version != kVersion) {
    err = "protocol version mismatch: " + std::to_string(st->version) + " (!= " + std::to_string(kVersion) + ")";
  } else if (st->networkId != ours.networkId) {
    err = "network id mismatch: " + std::to_string(st->networkId) + " (!= " + std::to_string(ours.networkId) + ")";
  } else if (st->genesis != ours.genesis) {
    err = "genesis mismatch: " + toHex(st->genesis) + " (!= " + toHex(ours.genesis) + ")";
  } else if (auto f = validateForkID(ours.genesis, forkBlocks(), cfg_.chain->currentBlock().number(), st->forkId); !f) {
    err = "fork id rejected: " + f.error().message;
  }
  if (!err.empty()) {
    log("warn", "Peer refused", {{"peer", ps.peer->idHex().substr(0, 16)}, {"err", err}});
    ps.peer->disconnect(DiscReason::UselessPeer);
    return fail(err);
  }
  {
    std::lock_guard lk(ps.mu);
    ps.ready = true;
    ps.head = st->head;
    ps.td = st->td;
    ps.knownBlocks.add(st->head);
  }
  if (cfg_.txPool) {
    std::vector<Hash> hashes;
    for (const auto& tx : cfg_.txPool->pending()) hashes.push_back(tx.hash());
    if (!hashes.empty()) (void)ps.peer->send(kProtocolName, kNewPooledTransactionHashesMsg, encodeHashes(hashes));
  }
  if (st->td > ours.td) triggerSync();
  return {};
}

Result<void> Handler::onMessage(const std::shared_ptr<Peer>& p, uint64_t code, BytesView payload) {
  auto ps = state(p);
  if (!ps) return fail("unknown peer");
  bool ready;
  {
    std::lock_guard lk(ps->mu);
    ready = ps->ready;
  }
  if (!ready) {
    if (code != kStatusMsg) {
      p->disconnect(DiscReason::ProtocolError);
      return fail("first message is not status");
    }
    return handleStatus(*ps, payload);
  }
  auto malformed = [&](const Error& e) -> Result<void> {
    p->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(code) + ": " + e.message);
  };
  switch (code) {
    case kStatusMsg:
      p->disconnect(DiscReason::ProtocolError);
      return fail("extra status message");
    case kGetBlockHeadersMsg:
      return serveHeaders(*ps, payload);
    case kGetBlockBodiesMsg:
      return serveBodies(*ps, payload);
    case kGetReceiptsMsg:
      return serveReceipts(*ps, payload);
    case kGetPooledTransactionsMsg:
      return servePooled(*ps, payload);
    case kGetNodeDataMsg: {
      // State is not served: an empty reply tells the peer so at once.
      auto req = decodeHashRequest(payload);
      if (!req) return malformed(req.error());
      Bytes reply = rlp::encodeList({rlp::encodeUint(req->requestId), rlp::encodeList({})});
      return p->send(kProtocolName, kNodeDataMsg, reply);
    }
    case kBlockHeadersMsg:
    case kBlockBodiesMsg:
    case kReceiptsMsg:
    case kNodeDataMsg:
    case kPooledTransactionsMsg:
      return deliver(*ps, code, payload);
    case kNewBlockMsg:
      return handleNewBlock(ps, payload);
    case kNewBlockHashesMsg: {
      auto ann = decodeAnnouncements(payload);
      if (!ann) return malformed(ann.error());
      bool unknown = false;
      {
        std::lock_guard lk(ps->mu);
        for (const auto& a : *ann) ps->knownBlocks.add(a.hash);
      }
      for (const auto& a : *ann) unknown |= !cfg_.chain->getHeaderByHash(a.hash).has_value();
      if (unknown) triggerSync();
      return {};
    }
    case kTransactionsMsg: {
      auto txs = decodeTransactions(payload);
      if (!txs) return malformed(txs.error());
      {
        std::lock_guard lk(ps->mu);
        for (const auto& t : *txs) ps->knownTxs.add(t.hash());
      }
      if (cfg_.txPool && !txs->empty()) cfg_.txPool->addRemotes(*txs);
      return {};
    }
    case kNewPooledTransactionHashesMsg: {
      auto hashes = decodeHashes(payload);
      if (!hashes) return malformed(hashes.error());
      std::vector<Hash> want;
      {
        std::lock_guard lk(ps->mu);
        for (const auto& h : *hashes) ps->knownTxs.add(h);
      }
      if (!cfg_.txPool) return {};
      for (const auto& h : *hashes)
        if (!cfg_.txPool->get(h)) want.push_back(h);
      if (want.empty()) return {};
      // The reply comes on this same reading thread: ask without waiting, take the answer when it comes.
      HashRequest req{nextRequestId_++, std::move(want)};
      return p->send(kProtocolName, kGetPooledTransactionsMsg, encode(req));
    }
    default:
      return {};  // codes this version leaves unused
  }
}

Result<void> Handler::deliver(PeerState& ps, uint64_t code, BytesView payload) {
  auto r = rlp::ListReader::open(payload);
  if (!r) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid reply: " + r.error().message);
  }
  auto id = r->uint64();
  if (!id) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid reply: " + id.error().message);
  }
  {
    std::lock_guard lk(ps.mu);
    auto it = ps.pending.find(*id);
    if (it != ps.pending.end() && it->second->replyCode == code && !it->second->reply) {
      it->second->reply = Bytes(payload.begin(), payload.end());
      ps.cv.notify_all();
      return {};
    }
  }
  // Answers to announcements were not waited for.
  if (code == kPooledTransactionsMsg) {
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
  }
  return {};  // late replies to requests that timed out are dropped
}

Result<void> Handler::handleNewBlock(const std::shared_ptr<PeerState>& ps, BytesView payload) {
  auto nb = decodeNewBlock(payload);
  if (!nb) {
    ps->peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid new block: " + nb.error().message);
  }
  const Hash hash = nb->block.hash();
  {
    std::lock_guard lk(ps->mu);
    ps->knownBlocks.add(hash);
    if (nb->td > ps->td) {
      ps->td = nb->td;
      ps->head = hash;
    }
  }
  auto& chain = *cfg_.chain;
  if (chain.getHeaderByHash(hash)) return {};
  if (!chain.getHeaderByHash(nb->block.header.parentHash)) {
    triggerSync();  // a gap: fetch what is missing from the best peer
    return {};
  }
  auto r = chain.insertChain({nb->block});
  if (r) return {};
  const std::string& msg = r.error().message;
  if (r.error().is(ErrorKind::UnknownAncestor)) {
    triggerSync();
    return {};
  }
  if (r.error().is(ErrorKind::Stopped)) return {};
  log("warn", "Bad block from peer",
      {{"peer", ps->peer->idHex().substr(0, 16)}, {"number", std::to_string(nb->block.number())},
       {"hash", shortHex(hash)}, {"err", msg}});
  ps->peer->disconnect(DiscReason::SubprotocolError);
  return fail("bad block: " + msg);
}

// ---------------------------------------------------------------- serving

Result<void> Handler::serveHeaders(PeerState& ps, BytesView payload) {
  auto req = decodeGetBlockHeaders(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid header request: " + req.error().message);
  }
  auto& chain = *cfg_.chain;
  BlockHeaders reply{req->requestId, {}};
  uint64_t amount = std::min(req->amount, kMaxHeadersServe);
  std::optional<Header> h =
      req->origin.hash ? chain.getHeaderByHash(*req->origin.hash) : chain.getHeaderByNumber(req->origin.number);
  size_t bytes = 0;
  const uint64_t step = req->skip + 1;
  while (h && reply.headers.size() < amount && bytes < kSoftResponseLimit) {
    bytes += h->encode().size();
    uint64_t n = h->number;
    reply.headers.push_back(std::move(*h));
    h.reset();
    if (req->reverse) {
      if (req->skip >= n) break;
      h = chain.getHeaderByNumber(n - step);
    } else {
      if (n > UINT64_MAX - step) break;
      h = chain.getHeaderByNumber(n + step);
    }
  }
  return ps.peer->send(kProtocolName, kBlockHeadersMsg, encode(reply));
}

Result<void> Handler::serveBodies(PeerState& ps, BytesView payload) {
  auto req = decodeHashRequest(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid body request: " + req.error().message);
  }
  BlockBodies reply{req->requestId, {}};
  size_t bytes = 0;
  for (const auto& h : req->hashes) {
    if (reply.bodies.size() >= kMaxBodiesServe || bytes >= kSoftResponseLimit) break;
    auto b = cfg_.chain->getBlockByHash(h);
    if (!b) continue;
    reply.bodies.push_back(b->body());
    bytes += reply.bodies.back().encode().size();
  }
  return ps.peer->send(kProtocolName, kBlockBodiesMsg, encode(reply));
}

Result<void> Handler::serveReceipts(PeerState& ps, BytesView payload) {
  auto req = decodeHashRequest(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid receipt request: " + req.error().message);
  }
  Receipts reply{req->requestId, {}};
  size_t bytes = 0;
  for (const auto& h : req->hashes) {
    if (reply.receipts.size() >= kMaxBodiesServe || bytes >= kSoftResponseLimit) break;
    auto rs = cfg_.chain->getReceiptsByHash(h);
    if (!rs) continue;
    for (const auto& r : *rs) bytes += r.encode().size();
    reply.receipts.push_back(std::move(*rs));
  }
  return ps.peer->send(kProtocolName, kReceiptsMsg, encode(reply));
}

Result<void> Handler::servePooled(PeerState& ps, BytesView payload) {
  auto req = decodeHashRequest(payload);
  if (!req) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid transaction request: " + req.error().message);
  }
  PooledTransactions reply{req->requestId, {}};
  size_t bytes = 0;
  if (cfg_.txPool) {
    for (const auto& h : req->hashes) {
      if (bytes >= kSoftResponseLimit) break;
      if (auto tx = cfg_.txPool->get(h)) {
        bytes += tx->encode().size();
        reply.txs.push_back(std::move(*tx));
      }
    }
  }
  return ps.peer->send(kProtocolName, kPooledTransactionsMsg, encode(reply));
}

// ---------------------------------------------------------------- requests

Result<Bytes> Handler::request(PeerState& ps, uint64_t code, uint64_t replyCode,
                               const std::function<Bytes(uint64_t)>& build) {
  uint64_t id = nextRequestId_++;
  auto entry = std::make_shared<PendingRequest>();
  entry->replyCode = replyCode;
  {
    std::lock_guard lk(ps.mu);
    if (ps.gone) return fail("peer gone");
    ps.pending[id] = entry;
  }
  auto sent = ps.peer->send(kProtocolName, code, build(id));
  std::unique_lock lk(ps.mu);
  bool got = sent && ps.cv.wait_for(lk, cfg_.requestTimeout, [&] { return entry->reply.has_value() || ps.gone; });
  ps.pending.erase(id);
  if (!sent) return std::unexpected(sent.error());
  if (entry->reply) return std::move(*entry->reply);
  if (ps.gone) return fail("peer gone");
  (void)got;
  return fail("request timed out");
}

Result<std::vector<Header>> Handler::fetchHeaders(PeerState& ps, HashOrNumber origin, uint64_t amount) {
  auto reply = request(ps, kGetBlockHeadersMsg, kBlockHeadersMsg, [&](uint64_t id) {
    return encode(GetBlockHeaders{id, origin, amount, 0, false});
  });
  if (!reply) return std::unexpected(reply.error());
  auto msg = decodeBlockHeaders(*reply);
  if (!msg) return fail("invalid headers: " + msg.error().message);
  if (msg->headers.size() > amount) return fail("more headers than asked for");
  return std::move(msg->headers);
}

Result<std::vector<Body>> Handler::fetchBodies(PeerState& ps, const std::vector<Hash>& hashes) {
  std::vector<Body> out;
  while (out.size() < hashes.size()) {
    size_t n = std::min<size_t>(kMaxBodyFetch, hashes.size() - out.size());
    std::vector<Hash> want(hashes.begin() + out.size(), hashes.begin() + out.size() + n);
    auto reply = request(ps, kGetBlockBodiesMsg, kBlockBodiesMsg,
                         [&](uint64_t id) { return encode(HashRequest{id, want}); });
    if (!reply) return std::unexpected(reply.error());
    auto msg = decodeBlockBodies(*reply);
    if (!msg) return fail("invalid bodies: " + msg.error().message);
    if (msg->bodies.empty()) return fail("peer has no bodies for its own headers");
    if (msg->bodies.size() > n) return fail("more bodies than asked for");
    for (auto& b : msg->bodies) out.push_back(std::move(b));
  }
  return out;
}

// ---------------------------------------------------------------- synchronisation

void Handler::syncLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(syncMu_);
      syncCv_.wait_for(lk, st, cfg_.syncInterval, [&] { return syncWanted_; });
      syncWanted_ = false;
    }
    if (st.stop_requested()) return;
    Block head = cfg_.chain->currentBlock();
    uint256 localTd = cfg_.chain->getTd(head.hash(), head.number()).value_or(uint256(0));
    std::shared_ptr<PeerState> best;
    uint256 bestTd = localTd;
    {
      std::lock_guard lk(mu_);
      for (const auto& [k, ps] : peers_) {
        std::lock_guard pl(ps->mu);
        if (ps->ready && !ps->gone && ps->td > bestTd) {
          best = ps;
          bestTd = ps->td;
        }
      }
    }
    if (!best) continue;
    syncing_ = true;
    auto r = syncWith(best, st);
    syncing_ = false;
    if (!r && !st.stop_requested()) {
      bool gone;
      {
        std::lock_guard lk(best->mu);
        gone = best->gone;
      }
      if (!gone) {
        log("warn", "Synchronisation failed, dropping peer",
            {{"peer", best->peer->idHex().substr(0, 16)}, {"err", r.error().message}});
        best->peer->disconnect(DiscReason::SubprotocolError);
      }
    } else if (r) {
      triggerSync();  // the peer may have moved on meanwhile, or another may be better
    }
  }
}

Result<uint64_t> Handler::findAncestor(PeerState& ps, uint64_t remoteHeight) {
  auto& chain = *cfg_.chain;
  uint64_t top = std::min(chain.currentBlock().number(), remoteHeight);
  while (true) {
    uint64_t from = top >= kMaxHeaderFetch - 1 ? top - (kMaxHeaderFetch - 1) : 0;
    auto hs = fetchHeaders(ps, HashOrNumber{std::nullopt, from}, top - from + 1);
    if (!hs) return std::unexpected(hs.error());
    for (size_t i = 0; i < hs->size(); ++i)
      if ((*hs)[i].number != from + i) return fail("headers out of order");
    for (size_t i = hs->size(); i-- > 0;) {
      auto local = chain.getHeaderByNumber((*hs)[i].number);
      if (local && local->hash() == (*hs)[i].hash()) return (*hs)[i].number;
    }
    if (from == 0) return fail("no common ancestor");
    top = from - 1;
  }
}

Result<void> Handler::syncWith(const std::shared_ptr<PeerState>& ps, std::stop_token st) {
  Hash remoteHead;
  {
    std::lock_guard lk(ps->mu);
    remoteHead = ps->head;
  }
  auto head = fetchHeaders(*ps, HashOrNumber{remoteHead, 0}, 1);
  if (!head) return std::unexpected(head.error());
  if (head->size() != 1 || (*head)[0].hash() != remoteHead) return fail("peer does not serve its own head");
  const uint64_t remoteHeight = (*head)[0].number;
  auto ancestor = findAncestor(*ps, remoteHeight);
  if (!ancestor) return std::unexpected(ancestor.error());
  log("info", "Synchronising with peer",
      {{"peer", ps->peer->idHex().substr(0, 16)}, {"from", std::to_string(*ancestor + 1)},
       {"to", std::to_string(remoteHeight)}});

  auto& chain = *cfg_.chain;
  Hash prevHash = chain.getHeaderByNumber(*ancestor)->hash();
  uint64_t next = *ancestor + 1;
  while (next <= remoteHeight && !st.stop_requested()) {
    uint64_t amount = std::min(kMaxHeaderFetch, remoteHeight - next + 1);
    auto hs = fetchHeaders(*ps, HashOrNumber{std::nullopt, next}, amount);
    if (!hs) return std::unexpected(hs.error());
    if (hs->empty()) return fail("peer stopped serving headers");
    for (size_t i = 0; i < hs->size(); ++i) {
      const Header& h = (*hs)[i];
      if (h.number != next + i || h.parentHash != prevHash) return fail("headers do not link up");
      prevHash = h.hash();
    }
    std::vector<Hash> hashes;
    for (const auto& h : *hs) hashes.push_back(h.hash());
    auto bodies = fetchBodies(*ps, hashes);
    if (!bodies) return std::unexpected(bodies.error());
    std::vector<Block> blocks;
    for (size_t i = 0; i < hs->size(); ++i) {
      Body& b = (*bodies)[i];
      if (unclesHash(b.uncles) != (*hs)[i].uncleHash) return fail("body does not match its header");
      blocks.push_back(Block{std::move((*hs)[i]), std::move(b.transactions), std::move(b.uncles)});
    }
    {
      std::lock_guard lk(ps->mu);
      for (const auto& h : hashes) ps->knownBlocks.add(h);
    }
    auto r = chain.insertChain(blocks);
    if (!r) return fail("bad block: " + r.error().message);
    next += blocks.size();
  }
  return {};
}

// ---------------------------------------------------------------- propagation

void Handler::broadcastBlock(const Block& b) {
  const Hash hash = b.hash();
  auto td = cfg_.chain->getTd(hash, b.number());
  if (!td) return;
  Bytes msg = encode(NewBlock{b, *td});
  std::vector<std::shared_ptr<PeerState>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, ps] : peers_) {
      std::lock_guard pl(ps->mu);
      if (ps->ready && !ps->gone && !ps->knownBlocks.has(hash)) {
        ps->knownBlocks.add(hash);
        targets.push_back(ps);
      }
    }
  }
  for (auto& ps : targets) (void)ps->peer->send(kProtocolName, kNewBlockMsg, msg);
}

void Handler::broadcastTxs(const std::vector<Transaction>& txs) {
  std::vector<std::pair<std::shared_ptr<PeerState>, std::vector<Transaction>>> sends;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, ps] : peers_) {
      std::lock_guard pl(ps->mu);
      if (!ps->ready || ps->gone) continue;
      std::vector<Transaction> fresh;
      for (const auto& t : txs) {
        Hash h = t.hash();
        if (ps->knownTxs.has(h)) continue;
        ps->knownTxs.add(h);
        fresh.push_back(t);
      }
      if (!fresh.empty()) sends.emplace_back(ps, std::move(fresh));
    }
  }
  for (auto& [ps, list] : sends) (void)ps->peer->send(kProtocolName, kTransactionsMsg, encodeTransactions(list));
}

void Handler::broadcastLoop(std::stop_token st) {
  auto ch = std::make_shared<event::Chan<core::ChainHeadEvent>>(256);
  auto sub = cfg_.chain->subscribeChainHeadEvent(ch);
  while (!st.stop_requested()) {
    auto ev = ch->recv(st);
    if (!ev) break;
    broadcastBlock(ev->block);
  }
  sub->unsubscribe();
}

void Handler::txBroadcastLoop(std::stop_token st) {
  auto ch = std::make_shared<event::Chan<core::NewTxsEvent>>(256);
  auto sub = cfg_.txPool->subscribeNewTxs(ch);
  while (!st.stop_requested()) {
    auto ev = ch->recv(st);
    if (!ev) break;
    broadcastTxs(ev->txs);
  }
  sub->unsubscribe();
}

}  // namespace eth::p2p::ethproto
