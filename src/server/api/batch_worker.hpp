#pragma once
// The settlement of queued access charges: a periodic worker and the flush run it performs.
//
// A run counts the queued charges of all spaces, decides from that count, the threshold and the run number
// (every full-flush-period-th run flushes whatever is queued) whether to flush, and then takes at most
// batch_flush_max charges of the default space, groups them by tenant and settles each group through its
// context writer and a guarantor batch. Runs are strictly one at a time (the caller's mutex).
//
// Charges of other spaces stay queued without taking the default space's share of a run: the run reads past
// them. A legacy charge whose content cannot be mapped to a tenant is left queued for a later run rather
// than booked to a made-up tenant.
//
// Crash safety comes from the settlement journal (server/trans/settle.hpp): a run killed at any point leaves
// every charge either queued, settled once, or recorded as in flight, and the next run resolves the journal
// before settling anything.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "src/channel/batch.hpp"
#include "src/errors/errors.hpp"
#include "src/server/svc/service.hpp"

namespace vyn::server::api {

struct FlushSettings {
  int64_t flushMax = 100000;
  int64_t threshold = 1;
  int64_t fullFlushPeriod = 10;
};

struct FlushEnv {
  std::shared_ptr<vyn_db::ChannelDB> channelDB;
  trans::TransManPtr kmsTransMan;
  std::function<errors::Result<eth::Address>()> defaultSpace;  // the configured space, required
  channel::WriteContextBatch writeContext;
  std::function<errors::Result<eth::Address>(const eth::Address& content)> mapObjToTenant;
  std::function<FlushSettings()> settings;
  const log::Log* lg = nullptr;
};

// One flush run. mu is held for the whole run; runCount is this node's run counter (read and written under
// mu). maxOverride replaces flushMax for this run alone.
errors::Result<void> BatchProcessor(const FlushEnv& env, std::mutex& mu, int64_t& runCount,
                                    std::optional<int64_t> maxOverride = std::nullopt);

// The periodic worker: runs the action one interval after the previous run started (at once when a run took
// longer), until shut down. A stop request is taken between runs only: a run in progress finishes first.
//
// It also runs what is asked of it outside the schedule (the administrators' flush), one such run at a time,
// on the same thread: the asker waits for the outcome as long as it likes and may leave, the run goes on
// and the service's stop waits for it as for a scheduled run.
class Worker final : public svc::ServiceTask {
 public:
  // A run asked for outside the schedule and, once it has ended, its outcome.
  class Asked {
   public:
    // The outcome once the run has ended; none while it goes on. Waits at most `wait` for it, and returns
    // early with none once the unit the caller runs is aborted (eth::waitInUnit: woken at once).
    std::optional<errors::Result<void>> Await(std::chrono::nanoseconds wait) const;

   private:
    friend class Worker;
    void finish(errors::Result<void> r);
    std::function<errors::Result<void>()> action_;
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::optional<errors::Result<void>> outcome_;
  };

  Worker(std::chrono::nanoseconds interval, std::function<errors::Result<void>()> action, const log::Log* lg = nullptr);
  ~Worker() override;
  void Start() override;
  // Queues the action to run before the next scheduled run. Fails while an earlier asked run has not ended,
  // and once the worker is shut down or before it is started.
  errors::Result<std::shared_ptr<Asked>> Ask(std::function<errors::Result<void>()> action);
  // Waits for the loop to stop until the deadline (a duration from now); the loop stops by itself later
  // when the deadline passed first.
  errors::Result<void> Shutdown(std::chrono::nanoseconds deadline) override;
  int64_t Runs() const;

 private:
  void run(std::stop_token st);

  std::chrono::nanoseconds interval_;
  std::function<errors::Result<void>()> action_;
  const log::Log* lg_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false, done_ = false, started_ = false;
  int64_t runs_ = 0;
  std::shared_ptr<Asked> asked_;  // the asked run not yet ended
  bool askedQueued_ = false;      // ... and not yet begun
  std::jthread thread_;
};

// The worker of a node service: BatchProcessor over the service's stores, settings and context writer.
std::shared_ptr<Worker> MakeBatchWorker(svc::VynService& s);

// The batch worker of a service once it is made, for the administrators' flush to run on.
class WorkerSlot {
 public:
  void Set(std::weak_ptr<Worker> w) {
    std::lock_guard lk(mu_);
    w_ = std::move(w);
  }
  std::shared_ptr<Worker> Get() const {
    std::lock_guard lk(mu_);
    return w_.lock();
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<Worker> w_;
};
// One run for the service (the administrators' method passes its maximum).
errors::Result<void> ServiceBatchProcessor(svc::VynService& s, std::optional<int64_t> maxOverride = std::nullopt);

}  // namespace vyn::server::api
