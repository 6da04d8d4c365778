#include "eth/p2p/ethproto/sync.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

#include "eth/common/boundary.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/hex.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

namespace {
std::string shortHex(const Hash& h) { return toHex0x(BytesView(h).first(4)) + "…"; }

// Whether the peer is held back from being asked (ps.mu held): its last blocks wait in the future queue, the
// local head has not moved since and the earliest of them is not due. A hold that has ended is dropped.
bool heldBack(PeerState& ps, const Hash& localHead, uint64_t now) {
  if (!ps.futureHold) return false;
  if (ps.futureHold->head == localHead && now < ps.futureHold->until) return true;
  ps.futureHold.reset();
  return false;
}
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

Result<std::vector<Header>> Synchroniser::fetchHeaders(PeerState& ps, HashOrNumber origin, uint64_t amount,
                                                       bool reverse) {
  auto reply = request(ps, kGetBlockHeadersMsg, kBlockHeadersMsg, [&](uint64_t id) {
    return encode(GetBlockHeaders{id, origin, amount, 0, reverse});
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

// ---------------------------------------------------------------- announcements

Result<void> Synchroniser::onNewBlockHashes(PeerState& ps, BytesView payload) {
  auto ann = decodeAnnouncements(payload);
  if (!ann) {
    ps.peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid message " + std::to_string(kNewBlockHashesMsg) + ": " + ann.error().message);
  }
  std::vector<Hash> unknown;
  for (const auto& a : *ann)
    if (!cfg_.chain->getHeaderByHash(a.hash)) unknown.push_back(a.hash);
  {
    std::lock_guard lk(ps.mu);
    for (const auto& a : *ann) ps.knownBlocks.add(a.hash);
    for (const auto& h : unknown) ps.want(h);
  }
  if (!unknown.empty()) trigger();
  return {};
}

// ---------------------------------------------------------------- synchronisation

bool Synchroniser::exchange(std::string_view what, PeerState& ps, std::stop_token st,
                            const std::function<Result<void>()>& f) {
  // The peer's replies are handled here: a unit of outside work. An exception that escapes is reported once and
  // costs the peer its connection, as a reply that breaks the protocol would.
  const std::string where = "p2p eth " + std::string(what) + " with peer " + ps.peer->idHex().substr(0, 16);
  std::optional<Result<void>> r = eth::boundary(
      where, [&]() -> std::optional<Result<void>> { return f(); }, [] { return std::nullopt; });
  if (!r) {
    holdFailed(ps);
    ps.peer->disconnect(DiscReason::SubprotocolError);
    return false;
  }
  if (*r) return true;
  if (st.stop_requested()) return false;
  if (!r->error().is(ErrorKind::MachineFault)) holdFailed(ps);
  dropPeer(ps, r->error());
  return false;
}

std::chrono::milliseconds Synchroniser::failedHold() const {
  const auto& clique = cfg_.chain->config().clique;
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(clique ? clique->period : 0), kMinFailedHold);
}

void Synchroniser::holdFailed(const PublicKey& pub) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(failedMu_);
  std::erase_if(failed_, [&](const auto& kv) { return kv.second <= now; });
  // Bounded: past it (that many peers failing within one hold) a newcomer is not held.
  if (failed_.size() >= kMaxFailedHolds && !failed_.contains(pub)) return;
  failed_[pub] = now + failedHold();
}

void Synchroniser::noteQueued(const PeerState& ps, const Hash& hash) {
  std::lock_guard lk(queuedMu_);
  if (!queuedFrom_.emplace(hash, ps.peer->pub()).second) return;  // the first sender queued it
  queuedOrder_.push_back(hash);
  if (queuedOrder_.size() > kMaxQueuedSenders) {
    queuedFrom_.erase(queuedOrder_.front());
    queuedOrder_.pop_front();
  }
}

void Synchroniser::queuedRefused(const Hash& hash, const Error& err) {
  PublicKey pub;
  {
    std::lock_guard lk(queuedMu_);
    auto it = queuedFrom_.find(hash);
    if (it == queuedFrom_.end()) return;
    pub = it->second;
    queuedFrom_.erase(it);
    std::erase(queuedOrder_, hash);
  }
  holdFailed(pub);
  for (const auto& ps : peers_.all()) {
    if (ps->peer->pub() != pub) continue;
    log(cfg_, "warn", "Queued block from peer refused",
        {{"peer", ps->peer->idHex().substr(0, 16)}, {"hash", shortHex(hash)}, {"err", err.message}});
    ps->peer->disconnect(DiscReason::SubprotocolError);
  }
}

bool Synchroniser::failedRecently(const PeerState& ps) {
  std::lock_guard lk(failedMu_);
  auto it = failed_.find(ps.peer->pub());
  if (it == failed_.end()) return false;
  if (std::chrono::steady_clock::now() < it->second) return true;
  failed_.erase(it);
  return false;
}

void Synchroniser::loop(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  Hash still = cfg_.chain->currentHeader().hash();  // the head, and since when it has not moved
  auto stillSince = Clock::now();
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, st, cfg_.syncInterval, [&] { return wanted_; });
      wanted_ = false;
    }
    if (st.stop_requested()) return;
    const auto now = Clock::now();
    const Hash head = cfg_.chain->currentHeader().hash();
    const bool askTips = head == still && now - stillSince >= cfg_.syncInterval;
    if (head != still || askTips) {
      still = head;
      stillSince = now;
    }
    if (round(st, askTips)) trigger();
  }
}

