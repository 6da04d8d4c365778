/*
 * Keeps one state per peer public key and bounds what is remembered of each peer. Where both locks
 * are held, the set's is taken first, then the peer's; adding, removing and releasing drop the
 * set's lock before release takes the peer's. States are shared pointers, so one taken out of the
 * map stays valid for those still holding it.
 */
#include "eth/p2p/ethproto/peers.hpp"

#include <algorithm>

namespace eth::p2p::ethproto {

void KnownSet::add(const Hash& h) {
  // Hearing a hash again does not renew it, as the oldest insertion leaves first: with a cap of 2,
  // adding a, b, a, c forgets a.
  if (!set_.insert(h).second) return;
  order_.push_back(h);
  if (order_.size() > cap_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

void PeerState::release() {
  std::lock_guard lk(mu);
  gone = true;
  cv.notify_all();
}

void PeerState::want(const Hash& h) {
  if (std::find(wanted.begin(), wanted.end(), h) != wanted.end()) return;
  wanted.push_back(h);
  if (wanted.size() > kMaxWanted) wanted.pop_front();
}

std::shared_ptr<PeerState> PeerSet::add(const std::shared_ptr<Peer>& p) {
  auto ps = std::make_shared<PeerState>();
  ps->peer = p;
  std::shared_ptr<PeerState> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = peers_[p->pub()];
    old = slot;  // a connection the server replaced with this one
    slot = ps;
  }
  if (old) old->release();
  return ps;
}

void PeerSet::remove(const std::shared_ptr<Peer>& p) {
  std::shared_ptr<PeerState> ps;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(p->pub());
    if (it == peers_.end() || it->second->peer != p) return;
    ps = it->second;
    peers_.erase(it);
  }
  ps->release();
}

std::shared_ptr<PeerState> PeerSet::get(const std::shared_ptr<Peer>& p) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p->pub());
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PeerState>> PeerSet::all() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<PeerState>> out;
  for (const auto& [k, ps] : peers_) out.push_back(ps);
  return out;
}

void PeerSet::forEachLocked(const std::function<void(const std::shared_ptr<PeerState>&)>& f) const {
  std::lock_guard lk(mu_);
  for (const auto& [k, ps] : peers_) {
    // f runs with both mutexes held and neither is recursive, so it must not lock ps->mu or call a
    // set method that locks.
    std::lock_guard pl(ps->mu);
    f(ps);
  }
}

size_t PeerSet::readyCount() const {
  size_t n = 0;
  forEachLocked([&](const std::shared_ptr<PeerState>& ps) { n += ps->ready ? 1 : 0; });
  return n;
}

void PeerSet::releaseAll() {
  for (auto& ps : all()) ps->release();
}

}  // namespace eth::p2p::ethproto
