#pragma once
// The connections of one listener (the HTTP, WebSocket and IPC endpoints, the node's key service): their
// number against the listener's cap and against the process's share of file descriptors, and which idle
// connection (one waiting for a request, or holding part of one) to close to make room for a new one.
//
// Descriptors: every listener of the process counts against one budget (eth/common/fd_budget.hpp), the
// descriptor limit less a reserve that stays free for the node's own work (databases, peers, files), so a
// flood of connections can never starve it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "eth/common/boundary.hpp"
#include "eth/common/steady_ns.hpp"

namespace eth::rpc {

struct Conn {
  uint64_t id = 0;
  // Raised when the connection has ended (or its endpoint stops): calls still running for it are aborted.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  // Since when (steady clock, ns) it has waited for a request (or held part of one) and may be closed for room;
  // 0 while a request of it is handled or answered, and for WebSocket connections.
  std::atomic<int64_t> idleSince{0};
  std::function<void()> close;  // closes it on its own I/O context; set before it is added
  // Its socket, for shutdownAll (-1: none given). Set by its session once, read under the set's lock.
  std::atomic<int> fd{-1};
  // Taken past the cap into the set's reserve (admit): only a request that may use the reserve is served on
  // it. Since when (steady clock, ns) it has waited for that request's head (0: the head came; -1: closed to
  // make room for another on trial).
  bool reserved = false;
  std::atomic<int64_t> trialSince{0};

  // The head came while on trial: false when it was closed for room meanwhile.
  bool endTrial() {
    int64_t t = trialSince.load();
    while (t > 0 && !trialSince.compare_exchange_weak(t, 0)) {
    }
    return t != -1;
  }

  // Waiting for a request / working on one. A connection chosen to be closed (-1) stays so.
  void markIdle() {
    int64_t e = 0;
    idleSince.compare_exchange_strong(e, eth::steadyNs());
  }
  void markBusy() {
    int64_t e = idleSince.load();
    while (e > 0 && !idleSince.compare_exchange_weak(e, 0)) {
    }
  }
};

// Calls of one endpoint running on the server's workers: the endpoint's stop() waits for them (their answers
// are posted to its I/O contexts, which must outlive them), for a bounded time: an endpoint whose calls run
// on past it leaves its contexts to them (the process is ending). The runtime keeps the count of a request
// (Workers::Arrival::calls): from its admission to its answer; waitNone() is called only after the endpoint's
// I/O threads have ended, when no request is admitted any more.
class InflightCalls {
 public:
  void started() {
    if (++count_ == 0) wake();
  }
  void ended() {
    if (--count_ == 0) wake();
  }
  // False when calls were still running once `limit` had passed.
  bool waitNone(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ <= 0; });
  }

 private:
  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> count_{0};
};

class ConnectionSet {
 public:
  // reserve: connections past the cap taken on trial (see admit); 0: none.
  ConnectionSet(size_t maxConnections, size_t fdReserve, size_t reserve = 0);
  ~ConnectionSet();

  // Whether a new connection may be taken: below the cap (and the process's budget), or once an idle
  // connection has been told to close: past the cap this set's own idle the longest (when mayEvict), past the
  // process's budget the one idle the longest of any set. False: refuse it.
  bool makeRoom(bool mayEvict);
  // makeRoom, and past the cap (within the process's budget) a place in the reserve: the connection is taken
  // on trial, its head read (within the session's header timeout) and only a request that may use the reserve
  // served, every other refused as when there is no room. When every place is on trial, the one on trial the
  // longest makes room: a place is never held by a connection that sends nothing, and one whose head comes at
  // once (the node's own, on the loopback) is never the one closed. Its places are counted from here; the
  // connection is added with reserved set, and its place given back when it is removed.
  enum class Room { Taken, Trial, Refused };
  Room admit(bool mayEvict);
  std::shared_ptr<Conn> add(std::function<void()> close, bool reserved = false);
  void remove(const Conn& c);
  // Closes the connection idle the longest (when out of descriptors): this set's, else any set's; false when
  // none is idle.
  bool evictIdle();
  // Raises every connection's gone flag (the endpoint is stopping).
  void cancelAll();
  // Shuts down the socket of every connection still in the set, from any thread (its peer sees it end): for
  // an endpoint whose I/O contexts no longer run. A session leaves the set before its socket is closed.
  void shutdownAll();
  size_t size() const;

  // Tells a new connection that cannot be taken why (503 "too many connections"), without blocking: the socket
  // is new, so the short answer fits its send buffer. The caller closes it.
  static void tellBusy(int socketFd);

 private:
  // The connection idle the longest, marked as being closed and counted in evicting_; null when none is
  // idle. Called with mu_ held.
  std::shared_ptr<Conn> claimOldestIdle();
  // Since when the connection idle the longest has waited (0: none is idle).
  int64_t oldestIdle() const;
  // claimOldestIdle of the set whose idle connection has waited the longest, of all sets of the process.
  static std::shared_ptr<Conn> claimAnywhere();

  size_t max_;
  size_t budget_;
  size_t reserve_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
  size_t evicting_ = 0;  // told to close, not yet gone
  size_t reserved_ = 0;  // places of the reserve taken (admitted, added or not yet), guarded by mu_
  size_t reservedIn_ = 0;  // of those, in conns_
  size_t trialEvicting_ = 0;  // of those, on trial and told to close, not yet gone
};

// Keeps what an endpoint left to calls that did not stop for the rest of the process, reachable, so leak
// checkers do not report what it holds.
void keepForever(std::shared_ptr<void> abandoned);

// The end of a stop whose units did not all end in its time: the units still running post to what the owner
// (an endpoint, the key service) holds in `impl`. Reports it once (`where`, `what`), leaves that state to them
// for the rest of the process (keepForever), and puts in its place the one `makeFresh(old)` returns: only what
// the stopped owner still answers with (its settings, its port), nothing the units reach.
template <class Impl, class MakeFresh>
void leaveToRunningUnits(std::unique_ptr<Impl>& impl, std::string_view where, std::string_view what,
                         MakeFresh&& makeFresh) {
  reportEscape(where, what);
  std::unique_ptr<Impl> fresh = std::forward<MakeFresh>(makeFresh)(std::as_const(*impl));
  keepForever(std::shared_ptr<Impl>(impl.release()));
  impl = std::move(fresh);
}

}  // namespace eth::rpc