bool Synchroniser::round(std::stop_token st, bool askTips) {
  const Header head = cfg_.chain->currentHeader();
  const Hash headHash = head.hash();
  // The head moved since the failure began: what failed was imported another way (the import queue).
  if (machineFailing_.on() && headHash != failedAtHead_) machineWorks();
  const uint64_t now = cfg_.chain->now();
  uint256 localTd = cfg_.chain->getTd(headHash, head.number).value_or(uint256(0));
  std::shared_ptr<PeerState> best;
  uint256 bestTd = localTd;
  Hash bestHead;
  peers_.forEachLocked([&](const std::shared_ptr<PeerState>& ps) {
    if (ps->ready && !ps->gone && ps->td > bestTd && !heldBack(*ps, headHash, now) && !failedRecently(*ps)) {
      best = ps;
      bestTd = ps->td;
      bestHead = ps->head;
    }
  });
  stored_ = false;
  if (best) {
    syncing_ = true;
    // When blocks were stored the peer may have moved on meanwhile, or another may be better: the caller looks
    // again. Blocks only queued as future blocks are no progress: the peer is held back instead.
    (void)exchange("synchronisation", *best, st, [&] { return syncWith(best, bestHead, st); });
    syncing_ = false;
  }
  if (st.stop_requested()) return stored_;
  fetchWanted(st);
  if (askTips && !stored_) {
    const Header tipHead = cfg_.chain->currentHeader();
    const Hash tipHash = tipHead.hash();
    for (const auto& ps : peers_.all()) {
      {
        std::lock_guard lk(ps->mu);
        if (!ps->ready || ps->gone || heldBack(*ps, tipHash, now) || failedRecently(*ps)) continue;
      }
      if (st.stop_requested()) return stored_;
      (void)exchange("tip probe", *ps, st, [&] { return askTip(ps, tipHead.number); });
    }
    fetchWanted(st);
  }
  return stored_;
}

Result<void> Synchroniser::askTip(const std::shared_ptr<PeerState>& ps, uint64_t localNumber) {
  const uint64_t from = localNumber > kTipProbeBack ? localNumber - kTipProbeBack : 0;
  auto hs = fetchHeaders(*ps, HashOrNumber{std::nullopt, from}, kTipProbeAmount);
  if (!hs) return std::unexpected(hs.error());
  if (hs->empty()) return {};  // its chain ends further below
  for (size_t i = 0; i < hs->size(); ++i) {
    if ((*hs)[i].number != from + i) return fail("headers out of order");
    if (i > 0 && (*hs)[i].parentHash != (*hs)[i - 1].hash()) return fail("headers do not link up");
  }
  const Hash tip = hs->back().hash();
  if (cfg_.chain->getHeaderByHash(tip)) return {};
  std::lock_guard lk(ps->mu);
  ps->want(tip);
  return {};
}

