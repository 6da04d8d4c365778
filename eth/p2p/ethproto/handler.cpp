/*
 * Ties the parts of the chain protocol service to one lifecycle and to the peer server's
 * callbacks. A peer is registered when added, and until its status is accepted any other message
 * ends the connection. After that, requests are answered directly, replies go first to whoever
 * awaits them in the synchroniser, and announcements go to the part that handles them. A failed
 * result is passed back to the caller.
 */
#include "eth/p2p/ethproto/handler.hpp"

#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethproto {

using namespace ethwire;

Handler::Handler(HandlerConfig cfg) : cfg_(std::move(cfg)) {}

Handler::~Handler() { stop(); }

// The callbacks hold a bare pointer to this handler, so it must outlive every use of the returned
// protocol.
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
  p.messageName = ethwire::messageName;
  return p;
}

void Handler::start() {
  if (running_.exchange(true)) return;
  // Hooked before the threads start, so a queued block refused later is reported to the
  // synchroniser from the outset.
  refusedHook_ = cfg_.chain->onFutureRefused([this](const Hash& h, const Error& e) { sync_.queuedRefused(h, e); });
  sync_.start();
  importer_.start();
  broadcaster_.start();
}

void Handler::stop() {
  // A second call, such as the destructor's after an explicit stop, returns here.
  if (!running_.exchange(false)) return;
  refusedHook_.reset();
  sync_.requestStop();
  importer_.requestStop();
  broadcaster_.requestStop();
  // Comes before the joins, which could otherwise wait on a thread still awaiting a peer's reply.
  peers_.releaseAll();  // requests in flight give up
  sync_.join();
  importer_.join();
  broadcaster_.join();
}

bool Handler::behindPeers() const {
  if (sync_.syncing()) return true;
  const Header head = cfg_.chain->currentHeader();
  const uint256 localTd = cfg_.chain->getTd(head.hash(), head.number).value_or(uint256(0));
  bool behind = false;
  // Strictly above: with a local total difficulty of 13, a peer at 13 does not count and one at 14
  // does.
  peers_.forEachLocked([&](const std::shared_ptr<PeerState>& ps) { behind = behind || (ps->ready && !ps->gone && ps->td > localTd); });
  return behind;
}

Result<void> Handler::onAdd(const std::shared_ptr<Peer>& p) {
  // Registered before our status goes out, because onMessage refuses peers it cannot find.
  auto ps = peers_.add(p);
  return status_.send(*ps);
}

Result<void> Handler::onMessage(const std::shared_ptr<Peer>& p, uint64_t code, BytesView payload) {
  auto ps = peers_.get(p);
  if (!ps) return fail("unknown peer");
  bool ready;
  {
    // The flag is copied so the lock is not held while the message is handled.
    std::lock_guard lk(ps->mu);
    ready = ps->ready;
  }
  if (!ready) {
    if (code != kStatusMsg) {
      p->disconnect(DiscReason::ProtocolError);
      return fail("first message is not status");
    }
    auto r = status_.receive(*ps, payload);
    if (r) broadcaster_.announcePending(ps);
    return r;
  }
  if (Responder::answers(code)) return responder_.answer(*ps, code, payload);
  switch (code) {
    case kStatusMsg:
      p->disconnect(DiscReason::ProtocolError);
      return fail("extra status message");
    case kBlockHeadersMsg:
    case kBlockBodiesMsg:
    case kReceiptsMsg:
    case kNodeDataMsg:
    case kPooledTransactionsMsg: {
      auto awaited = sync_.deliver(*ps, code, payload);
      if (!awaited) return std::unexpected(awaited.error());
      // Answers to announcements were not waited for; late replies to requests that timed out are dropped.
      if (!*awaited && code == kPooledTransactionsMsg) return broadcaster_.onPooledTransactions(ps, payload);
      return {};
    }
    case kNewBlockMsg:
      return importer_.onNewBlock(ps, payload);
    case kNewBlockHashesMsg:
      return sync_.onNewBlockHashes(*ps, payload);
    case kTransactionsMsg:
      return broadcaster_.onTransactions(ps, payload);
    case kNewPooledTransactionHashesMsg:
      return broadcaster_.onPooledHashes(ps, payload);
    default:
      return {};  // codes this version leaves unused
  }
}

}  // namespace eth::p2p::ethproto
