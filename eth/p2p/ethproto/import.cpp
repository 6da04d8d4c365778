#include "eth/p2p/ethproto/import.hpp"

#include "eth/common/boundary.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/hex.hpp"
#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethproto {

void Importer::start() {
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void Importer::requestStop() {
  thread_.request_stop();
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void Importer::join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  queue_.clear();
  held_.clear();
  bytes_ = 0;
}

namespace {
std::string shortHex(const Hash& h) { return toHex0x(BytesView(h).first(4)) + "…"; }
}  // namespace

Result<void> Importer::onNewBlock(const std::shared_ptr<PeerState>& ps, BytesView payload) {
  auto nb = ethwire::decodeNewBlock(payload);
  if (!nb) {
    ps->peer->disconnect(DiscReason::ProtocolError);
    return fail("invalid new block: " + nb.error().message);
  }
  const Hash hash = nb->block.hash();
  {
    std::lock_guard lk(ps->mu);
    ps->knownBlocks.add(hash);
    if (nb->td >= ps->td) {  // at equal weight the newer block is the peer's head
      ps->td = nb->td;
      ps->head = hash;
    }
  }
  auto& chain = *cfg_.chain;
  if (chain.getHeaderByHash(hash) || holds(hash)) return {};
  // A gap, or no room: the synchroniser fetches the block with what is missing below it, from the best peer
  // or, when it weighs no more than ours, as a branch.
  auto wantIt = [&] {
    {
      std::lock_guard lk(ps->mu);
      ps->want(hash);
    }
    wantSync_();
    return Result<void>{};
  };
  const Hash parent = nb->block.header.parentHash;
  if (!chain.getHeaderByHash(parent) && !holds(parent)) return wantIt();
  if (enqueue(ps, std::move(nb->block), payload.size()) == Queued::Full) return wantIt();
  return {};
}

Importer::Queued Importer::enqueue(const std::shared_ptr<PeerState>& ps, Block block, size_t size) {
  const Hash hash = block.hash();
  {
    std::lock_guard lk(mu_);
    if (held_.contains(hash)) return Queued::AlreadyQueued;
    if (queue_.size() >= kMaxImportQueue || bytes_ + size > kMaxImportQueueBytes) return Queued::Full;
    held_.insert(hash);
    bytes_ += size;
    queue_.push_back(Item{ps, std::move(block), hash, size});
  }
  cv_.notify_all();
  return Queued::Added;
}

bool Importer::holds(const Hash& hash) const {
  std::lock_guard lk(mu_);
  return held_.contains(hash);
}

void Importer::loop(std::stop_token st) {
  while (!st.stop_requested()) {
    std::optional<Item> item;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      if (st.stop_requested()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= item->size;
    }
    // The hash stays held while the block imports: a copy of it from another peer is not queued meanwhile.
    // The import of a propagated block finishes the handling of the peer's message: an exception that escapes
    // it is reported once and costs that peer its connection; the queue goes on.
    const std::string where = "p2p eth NewBlock import from peer " + item->from->peer->idHex().substr(0, 16);
    eth::boundary(
        where,
        [&] {
          StopUnit unit({st});  // the stop cuts the import short
          importOne(*item);
        },
        [&] { item->from->peer->disconnect(DiscReason::SubprotocolError); });
    std::lock_guard lk(mu_);
    held_.erase(item->hash);
  }
}

void Importer::importOne(const Item& item) {
  auto& chain = *cfg_.chain;
  if (chain.getHeaderByHash(item.hash)) return;  // came meanwhile, by synchronisation or from another peer
  auto r = chain.insertChain({item.block});
  if (r) {
    if (queued_ && chain.isFutureBlock(item.hash)) queued_(*item.from, item.hash);
    return;
  }
  // A parent unknown, or no room in the future queue (no verdict): the synchroniser fetches it when it can.
  if (r.error().is(ErrorKind::UnknownAncestor) || r.error().is(ErrorKind::FutureBlock)) {
    {
      std::lock_guard lk(item.from->mu);
      item.from->want(item.hash);
    }
    wantSync_();
    return;
  }
  if (r.error().is(ErrorKind::Stopped)) return;  // cut short by the stop: no verdict on the block
  if (r.error().is(ErrorKind::MachineFault)) {
    // No verdict on the block or its sender: this machine failed. The synchroniser fetches it again.
    log(cfg_, "warn", "Block import failed on this machine, will retry",
        {{"number", std::to_string(item.block.number())}, {"hash", shortHex(item.hash)}, {"err", r.error().message}});
    {
      std::lock_guard lk(item.from->mu);
      item.from->want(item.hash);
    }
    wantSync_();
    return;
  }
  log(cfg_, "warn", "Bad block from peer",
      {{"peer", item.from->peer->idHex().substr(0, 16)}, {"number", std::to_string(item.block.number())},
       {"hash", shortHex(item.hash)}, {"err", r.error().message}});
  if (badPeer_) badPeer_(*item.from);
  item.from->peer->disconnect(DiscReason::SubprotocolError);
}

}  // namespace eth::p2p::ethproto