void Synchroniser::dropPeer(PeerState& ps, const Error& err) {
  {
    std::lock_guard lk(ps.mu);
    if (ps.gone) return;
  }
  if (err.is(ErrorKind::MachineFault)) {  // this machine failed, not the peer: the next round tries again
    if (!machineFailing_.begin()) return;  // logged once a period
    failedAtHead_ = cfg_.chain->currentHeader().hash();
    log(cfg_, "warn", "Synchronisation failed on this machine", {{"err", err.message}});
    return;
  }
  if (err.is(ErrorKind::Stopped)) return;  // the node's stop cut the work short: nothing the peer did
  log(cfg_, "warn", "Synchronisation failed, dropping peer",
      {{"peer", ps.peer->idHex().substr(0, 16)}, {"err", err.message}});
  ps.peer->disconnect(DiscReason::SubprotocolError);
}

void Synchroniser::machineWorks() {
  if (!machineFailing_.end()) return;
  log(cfg_, "info", "Synchronisation resumed on this machine",
      {{"head", std::to_string(cfg_.chain->currentHeader().number)}});
}

void Synchroniser::fetchWanted(std::stop_token st) {
  const uint64_t now = cfg_.chain->now();
  for (const auto& ps : peers_.all()) {
    std::deque<Hash> want;
    {
      const Hash head = cfg_.chain->currentHeader().hash();
      std::lock_guard lk(ps->mu);
      // A held peer keeps its wants for later.
      if (!ps->ready || ps->gone || heldBack(*ps, head, now) || failedRecently(*ps)) continue;
      want.swap(ps->wanted);
    }
    // Newest first: its branch usually holds the older ones.
    for (auto it = want.rbegin(); it != want.rend() && !st.stop_requested(); ++it) {
      if (cfg_.chain->getHeaderByHash(*it)) continue;
      if (!exchange("branch fetch", *ps, st, [&] { return fetchBranch(ps, *it, st); })) break;
      std::lock_guard lk(ps->mu);
      if (ps->futureHold) {  // held back by this fetch: what is left is asked for when the hold ends
        for (auto rest = std::next(it); rest != want.rend(); ++rest) ps->want(*rest);
        break;
      }
    }
  }
}

Result<void> Synchroniser::fetchBranch(const std::shared_ptr<PeerState>& ps, const Hash& head, std::stop_token st) {
  auto& chain = *cfg_.chain;
  std::vector<Header> branch;  // newest first
  Hash want = head;
  bool linked = false;
  while (!linked) {
    if (st.stop_requested()) return {};
    if (branch.size() >= kMaxBranchFetch) {
      log(cfg_, "info", "Branch too deep to fetch backwards, synchronising",
          {{"peer", ps->peer->idHex().substr(0, 16)}, {"hash", shortHex(head)}});
      return syncWith(ps, head, st);
    }
    // Asked backwards from the hash; a server that walks its canonical chain by number may leave the branch
    // early, so only the part that links by parent hash is taken, at least the block asked for.
    auto hs = fetchHeaders(*ps, HashOrNumber{want, 0}, std::min(kMaxHeaderFetch, kMaxBranchFetch - branch.size()),
                           true);
    if (!hs) return std::unexpected(hs.error());
    if (hs->empty() || (*hs)[0].hash() != want) return fail("peer does not serve a block it holds");
    for (auto& h : *hs) {
      if (h.hash() != want) break;
      if (!branch.empty() && h.number + 1 != branch.back().number) return fail("headers do not link up");
      if (h.number == 0) return fail("no common ancestor");
      want = h.parentHash;
      branch.push_back(std::move(h));
      if (chain.getHeader(want, branch.back().number - 1)) {
        linked = true;
        break;
      }
    }
  }
  std::reverse(branch.begin(), branch.end());
  log(cfg_, "info", "Importing branch from peer",
      {{"peer", ps->peer->idHex().substr(0, 16)}, {"from", std::to_string(branch.front().number)},
       {"to", std::to_string(branch.back().number)}, {"hash", shortHex(head)}});
  for (size_t i = 0; i < branch.size() && !st.stop_requested(); i += kMaxHeaderFetch) {
    size_t end = std::min<size_t>(branch.size(), i + kMaxHeaderFetch);
    auto in = importHeaders(*ps, std::vector<Header>(std::make_move_iterator(branch.begin() + i),
                                                     std::make_move_iterator(branch.begin() + end)));
    if (!in) return std::unexpected(in.error());
    if (!*in) break;  // queued as future blocks: the rest would be queued behind them
  }
  return {};
}

