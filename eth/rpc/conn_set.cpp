#include "eth/rpc/conn_set.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "eth/common/fd_budget.hpp"

namespace eth::rpc {

namespace {

std::atomic<uint64_t> gNextId{1};
constexpr size_t kMaxEvicting = 64;
std::atomic<size_t> gEvicting{0};  // connections of every set told to close, not yet gone

// Every set of the process, so that a listener short of the process's budget can close an idle connection of
// another: a flood of idle connections on one port then cannot keep the others from being served.
std::mutex gSetsMu;
std::vector<ConnectionSet*> gSets;

}  // namespace

ConnectionSet::ConnectionSet(size_t maxConnections, size_t fdReserve, size_t reserve)
    : max_(maxConnections ? maxConnections : SIZE_MAX), budget_(fd::budget(fdReserve)), reserve_(maxConnections ? reserve : 0) {
  std::lock_guard lk(gSetsMu);
  gSets.push_back(this);
}

ConnectionSet::~ConnectionSet() {
  {
    std::lock_guard lk(gSetsMu);
    std::erase(gSets, this);
  }
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < conns_.size(); ++i) fd::release();
  gEvicting -= evicting_;
}

int64_t ConnectionSet::oldestIdle() const {
  std::lock_guard lk(mu_);
  int64_t oldest = 0;
  for (auto& [id, c] : conns_) {
    if (c->reserved) continue;
    int64_t t = c->idleSince.load();
    if (t > 0 && (oldest == 0 || t < oldest)) oldest = t;
  }
  return oldest;
}

std::shared_ptr<Conn> ConnectionSet::claimAnywhere() {
  std::lock_guard lk(gSetsMu);
  if (gEvicting.load() >= kMaxEvicting) return nullptr;
  ConnectionSet* best = nullptr;
  int64_t oldest = 0;
  for (auto* s : gSets) {
    int64_t t = s->oldestIdle();
    if (t > 0 && (oldest == 0 || t < oldest)) oldest = t, best = s;
  }
  if (!best) return nullptr;
  std::lock_guard slk(best->mu_);
  return best->claimOldestIdle();
}

std::shared_ptr<Conn> ConnectionSet::claimOldestIdle() {
  std::shared_ptr<Conn> victim;
  int64_t oldest = 0;
  for (auto& [id, c] : conns_) {
    if (c->reserved) continue;  // the reserve makes room among its own
    int64_t t = c->idleSince.load();
    if (t > 0 && (oldest == 0 || t < oldest)) oldest = t, victim = c;
  }
  // Claimed here (-1: evicted, which remove() counts down) so that no other new connection picks it too.
  if (!victim || !victim->idleSince.compare_exchange_strong(oldest, -1)) return nullptr;
  ++evicting_;
  ++gEvicting;
  return victim;
}

bool ConnectionSet::makeRoom(bool mayEvict) {
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lk(mu_);
    const bool underCap = conns_.size() - reservedIn_ < max_ + evicting_;
    if (underCap && fd::held() < budget_ + gEvicting.load()) return true;
    if (!underCap) {
      // Past this listener's cap: one of its own connections makes room.
      if (!mayEvict || evicting_ >= kMaxEvicting) return false;
      victim = claimOldestIdle();
      if (!victim) return false;
    }
  }
  // Past the process's budget: the connection idle the longest, of whichever listener.
  if (!victim) victim = claimAnywhere();
  if (!victim) return false;
  victim->close();
  return true;
}

ConnectionSet::Room ConnectionSet::admit(bool mayEvict) {
  if (makeRoom(mayEvict)) return Room::Taken;
  if (reserve_ == 0) return Room::Refused;
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lk(mu_);
    // The reserve never takes the descriptors kept for the node's own work.
    if (fd::held() >= budget_ + gEvicting.load()) return Room::Refused;
    if (reserved_ >= reserve_ + trialEvicting_) {
      // Full: the connection on trial the longest makes room (none on trial: every place serves a request).
      int64_t oldest = 0;
      for (auto& [id, c] : conns_) {
        const int64_t t = c->reserved ? c->trialSince.load() : 0;
        if (t > 0 && (oldest == 0 || t < oldest)) oldest = t, victim = c;
      }
      if (!victim || !victim->trialSince.compare_exchange_strong(oldest, -1)) return Room::Refused;
      ++trialEvicting_;
    }
    ++reserved_;
  }
  if (victim) victim->close();
  return Room::Trial;
}

std::shared_ptr<Conn> ConnectionSet::add(std::function<void()> close, bool reserved) {
  auto c = std::make_shared<Conn>();
  c->id = gNextId++;
  c->close = std::move(close);
  c->reserved = reserved;
  if (reserved) c->trialSince = eth::steadyNs();
  std::lock_guard lk(mu_);
  if (reserved) ++reservedIn_;
  conns_.emplace(c->id, c);
  fd::take();
  return c;
}

void ConnectionSet::remove(const Conn& c) {
  c.gone->store(true);
  std::lock_guard lk(mu_);
  if (conns_.erase(c.id) == 0) return;
  fd::release();
  if (c.reserved) {
    --reservedIn_;
    if (reserved_ > 0) --reserved_;
    if (c.trialSince.load() == -1 && trialEvicting_ > 0) --trialEvicting_;
  }
  if (c.idleSince.load() == -1 && evicting_ > 0) {
    --evicting_;
    --gEvicting;
  }
}

bool ConnectionSet::evictIdle() {
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lk(mu_);
    victim = claimOldestIdle();
  }
  if (!victim) victim = claimAnywhere();
  if (!victim) return false;
  victim->close();
  return true;
}

void ConnectionSet::cancelAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, c] : conns_) c->gone->store(true);
}

void ConnectionSet::shutdownAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, c] : conns_)
    if (int fd = c->fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

size_t ConnectionSet::size() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void ConnectionSet::tellBusy(int socketFd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
      "too many connections\r\n";
  (void)::send(socketFd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void keepForever(std::shared_ptr<void> abandoned) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lk(mu);
  kept->push_back(std::move(abandoned));
}

}  // namespace eth::rpc
