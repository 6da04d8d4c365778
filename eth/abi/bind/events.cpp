/*
 * Moves logs from a watch to a sink, one at a time. The task takes a log, prepares it once and
 * offers the result until it is taken. Both waits are limited by kEventPoll, so a stop request or
 * the end of the log subscription is noticed between them.
 */
#include "eth/abi/bind/events.hpp"

namespace eth::bind {

Result<std::shared_ptr<event::Subscription>> watchEventsCore(std::shared_ptr<BoundContract> c, const WatchOpts* opts,
                                                             const std::string& event,
                                                             const std::vector<std::vector<abi::Value>>& query,
                                                             PrepareFn prepare) {
  WatchOpts none;
  auto s = c->watchLogs(opts ? *opts : none, event, query);
  if (!s) return std::unexpected(s.error());
  LogStream stream = *s;
  return event::newSubscription([stream, prepare](std::stop_token quit) -> Result<void> {
    // Ends the log subscription on every way out of the task, early returns included.
    struct Guard {
      LogStream st;
      ~Guard() { st.sub->unsubscribe(); }
    } guard{stream};
    // nullopt means still running. The error is read before closed(), or a failure on an already
    // closed queue would pass for a normal end.
    auto subEnded = [&]() -> std::optional<Result<void>> {
      if (auto e = stream.sub->err().tryRecv()) return Result<void>(std::unexpected(*e));
      if (stream.sub->err().closed()) return Result<void>();
      return std::nullopt;
    };
    for (;;) {
      std::optional<Log> log;
      while (!log) {
        if (quit.stop_requested()) return {};
        if (auto end = subEnded()) return *end;
        log = stream.logs->recvFor(kEventPoll);
      }
      auto send = prepare(*log);
      if (!send) return std::unexpected(send.error());
      for (;;) {
        if (quit.stop_requested()) return {};
        if (auto end = subEnded()) return *end;
        if ((*send)(kEventPoll)) break;
      }
    }
  });
}

}  // namespace eth::bind