Result<uint64_t> Synchroniser::findAncestor(PeerState& ps, uint64_t remoteHeight) {
  auto& chain = *cfg_.chain;
  uint64_t top = std::min(chain.currentHeader().number, remoteHeight);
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

Result<void> Synchroniser::syncWith(const std::shared_ptr<PeerState>& ps, const Hash& remoteHead,
                                    std::stop_token st) {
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
    const size_t n = hs->size();
    auto in = importHeaders(*ps, std::move(*hs));
    if (!in) return std::unexpected(in.error());
    if (!*in) break;  // queued as future blocks: the rest would be queued behind them
    next += n;
  }
  return {};
}

Result<bool> Synchroniser::importHeaders(PeerState& ps, std::vector<Header> headers) {
  std::vector<Hash> hashes;
  for (const auto& h : headers) hashes.push_back(h.hash());
  auto bodies = fetchBodies(ps, hashes);
  if (!bodies) return std::unexpected(bodies.error());
  std::vector<Block> blocks;
  for (size_t i = 0; i < headers.size(); ++i) {
    Body& b = (*bodies)[i];
    if (unclesHash(b.uncles) != headers[i].uncleHash) return fail("body does not match its header");
    blocks.push_back(Block{std::move(headers[i]), std::move(b.transactions), std::move(b.uncles)});
  }
  {
    std::lock_guard lk(ps.mu);
    for (const auto& h : hashes) ps.knownBlocks.add(h);
  }
  auto& chain = *cfg_.chain;
  // insertChain takes every block or fails; a block it took that the chain does not hold was queued as a
  // future block, and so were those after it. The ones held before are a prefix.
  auto holds = [&](size_t from) {
    while (from < blocks.size() && chain.getHeaderByHash(hashes[from])) ++from;
    return from;
  };
  const size_t before = holds(0);
  auto r = [&] {
    StopUnit unit({thread_.get_stop_token()});  // the stop cuts the import short
    return chain.insertChain(blocks);
  }();
  // Neither this machine's failure nor the stop is a verdict on the blocks, nor is a full future queue (what
  // found no room is asked for again as any queued block is).
  if (!r && (r.error().is(ErrorKind::MachineFault) || r.error().is(ErrorKind::Stopped))) return std::unexpected(r.error());
  if (!r && !r.error().is(ErrorKind::FutureBlock)) return fail("bad block: " + r.error().message);
  machineWorks();
  const size_t in = holds(before);
  if (in > before) stored_ = true;
  if (in == blocks.size()) return true;
  for (size_t i = in; i < blocks.size(); ++i)
    if (chain.isFutureBlock(hashes[i])) noteQueued(ps, hashes[i]);
  const Header& ahead = blocks[in].header;
  log(cfg_, "info", "Blocks from peer are ahead of the local clock, queued",
      {{"peer", ps.peer->idHex().substr(0, 16)}, {"number", std::to_string(ahead.number)},
       {"time", std::to_string(ahead.time)}, {"now", std::to_string(chain.now())}});
  std::lock_guard lk(ps.mu);
  ps.futureHold = PeerState::FutureHold{chain.currentHeader().hash(), ahead.time};
  // What found the future queue full is neither stored nor queued: asked for again once the hold ends (the
  // branch of the last block brings those before it).
  if (!chain.isFutureBlock(hashes.back())) ps.want(hashes.back());
  return false;
}

}  // namespace eth::p2p::ethproto
