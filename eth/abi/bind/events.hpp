#pragma once
// The event half of generated bindings: an iterator over logs found by a filter, and the producer behind a
// watch, both decoding each log into a fresh record of the event.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "eth/abi/bind/bound.hpp"

namespace eth::bind {

inline constexpr auto kEventPoll = std::chrono::milliseconds(5);

// Record must have a member `Raw` of type Log. decode fills the record's fields from a log.
template <class Record>
class EventIterator {
 public:
  using Decoder = std::function<Result<void>(Record&, const Log&)>;

  EventIterator(std::shared_ptr<BoundContract> contract, std::string event, LogStream stream, Decoder decode)
      : contract_(std::move(contract)), event_(std::move(event)), stream_(std::move(stream)), decode_(std::move(decode)) {}
  EventIterator(EventIterator&&) noexcept = default;
  EventIterator& operator=(EventIterator&&) noexcept = default;
  EventIterator(const EventIterator&) = delete;
  EventIterator& operator=(const EventIterator&) = delete;
  ~EventIterator() { Close(); }

  Record Event;  // the current record; every step makes a new one

  // True when a new current record was made; false at the end or after a failure.
  bool Next() {
    for (;;) {
      if (fail_) return false;
      if (done_) {
        auto l = stream_.logs->tryRecv();
        if (!l) return false;
        return take(*l);
      }
      // A subscription error is taken before any log still queued: it ends the iteration at once.
      if (auto e = stream_.sub->err().tryRecv()) {
        done_ = true;
        fail_ = *e;
        continue;
      }
      if (stream_.sub->err().closed()) {
        done_ = true;
        continue;
      }
      if (auto l = stream_.logs->recvFor(kEventPoll)) return take(*l);
    }
  }
  // The error that stopped the iteration, none after a normal end.
  const std::optional<eth::Error>& Error() const { return fail_; }
  void Close() {
    if (stream_.sub) stream_.sub->unsubscribe();
  }

 private:
  bool take(const Log& l) {
    Event = Record{};
    if (auto ok = decode_(Event, l); !ok) {
      fail_ = ok.error();
      return false;
    }
    Event.Raw = l;
    return true;
  }

  std::shared_ptr<BoundContract> contract_;
  std::string event_;
  LogStream stream_;
  Decoder decode_;
  bool done_ = false;
  std::optional<eth::Error> fail_;
};

template <class Record>
Result<std::unique_ptr<EventIterator<Record>>> filterEvents(std::shared_ptr<BoundContract> c, const FilterOpts* opts,
                                                             const std::string& event,
                                                             const std::vector<std::vector<abi::Value>>& query,
                                                             typename EventIterator<Record>::Decoder decode) {
  FilterOpts none;
  auto s = c->filterLogs(opts ? *opts : none, event, query);
  if (!s) return std::unexpected(s.error());
  return std::make_unique<EventIterator<Record>>(c, event, *s, std::move(decode));
}

// The record-independent half of a watch: for each log, prepare decodes it into a record and returns a function
// that tries to hand the record to the sink within a wait (true once it is taken).
using PrepareFn = std::function<Result<std::function<bool(std::chrono::milliseconds)>>(const Log&)>;
Result<std::shared_ptr<event::Subscription>> watchEventsCore(std::shared_ptr<BoundContract> c, const WatchOpts* opts,
                                                             const std::string& event,
                                                             const std::vector<std::vector<abi::Value>>& query,
                                                             PrepareFn prepare);

// Decoded records go into sink (owned by the caller, never closed here) until the caller unsubscribes, the log
// subscription ends or fails, or a log does not decode; the subscription's error queue reports how it ended.
template <class Record>
Result<std::shared_ptr<event::Subscription>> watchEvents(std::shared_ptr<BoundContract> c, const WatchOpts* opts,
                                                         const std::string& event,
                                                         const std::vector<std::vector<abi::Value>>& query,
                                                         std::shared_ptr<event::Chan<Record>> sink,
                                                         std::function<Result<void>(Record&, const Log&)> decode) {
  return watchEventsCore(std::move(c), opts, event, query,
                         [sink, decode](const Log& l) -> Result<std::function<bool(std::chrono::milliseconds)>> {
                           auto rec = std::make_shared<Record>();
                           if (auto ok = decode(*rec, l); !ok) return std::unexpected(ok.error());
                           rec->Raw = l;
                           return std::function<bool(std::chrono::milliseconds)>(
                               [sink, rec](std::chrono::milliseconds d) { return sink->sendFor(*rec, d); });
                         });
}

}  // namespace eth::bind
