/*
 * Settles queued access charges in flush runs and drives those runs from one background thread.
 * MakeBatchWorker gives a Worker the scheduled action ServiceBatchProcessor, which binds the
 * service's stores, settings and context writer into a FlushEnv and hands it to BatchProcessor. A
 * Worker must be started before it accepts an asked run, and once stopped it cannot be started
 * again. Its mutex guards the flags that Ask, Shutdown and the loop exchange, while actions run
 * without it. The flush mutex and run counter belong to the service, so all its runs form one
 * sequence.
 */
#include "src/server/api/batch_worker.hpp"

#include <cstdlib>
#include <set>

#include "eth/common/unit.hpp"
#include "src/log/log.hpp"
#include "src/server/ctxwrite/context_writer.hpp"

namespace vyn::server::api {

namespace {

// A legacy record that the run could not map to its tenant: it still names its user as the tenant.
bool unmapped(const vyn_db::ChannelRec& r) { return !r.TenantMapped && r.TenantAddr == r.UserAddr; }

}  // namespace

errors::Result<void> BatchProcessor(const FlushEnv& env, std::mutex& mu, int64_t& runCount,
                                    std::optional<int64_t> maxOverride) {
  std::lock_guard lk(mu);
  const log::Log& lg = env.lg ? *env.lg : log::Default();
  // Settings are fetched anew for each run; without a provider the defaults of FlushSettings
  // apply.
  const FlushSettings st = env.settings ? env.settings() : FlushSettings{};
  const int64_t flushMax = maxOverride ? *maxOverride : st.flushMax;
  if (!env.channelDB) return std::unexpected(errors::Str("node database is not open"));

  const int64_t count = int64_t(env.channelDB->countPrefix("CHAN"));
  lg.Info("checking BATCH FLUSH", "current count", count, "max flush", flushMax);
  // Counted before the threshold check, so idle runs move the schedule on too. With 5 charges,
  // threshold 50 and period 10, runs 1 to 9 do nothing and run 10 flushes all 5.
  const int64_t run = ++runCount;
  // A negative maximum counts as 0. With 5 queued and a maximum of 3, n is 3.
  const int64_t n = std::max<int64_t>(0, std::min(flushMax, count));

  // A period of 0 cannot be used as a divisor. It fails the run only when there is something to
  // take; an empty queue passes.
  if (st.fullFlushPeriod == 0 && n > 0)
    return std::unexpected(errors::Str("invalid batch_full_flush_period 0 - charges stay queued"));
  // A full flush lifts the threshold but not the maximum: it still takes no more than n. A
  // negative period works like its absolute value.
  const bool fullFlush = n > 0 && st.fullFlushPeriod != 0 && run % std::llabs(st.fullFlushPeriod) == 0;
  if (!fullFlush && n < st.threshold) {
    lg.Info("checked batch flush - NOTHING to do", "count", n, "threshold", st.threshold);
    return {};
  }

  // Looked up only after the checks above, so an idle run succeeds even when the space cannot be
  // determined.
  auto space = env.defaultSpace ? env.defaultSpace()
                                : errors::Result<eth::Address>(std::unexpected(errors::Str("no default space")));
  if (!space) return std::unexpected(space.error());

  // The run's content-to-tenant cache; a failed mapping is an error for that record only.
  std::map<eth::Address, std::optional<eth::Address>> cache;
  int warnings = 0;
  channel::MapToTenantAddr mapper = [&](const eth::Address& content) -> errors::Result<eth::Address> {
    // Failures are cached as well, as an empty entry, so one content is looked up once per run
    // however many charges name it. The cache ends with the run, which lets the next run try a
    // failed content again.
    if (auto it = cache.find(content); it != cache.end()) {
      if (it->second) return *it->second;
      return std::unexpected(errors::Str("tenant of content not known"));
    }
    auto t = env.mapObjToTenant ? env.mapObjToTenant(content)
                                : errors::Result<eth::Address>(std::unexpected(errors::Str("no tenant mapper")));
    if (!t) {
      if (warnings++ < 10)
        lg.Warn("failed to map legacy cobj to tenant (max 10 warnings)", "cobj addr", content.hex(), "error",
                errors::NoTraceText(t.error()));
      cache[content] = std::nullopt;
      return std::unexpected(t.error());
    }
    cache[content] = *t;
    return *t;
  };

  // Reads the first charges in key order; charges of other spaces do not count against the run's share,
  // so the read is widened past them (up to everything queued).
  int64_t want = n;
  std::vector<channel::ContentBatch> groups;
  // Each pass reads again from the first key and replaces the groups. Take n = 2 and 5 queued, the
  // first 3 of another space: reading 2 finds 2 foreign, so the next read is 4; that finds 3
  // foreign, so the next is 5; that finds no more foreign ones and the loop ends. After the fourth
  // pass the last read is used as it stands.
  for (int pass = 0; pass < 4; ++pass) {
    auto g = channel::GetChannelTenantGroups(int(std::min<int64_t>(want, INT32_MAX)), env.channelDB, env.kmsTransMan,
                                             *space, env.writeContext, mapper, env.lg);
    if (!g) return std::unexpected(g.error());
    groups = std::move(*g);
    int64_t others = 0;
    for (const auto& b : groups)
      if (b.GetSpaceAddress() != *space) others += int64_t(b.BatchSize());
    const int64_t next = std::min(count, n + others);
    if (next <= want) break;
    want = next;
  }

  int64_t taken = 0;
  for (auto& b : groups) {
    const std::string spaceId = b.GetSpaceId().String();
    if (b.GetSpaceAddress() != *space) {
      lg.Warn("TEMP! skipping BATCH FLUSH for non-configured space", "space ID", spaceId, "total count", n,
              "batch count", b.BatchSize());
      continue;
    }
    // One such record holds back its whole group. The group's tenant is then really the user's
    // address, which is why it is logged as "user".
    if (std::any_of(b.Records().begin(), b.Records().end(), unmapped)) {
      lg.Warn("skipping BATCH FLUSH of legacy charges without a known tenant", "space ID", spaceId, "user",
              b.GetTenant().hex(), "batch count", b.BatchSize());
      continue;
    }
    if (taken >= n) break;  // the run's share is settled; the rest waits
    // Counts charges, not groups, and only those handed to settlement; skipped groups leave it
    // unchanged.
    taken += int64_t(b.BatchSize());
    auto r = b.Process();
    if (!r) {
      lg.Warn("failed BATCH FLUSH", "space ID", spaceId, "tenant ID", b.GetTenantId().String(), "total count", n,
              "batch count", b.BatchSize(), "error", errors::NoTraceText(r.error()));
      // The first failed group ends the run: groups settled before it stay settled, and later ones
      // are not tried.
      return std::unexpected(r.error());
    }
    lg.Info("successful BATCH FLUSH", "space ID", spaceId, "tenant ID", b.GetTenantId().String(), "total count", n,
            "batch count", b.BatchSize(), "threshold", st.threshold);
  }
  return {};
}

Worker::Worker(std::chrono::nanoseconds interval, std::function<errors::Result<void>()> action, const log::Log* lg)
    : interval_(interval), action_(std::move(action)), lg_(lg ? lg : &log::Default()) {}

// Waits without a deadline for a run in progress, because the thread uses this object's members.
// This is also where the thread is joined after a Shutdown that timed out.
Worker::~Worker() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex so that the loop cannot miss it between testing its condition and going
    // to sleep.
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Worker::Start() {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // The new thread's first step in its loop is to take mu_, so it gets no further until this
  // assignment is complete.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

errors::Result<std::shared_ptr<Worker::Asked>> Worker::Ask(std::function<errors::Result<void>()> action) {
  std::lock_guard lk(mu_);
  if (stopped_) return std::unexpected(errors::Str("node service stopped"));
  if (!started_) return std::unexpected(errors::Str("batch worker not running"));
  // asked_ stays set from here until the run has ended, so a second request is refused both while
  // the first waits and while it runs.
  if (asked_) return std::unexpected(errors::Str("an earlier batch processor run goes on in the background"));
  asked_ = std::make_shared<Asked>();
  asked_->action_ = std::move(action);
  askedQueued_ = true;
  cv_.notify_all();
  return asked_;
}

// The stop path calls this with the worker's mutex held, so the lock order is the worker's mutex,
// then this one. Taking them the other way round could deadlock.
void Worker::Asked::finish(errors::Result<void> r) {
  std::lock_guard lk(mu_);
  outcome_ = std::move(r);
  cv_.notify_all();
}

std::optional<errors::Result<void>> Worker::Asked::Await(std::chrono::nanoseconds wait) const {
  std::unique_lock lk(mu_);
  eth::waitInUnit(cv_, lk, std::chrono::steady_clock::now() + wait, [&] { return outcome_.has_value(); });
  // A copy, so the outcome can be read again, also after an earlier wait ended with none.
  return outcome_;
}

int64_t Worker::Runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

void Worker::run(std::stop_token st) {
  // The first scheduled run comes one interval after the start, not at once.
  auto next = std::chrono::steady_clock::now() + std::max(interval_, std::chrono::nanoseconds(0));
  while (true) {
    std::shared_ptr<Asked> asked;
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, st, next, [&] { return stopped_ || askedQueued_; });
      // A stop goes ahead of a queued request. An asked_ still set here has not begun, since a
      // finished one is cleared before the loop returns, so its asker is told that the service
      // stopped.
      if (stopped_ || st.stop_requested()) {
        if (asked_) asked_->finish(std::unexpected(errors::Str("node service stopped")));
        asked_.reset();
        done_ = true;
        cv_.notify_all();
        return;
      }
      if (askedQueued_) {
        asked = asked_;
        askedQueued_ = false;
      } else if (std::chrono::steady_clock::now() < next) {
        continue;
      }
    }
    // An asked run changes neither next nor runs_, so a scheduled run that fell due meanwhile
    // follows straight after it.
    if (asked) {
      auto r = asked->action_();
      // Releases whatever the action captured before the asker can see the outcome.
      asked->action_ = nullptr;
      {
        std::lock_guard lk(mu_);
        asked_.reset();  // before the answer: an asker that has it may ask again at once
      }
      asked->finish(std::move(r));
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = action_();
    if (!r) lg_->Warn("WORKER ACTION failed", "error", errors::NoTraceText(r.error()));
    {
      std::lock_guard lk(mu_);
      ++runs_;
    }
    // Missed intervals are not made up: with an interval of 5 s and a run of 12 s, one run follows
    // at once, not two.
    next = std::max(start + interval_, std::chrono::steady_clock::now());
  }
}

// A repeated call returns success at once without waiting again. After a timeout the thread stays
// joinable, and the destructor joins it.
errors::Result<void> Worker::Shutdown(std::chrono::nanoseconds deadline) {
  std::unique_lock lk(mu_);
  if (stopped_) return {};
  stopped_ = true;
  cv_.notify_all();
  if (!thread_.joinable()) return {};
  if (!cv_.wait_for(lk, deadline, [&] { return done_; }))
    return std::unexpected(errors::Str("context deadline exceeded"));
  lk.unlock();
  thread_.join();
  return {};
}

errors::Result<void> ServiceBatchProcessor(svc::VynService& s, std::optional<int64_t> maxOverride) {
  svc::VynService* sp = &s;
  FlushEnv env;
  env.channelDB = s.ChannelDB();
  env.kmsTransMan = s.KmsTransMan();
  env.defaultSpace = [sp] { return sp->GetDefaultSpaceAddr(true); };
  env.mapObjToTenant = [sp](const eth::Address& c) { return sp->MapObjAddrToTenantAddr(c); };
  env.settings = [sp] {
    const auto& c = *sp->Config().SvcConfig;
    return FlushSettings{c.BatchFlushMax, c.BatchFlushThreshold, c.BatchFullFlushPeriod};
  };
  env.lg = &s.lg();
  ctxwrite::WriterOptions wo;
  wo.waitReady = [sp] { return sp->waitReady(); };
  wo.fabricUrl = s.Config().SvcConfig->FabricUrl;
  wo.lg = &s.lg();
  // Without a fabric URL or a key manager no sink maker is set, and the key manager is not
  // dereferenced.
  if (!wo.fabricUrl.empty() && s.KeyMan()) {
    wo.makeSink = ctxwrite::FabricSinkMaker(ctxwrite::FabricSinkDeps{s.TenantContext(), s.KmsTransMan(), s.Authorizer(),
                                                                     s.KeyMan()->GetKMSId(), wo.fabricUrl});
  }
  // Copies wo, so all its options must be set before this point.
  env.writeContext = [wo](const format::id::ID& space, const format::id::ID& tenant, const channel::BatchContexts& c) {
    return ctxwrite::WriteBatchContext(wo, space, tenant, c);
  };
  return BatchProcessor(env, s.dataProcMux, s.batchProcCount, maxOverride);
}

// The action keeps a plain pointer, so the service must outlive the worker. The interval is fixed
// here, unlike the flush settings, and the caller still has to call Start.
std::shared_ptr<Worker> MakeBatchWorker(svc::VynService& s) {
  svc::VynService* sp = &s;
  return std::make_shared<Worker>(s.Config().SvcConfig->BatchCheckInterval.duration(),
                                  [sp] { return ServiceBatchProcessor(*sp); }, &s.lg());
}

}  // namespace vyn::server::api
