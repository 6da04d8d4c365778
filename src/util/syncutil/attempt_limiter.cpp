/*
 * Counts failed and running attempts in two tables, one by client and one by scope. Begin claims a
 * place in both under the mutex, or in neither, and the returned Attempt gives it back through end
 * and finish. Expired slots are reset or dropped when a later call meets them, so no timer is
 * needed. An Attempt holds a plain pointer to its limiter, which has to outlive it.
 */
#include "src/util/syncutil/attempt_limiter.hpp"

#include <utility>

namespace vyn::util::syncutil {

AttemptLimiter::Attempt& AttemptLimiter::Attempt::operator=(Attempt&& o) noexcept {
  if (this != &o) {
    // A claim still held here ends first, without a failure; overwriting it would leave its
    // running counts raised for good.
    end(false);
    owner_ = std::exchange(o.owner_, nullptr);
    client_ = std::move(o.client_);
    scope_ = std::move(o.scope_);
    firstRefusal_ = o.firstRefusal_;
  }
  return *this;
}

void AttemptLimiter::Attempt::end(bool failed) {
  if (!owner_) return;
  // owner_ is cleared before the call, so a claim ends once: after Failed() the destructor finds
  // null and does nothing.
  std::exchange(owner_, nullptr)->finish(client_, scope_, failed);
}

std::string AttemptLimiter::HostOf(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto end = remote.find(']');
    return std::string(remote.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = remote.rfind(':');
  // One colon: host and port. More: an IPv6 address without brackets (and so without a port).
  if (colon != std::string_view::npos && remote.find(':') == colon) return std::string(remote.substr(0, colon));
  return std::string(remote);
}

AttemptLimiter::slot* AttemptLimiter::get(table& t, std::string_view key, std::chrono::steady_clock::time_point now) {
  auto expired = [&](const slot& s) { return now - s.start >= cfg_.window; };
  auto it = t.find(key);
  if (it == t.end()) {
    if (t.size() >= cfg_.maxTracked) {
      std::erase_if(t, [&](const auto& kv) { return kv.second.running == 0 && expired(kv.second); });
      if (t.size() >= cfg_.maxTracked) {
        // Full of live keys: the oldest one without a running attempt makes room.
        auto victim = t.end();
        for (auto i = t.begin(); i != t.end(); ++i)
          if (i->second.running == 0 && (victim == t.end() || i->second.start < victim->second.start)) victim = i;
        if (victim == t.end()) return nullptr;
        t.erase(victim);
      }
    }
    it = t.emplace(std::string(key), slot{now}).first;
  } else if (expired(it->second)) {
    // running is kept, as those attempts are still open and finish will subtract them.
    it->second.start = now;
    it->second.failures = 0;
    it->second.refusedLogged = false;
  }
  return &it->second;
}

AttemptLimiter::Attempt AttemptLimiter::Begin(std::string_view client, std::string_view scope) {
  const auto now = clock_();
  Attempt a;
  std::lock_guard g(mu_);
  slot* c = get(clients_, client, now);
  slot* s = get(scopes_, scope, now);
  // With perClient 10, 7 failures and 3 running attempts refuse the next one. A null slot, from a
  // table full of running keys, counts as full.
  const bool clientFull = !c || c->failures + c->running >= cfg_.perClient;
  const bool scopeFull = !s || s->failures + s->running >= cfg_.perScope;
  if (clientFull || scopeFull) {
    slot* by = clientFull ? c : s;
    if (by && !by->refusedLogged) {
      by->refusedLogged = true;
      a.firstRefusal_ = true;
    }
    return a;
  }
  ++c->running;
  ++s->running;
  a.owner_ = this;
  a.client_ = std::string(client);
  a.scope_ = std::string(scope);
  return a;
}

// running drops however the attempt ended. With a 60s window opened at 0, a failure at 70 opens a
// new window at 70 holding one failure.
void AttemptLimiter::finish(const std::string& client, const std::string& scope, bool failed) {
  const auto now = clock_();
  std::lock_guard g(mu_);
  for (auto [t, key] : {std::pair{&clients_, &client}, std::pair{&scopes_, &scope}}) {
    auto it = t->find(*key);
    if (it == t->end()) continue;  // cannot happen: a key with a running attempt is never dropped
    slot& sl = it->second;
    if (sl.running) --sl.running;
    if (!failed) continue;
    // A failure after the window passed opens a new one.
    if (now - sl.start >= cfg_.window) {
      sl.start = now;
      sl.failures = 0;
      sl.refusedLogged = false;
    }
    ++sl.failures;
  }
}

}  // namespace vyn::util::syncutil
