#include "eth/rpc/conn_set.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace eth::rpc::detail {

namespace {

std::atomic<size_t> gOpen{0};  // RPC connections of all endpoints of the process
std::atomic<uint64_t> gNextId{1};
constexpr size_t kMaxEvicting = 64;

// The descriptors RPC connections may take: the limit less the reserve, but never none at all.
size_t descriptorBudget(size_t reserve) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t lim = size_t(rl.rlim_cur);
  size_t budget = lim > reserve ? lim - reserve : 0;
  return std::max(budget, std::min<size_t>(64, lim / 4));
}

}  // namespace

ConnectionSet::ConnectionSet(size_t maxConnections, size_t fdReserve)
    : max_(maxConnections ? maxConnections : SIZE_MAX), budget_(descriptorBudget(fdReserve)) {}

ConnectionSet::~ConnectionSet() {
  std::lock_guard lk(mu_);
  gOpen -= conns_.size();
}

std::shared_ptr<Conn> ConnectionSet::claimOldestIdle() {
  std::shared_ptr<Conn> victim;
  int64_t oldest = 0;
  for (auto& [id, c] : conns_) {
    int64_t t = c->idleSince.load();
    if (t > 0 && (oldest == 0 || t < oldest)) oldest = t, victim = c;
  }
  // Claimed here (-1: evicted, which remove() counts down) so that no other new connection picks it too.
  if (!victim || !victim->idleSince.compare_exchange_strong(oldest, -1)) return nullptr;
  ++evicting_;
  return victim;
}

bool ConnectionSet::makeRoom(bool mayEvict) {
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lk(mu_);
    if (conns_.size() < max_ + evicting_ && gOpen.load() < budget_ + evicting_) return true;
    if (!mayEvict || evicting_ >= kMaxEvicting) return false;
    victim = claimOldestIdle();
    if (!victim) return false;
  }
  victim->close();
  return true;
}

std::shared_ptr<Conn> ConnectionSet::add(std::function<void()> close) {
  auto c = std::make_shared<Conn>();
  c->id = gNextId++;
  c->close = std::move(close);
  std::lock_guard lk(mu_);
  conns_.emplace(c->id, c);
  ++gOpen;
  return c;
}

void ConnectionSet::remove(const Conn& c) {
  c.gone->store(true);
  std::lock_guard lk(mu_);
  if (conns_.erase(c.id) == 0) return;
  --gOpen;
  if (c.idleSince.load() == -1 && evicting_ > 0) --evicting_;
}

bool ConnectionSet::evictIdle() {
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard lk(mu_);
    victim = claimOldestIdle();
    if (!victim) return false;
  }
  victim->close();
  return true;
}

void ConnectionSet::cancelAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, c] : conns_) c->gone->store(true);
}

size_t ConnectionSet::size() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace eth::rpc::detail
