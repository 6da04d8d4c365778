// The chain-head and contract-log watchers and the index validation scan.
#include <ctime>

#include "eth/common/unit.hpp"
#include "src/log/log.hpp"
#include "src/util/jsonutil/gofmt.hpp"
#include "src/server/svc/service.hpp"
#include "src/server/trans/block_logs.hpp"

namespace vyn::server::svc {

namespace {

// The longest a watcher waits on its channel before it looks again at the stop request and at the
// state of its subscription.
constexpr auto kPoll = std::chrono::milliseconds(200);

errors::Err plainError(std::string text) { return errors::Str(std::move(text)); }

// The local time as RFC 3339 to the second: "Z" or the zone offset.
std::string localRFC3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // The offset is in seconds east of UTC. For -12600 the sign is '-', 12600 / 3600 gives 3 hours
  // and the remaining 1800 / 60 gives 30 minutes, so the text ends in "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', int(std::labs(off) / 3600 % 100), int(std::labs(off) % 3600 / 60));
  return out + zone;
}

// How a subscription ended: with an error, cleanly, or not yet.
enum class SubState { Live, Failed, Ended };
// The error is looked for before the closed state, so a subscription that failed and then closed
// reports its real cause. Receiving takes the error out of the channel, and why is left unchanged
// while the subscription is live.
SubState check(eth::event::Subscription& sub, std::string& why) {
  if (auto e = sub.err().tryRecv()) {
    why = e->message;
    return SubState::Failed;
  }
  if (sub.err().closed()) {
    why = "subscription ended";
    return SubState::Ended;
  }
  return SubState::Live;
}

}  // namespace

// Each round makes a new feed, subscribes and passes heads on until the subscription ends or a
// stop is requested. A failed round is logged and retried, so no feed error reaches the caller.
errors::Result<void> VynService::watchChainHead(std::stop_token st) {
  auto backoff = opts_.resubscribeFirst;
  bool resubscribing = false;
  while (!st.stop_requested()) {
    auto feed = makeFeed();
    auto sink = std::make_shared<eth::event::Chan<eth::Header>>(1);
    auto sub = feed->SubscribeNewHead(sink);
    std::string why;
    if (sub) {
      // After a gap the newest head is read at once, so the precompiles never keep a stale one.
      if (resubscribing)
        if (auto n = feed->BlockNumber()) ctx_->SetCurrentBlock(int64_t(*n));
      while (!st.stop_requested()) {
        if (auto h = sink->recvFor(kPoll)) {
          ctx_->SetCurrentBlock(int64_t(h->number));
          // The delay is reset by a received head, not by a successful subscribe. A feed that
          // accepts subscriptions and drops them at once therefore still meets growing delays.
          backoff = opts_.resubscribeFirst;
          continue;
        }
        if (check(**sub, why) != SubState::Live) break;
      }
      (*sub)->unsubscribe();
    } else {
      why = sub.error().message;
    }
    feed->Close();
    // A stop also ends the subscription, so it is tested before the log line to keep a normal
    // shutdown from being reported as an error.
    if (st.stop_requested() || stopping_->load()) break;
    lg().Error("watchChainHead", "error", why, "retry in", util::jsonutil::formatDuration(std::chrono::nanoseconds(backoff).count()));
    if (!pause(st, backoff)) break;
    backoff = std::min(backoff * 2, opts_.resubscribeMax);
    resubscribing = true;
  }
  return {};
}

// Works in rounds like watchChainHead, but also remembers the last block seen so that a new
// subscription can first catch up on what was written during the gap.
errors::Result<void> VynService::watchAllEventLogs(std::stop_token st) {
  auto table = makeWatchAllFilterAndHandlers();
  if (!table) return std::unexpected(table.error());
  const auto& [query, handlers] = *table;
  std::unique_ptr<LogHistory> history;
  if (cfg_->SvcConfig->LogHistory < 1) lg().Info("log event cache disabled");
  else history = std::make_unique<LogHistory>(size_t(cfg_->SvcConfig->LogHistory));

  // One log that cannot be handled is reported and passed over, so it does not stop the watching.
  auto handle = [&](const eth::Log& l) {
    if (auto r = handleLog(handlers, false, history.get(), l); !r)
      lg().Warn("failed to handle contract log event", "error", errors::NoTraceText(r.error()));
  };
  auto backoff = opts_.resubscribeFirst;
  std::optional<uint64_t> lastBlock;
  while (!st.stop_requested()) {
    auto feed = makeFeed();
    auto sink = std::make_shared<eth::event::Chan<eth::Log>>(1);
    // The subscription is opened before the missed logs are read. With the order reversed, a log
    // written between the read and the subscribe would be lost; this way it may at worst arrive
    // twice.
    auto sub = feed->SubscribeFilterLogs(query, sink);
    std::string why;
    if (sub) {
      if (lastBlock) {
        // The logs written while no subscription was live (from the last block seen on: a log handled twice
        // changes nothing the second time).
        auto q = query;
        q.fromBlock = *lastBlock;
        if (auto missed = feed->FilterLogs(q)) {
          for (const auto& l : *missed) {
            handle(l);
            lastBlock = std::max(*lastBlock, l.blockNumber);
          }
        } else {
          lg().Warn("failed to read the logs missed while resubscribing", "error", missed.error().message);
        }
      }
      while (!st.stop_requested()) {
        if (auto l = sink->recvFor(kPoll)) {
          handle(*l);
          // A removed log, withdrawn by a chain reorganisation, is still handled but does not move
          // the point from which the next catch-up starts.
          if (!l->removed) lastBlock = std::max(lastBlock.value_or(0), l->blockNumber);
          backoff = opts_.resubscribeFirst;
          continue;
        }
        if (check(**sub, why) != SubState::Live) break;
      }
      (*sub)->unsubscribe();
    } else {
      why = sub.error().message;
    }
    // If no log has been seen so far, the head at the end of the round becomes the starting point,
    // so the next round has a block to catch up from.
    if (!lastBlock)
      if (auto n = feed->BlockNumber()) lastBlock = *n;
    feed->Close();
    if (st.stop_requested() || stopping_->load()) break;
    lg().Error("watchAllEventLogs", "error", why, "retry in", util::jsonutil::formatDuration(std::chrono::nanoseconds(backoff).count()));
    if (!pause(st, backoff)) break;
    backoff = std::min(backoff * 2, opts_.resubscribeMax);
  }
  return {};
}

