#include "eth/p2p/ethproto/sync.hpp"

#include <algorithm>

#include "eth/common/hex.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

namespace {
std::string shortHex(const Hash& h) { return toHex0x(BytesView(h).first(4)) + "…"; }
}  // namespace

void Synchroniser::start() {
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void Synchroniser::requestStop() {
  thread_.request_stop();
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void Synchroniser::join() {
  if (thread_.joinable()) thread_.join();
}

void Synchroniser::trigger() {
  {
    std::lock_guard lk(mu_);
    wanted_ = true;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- replies and requests

Result<bool> Synchroniser::deliver(PeerState& ps, uint64_t code, BytesView payload) {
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
  std::lock_guard lk(ps.mu);
  auto it = ps.pending.find(*id);
  if (it == ps.pending.end() || it->second->replyCode != code || it->second->reply) return false;
  it->second->reply = Bytes(payload.begin(), payload.end());
  ps.cv.notify_all();
  return true;
}

Result<Bytes> Synchroniser::request(PeerState& ps, uint64_t code, uint64_t replyCode,
                                    const std::function<Bytes(uint64_t)>& build) {
  uint64_t id = peers_.nextRequestId();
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

Result<std::vector<Header>> Synchroniser::fetchHeaders(PeerState& ps, HashOrNumber origin, uint64_t amount) {
  auto reply = request(ps, kGetBlockHeadersMsg, kBlockHeadersMsg, [&](uint64_t id) {
    return encode(GetBlockHeaders{id, origin, amount, 0, false});
  });
  if (!reply) return std::unexpected(reply.error());
  auto msg = decodeBlockHeaders(*reply);
  if (!msg) return fail("invalid headers: " + msg.error().message);
  if (msg->headers.size() > amount) return fail("more headers than asked for");
  return std::move(msg->headers);
}

Result<std::vector<Body>> Synchroniser::fetchBodies(PeerState& ps, const std::vector<Hash>& hashes) {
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

// ---------------------------------------------------------------- propagated blocks

Result<void> Synchroniser::onNewBlock(const std::shared_ptr<PeerState>& ps, BytesView payload) {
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
    trigger();  // a gap: fetch what is missing from the best peer
    return {};
  }
  auto r = chain.insertChain({nb->block});
  if (r) return {};
  if (r.error().is(ErrorKind::UnknownAncestor)) {
    trigger();
    return {};
  }
  if (r.error().is(ErrorKind::Stopped)) return {};
  const std::string& msg = r.error().message;
  log(cfg_, "warn", "Bad block from peer",
      {{"peer", ps->peer->idHex().substr(0, 16)}, {"number", std::to_string(nb->block.number())},
       {"hash", shortHex(hash)}, {"err", msg}});
  ps->peer->disconnect(DiscReason::SubprotocolError);
  return fail("bad block: " + msg);
}

Result<void> Synchroniser::onNewBlockHashes(PeerState& ps, BytesView payload) {
  auto ann = decodeAnnouncements(payload);
  if (!ann) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(kNewBlockHashesMsg) + ": " + ann.error().message);
  }
  bool unknown = false;
  {
    std::lock_guard lk(ps.mu);
    for (const auto& a : *ann) ps.knownBlocks.add(a.hash);
  }
  for (const auto& a : *ann) unknown |= !cfg_.chain->getHeaderByHash(a.hash).has_value();
  if (unknown) trigger();
  return {};
}

// ---------------------------------------------------------------- synchronisation

void Synchroniser::loop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, st, cfg_.syncInterval, [&] { return wanted_; });
      wanted_ = false;
    }
    if (st.stop_requested()) return;
    Block head = cfg_.chain->currentBlock();
    uint256 localTd = cfg_.chain->getTd(head.hash(), head.number()).value_or(uint256(0));
    std::shared_ptr<PeerState> best;
    uint256 bestTd = localTd;
    peers_.forEachLocked([&](const std::shared_ptr<PeerState>& ps) {
      if (ps->ready && !ps->gone && ps->td > bestTd) {
        best = ps;
        bestTd = ps->td;
      }
    });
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
        log(cfg_, "warn", "Synchronisation failed, dropping peer",
            {{"peer", best->peer->idHex().substr(0, 16)}, {"err", r.error().message}});
        best->peer->disconnect(DiscReason::SubprotocolError);
      }
    } else if (r) {
      trigger();  // the peer may have moved on meanwhile, or another may be better
    }
  }
}

Result<uint64_t> Synchroniser::findAncestor(PeerState& ps, uint64_t remoteHeight) {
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

Result<void> Synchroniser::syncWith(const std::shared_ptr<PeerState>& ps, std::stop_token st) {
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
  log(cfg_, "info", "Synchronising with peer",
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

}  // namespace eth::p2p::ethproto