// Queues a scan and returns at once with the log prefix under which its results will appear. At
// most one scan waits behind the running one: with A running and B queued, a third call adds
// nothing and gets B's prefix.
errors::Result<std::string> VynService::validateIndexes() {
  const std::string prefix = "VALIDATE INDEXES - " + localRFC3339(std::time(nullptr));
  auto table = makeCreateEventsTopicAndHandlers();
  if (!table) return std::unexpected(table.error());
  trans::LogFilter filter;
  filter.topics = {table->first};
  auto started = [](const std::string& p) { return "STARTED VALIDATE. Search for log prefix '" + p + "' for results."; };
  auto scan = [this, prefix, filter, handlers = std::move(table->second)](std::stop_token st) {
    auto window = [&](const std::vector<eth::Log>& logs) -> errors::Result<void> {
      if (st.stop_requested()) return std::unexpected(plainError("node service stopped"));
      uint64_t first = 0, last = 0, updated = 0;
      for (const auto& l : logs) {
        // An empty batch leaves both bounds at 0 and is reported as "blocks 0 to 0, FOUND 0
        // items".
        if (first == 0 && l.blockNumber != 0) first = l.blockNumber;
        last = std::max(last, l.blockNumber);
        auto r = handleLog(handlers, true, nullptr, l);
        if (!r) return std::unexpected(r.error());
        updated += *r;
      }
      lg().Info(prefix, "block summary",
                "blocks " + std::to_string(first) + " to " + std::to_string(last) + ", FOUND " +
                    std::to_string(logs.size()) + " items, UPDATED " + std::to_string(updated));
      return {};
    };
    // The caller already has its answer by the time this runs, so failures, including a stop
    // between logs batches, can be reported only in the log.
    auto next = trans::VisitBlockLogs(EthClientMaker(), filter, window);
    if (!next) lg().Warn(prefix, "error", errors::NoTraceText(next.error()));
    else lg().Info(prefix, "status", "COMPLETE", "last block", *next);
  };
  // Held until the thread has been started, so two concurrent calls cannot both find scanTask_
  // unstarted. It is taken before scanMu_; any code that needs both must keep this order.
  std::lock_guard tl(tasksMu_);
  if (stopping_->load()) return std::unexpected(plainError("node service stopped"));
  {
    std::lock_guard sl(scanMu_);
    if (nextScan_) return started(nextScan_->prefix);  // not begun yet: it covers this call too
    nextScan_ = Scan{prefix, std::move(scan)};
  }
  scanQueued_.notify_one();
  // The thread is started by the first request and then serves later ones. Notifying before it
  // exists loses nothing, because runScans tests nextScan_ before it sleeps.
  if (!scanTask_.joinable()) scanTask_ = std::jthread([this](std::stop_token st) { runScans(st); });
  return started(prefix);
}

void VynService::runScans(std::stop_token st) {
  // Each scan is a unit of the service: its nested work (the chain reads, the handlers' waits and requests)
  // ends at once with the stop.
  for (;;) {
    Scan scan;
    {
      std::unique_lock lk(scanMu_);
      // Returns false when a stop is requested and nothing is queued. A scan that is still queued
      // at the stop is taken, but runs with an already stopped token.
      if (!scanQueued_.wait(lk, st, [this] { return nextScan_.has_value(); })) return;
      scan = std::move(*nextScan_);
      // Moving from the value leaves the optional filled, so without the reset the next wait would
      // return at once with an emptied scan. Clearing it before the run also lets a new request
      // queue up meanwhile.
      nextScan_.reset();
    }
    eth::StopUnit unit{st};  // the scan is the task's unit: what it waits on ends with the stop
    scan.run(st);
  }
}

}  // namespace vyn::server::svc
