#pragma once
// Log queries (eth_getLogs and filters); the polling filters of eth_newFilter, eth_newBlockFilter and
// eth_newPendingTransactionFilter; and the push subscriptions of eth_subscribe (newHeads, logs,
// newPendingTransactions).
//
// One task per node serves them all: it reads the chain's and the pool's event feeds, encodes each event once
// and hands it to every filter queue and subscriber that wants it (subscribers' transports write it from their
// own I/O contexts). A subscription costs no thread; what filters hold is bounded in number and bytes.
//
// Logs find their filters and subscriptions through an index of the criteria (addresses, first topics, the
// alternatives at each position), never by trying every query; the task builds it from the queries of the
// moment and matches outside the lock that installing, polling and removing filters take, which it holds only
// to queue the matches, a slice at a time. Block and pending-transaction hashes are kept once for all the
// filters of their kind, each filter reading from where its last poll ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "eth/api/backend.hpp"
#include "eth/api/marshal.hpp"
#include "eth/rpc/server.hpp"

namespace eth::api {

struct LogQuery {
  std::optional<Hash> blockHash;
  std::optional<uint64_t> fromBlock, toBlock;  // none: the head (pending counts as the head)
  std::vector<Address> addresses;
  std::vector<std::vector<Hash>> topics;      // per position: alternatives; empty = any
};

// The criteria one query may give: far more than any application watches, few enough that matching a log
// against them stays cheap.
struct CriteriaLimits {
  size_t maxAddresses = 10000;          // "address" entries
  size_t maxTopicAlternatives = 1000;   // alternatives at one topic position
};

// Reads {"fromBlock","toBlock","blockHash","address","topics"}; more criteria than the limits allow are refused
// ("too many addresses", "too many topic alternatives") before they are read.
Result<LogQuery> parseLogQuery(const nlohmann::json& j, const CriteriaLimits& limits = {});
// The memory a query's criteria hold, as counted against FilterLimits::maxCriteriaBytes.
size_t criteriaBytes(const LogQuery& q);
bool logMatches(const Log& l, const LogQuery& q);
inline constexpr uint64_t kMaxLogRange = 100000;

// Bounds of one log query's result. A query past either is refused with an error naming the bound (code
// -32005, "limit exceeded"), as public endpoints do.
struct LogLimits {
  size_t maxResults = 10000;
  size_t maxBytes = 16 << 20;  // of the answer's JSON
  // The call the answer is for: findLogsJson asks it for room as the answer grows (CallContext::fits, which
  // takes it from the process's answer budget) and stops with "response too large" when there is none.
  rpc::CallContext* call = nullptr;
};
inline constexpr int kLimitExceeded = -32005;

// The logs of a query one at a time, its blocks read as it goes (the receipts of one block held at once): a
// reader that stops early has read no block past the one it stopped in.
class LogCursor {
 public:
  // Checks the query's block or range (errors "unknown block", "query exceeds max block range N"); the
  // blocks are read by next().
  static Result<LogCursor> open(Backend& b, const LogQuery& q, const LogLimits& limits = {});
  LogCursor(LogCursor&&) noexcept;
  LogCursor& operator=(LogCursor&&) noexcept;
  ~LogCursor();
  // The next log that matches, in chain order; nullopt after the last. An error past a bound of the limits,
  // or "query aborted" once their abort flag is raised.
  Result<std::optional<Log>> next();

 private:
  struct State;
  explicit LogCursor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;  // the backend must outlive it
};

Result<std::vector<Log>> findLogs(Backend& b, const LogQuery& q, const LogLimits& limits = {});
// The same as a JSON array text, built as the blocks are read.
Result<std::string> findLogsJson(Backend& b, const LogQuery& q, const LogLimits& limits = {});

struct FilterLimits {
  size_t maxFilters = 10000;              // polling filters of the node
  size_t maxFiltersPerConnection = 1000;  // installed over one connection
  size_t maxQueuedBytes = 4 << 20;        // results one filter keeps for its next poll; past it the filter is dropped
  // What the queues of all log filters hold together (an entry costs its text and its slot); past it the
  // filters polled longest ago are dropped until they fit.
  size_t maxQueuedBytesAll = 128 << 20;
  std::chrono::seconds timeout{300};      // a filter not polled for this long is dropped
  LogLimits logs;                         // eth_getLogs and eth_getFilterLogs
  CriteriaLimits criteria;                // of one query, filter or subscription
  size_t maxCriteriaBytes = 64 << 20;     // the criteria of all filters and log subscriptions together
};

class FilterSystem : public std::enable_shared_from_this<FilterSystem> {
 public:
  explicit FilterSystem(std::shared_ptr<Backend> b, FilterLimits limits = {});
  ~FilterSystem();
  FilterSystem(const FilterSystem&) = delete;
  FilterSystem& operator=(const FilterSystem&) = delete;

  const FilterLimits& limits() const { return limits_; }

  // connection: the transport's connection number (its per-connection cap); 0 for in-process callers.
  Result<std::string> newLogFilter(LogQuery q, uint64_t connection = 0);
  Result<std::string> newBlockFilter(uint64_t connection = 0);
  Result<std::string> newPendingTxFilter(uint64_t connection = 0);
  bool uninstall(const std::string& id);
  // What arrived since the last poll, as a JSON array text: hashes or logs. A filter dropped for holding too
  // much is reported as such (once), an unknown one as "filter not found".
  Result<std::string> changes(const std::string& id);
  Result<std::string> logs(const std::string& id);

  // Push subscriptions: notified from the event task until they end.
  Result<void> subscribeHeads(std::shared_ptr<rpc::Subscription> sub);
  Result<void> subscribeLogs(std::shared_ptr<rpc::Subscription> sub, LogQuery q);
  Result<void> subscribePendingTxs(std::shared_ptr<rpc::Subscription> sub);

  size_t filterCount() const;
  size_t subscriberCount() const;

 private:
  using Text = std::shared_ptr<const std::string>;
  using Clock = std::chrono::steady_clock;
  enum class Kind { Logs, Blocks, PendingTxs };
  struct Filter {
    Kind kind;
    std::shared_ptr<const LogQuery> query;  // log filters (shared with the match index)
    uint64_t connection = 0;
    size_t criteria = 0;      // bytes counted against maxCriteriaBytes
    std::deque<Text> queued;  // log filters: JSON texts, shared with other filters and subscribers
    size_t queuedBytes = 0;   // log filters: what queued costs
    uint64_t cursor = 0;      // block and transaction filters: the next entry of their kind's feed to answer
    Clock::time_point lastPoll;
  };
  using FilterMap = std::map<std::string, Filter>;
  // The hashes of new blocks (or pending transactions) since the oldest poll of a filter of the kind: kept
  // once, whatever the number of filters. No filter may have more than maxQueuedBytes waiting: the oldest
  // entries are let go past it, and the filters that had not read them are dropped.
  struct Feed {
    std::deque<Text> texts;
    uint64_t first = 0;  // sequence number of texts.front()
    size_t bytes = 0;
    std::set<std::pair<uint64_t, std::string>> readers;  // (cursor, filter id)
    uint64_t end() const { return first + texts.size(); }
  };
  struct Sub {
    Kind kind;
    std::shared_ptr<rpc::Subscription> sub;
    LogQuery query;
    size_t criteria = 0;
  };
  using SubList = std::vector<std::shared_ptr<const Sub>>;
  struct MatchIndex;

  Result<std::string> install(Filter f);
  Result<void> addSub(Kind kind, std::shared_ptr<rpc::Subscription> sub, LogQuery q);
  Result<void> startLocked();
  void loop(std::stop_token st);
  void step();
  void wake();
  Feed& feedOf(Kind k) { return k == Kind::Blocks ? blockFeed_ : txFeed_; }
  // Queues text on a log filter, dropping it (and others polled longer ago when all queues together pass
  // their bound) as needed (mu_ held). False when the filter itself was dropped.
  bool enqueueLocked(FilterMap::iterator it, const Text& text);
  // Adds texts to the feed of kind, letting go of what no filter still has to read (mu_ held).
  void publishLocked(Kind kind, const std::vector<Text>& texts);
  void trimFeedLocked(Feed& feed);
  void dropLocked(FilterMap::iterator it, std::string why);
  // Sends the logs to the log subscriptions (toSubs) and queues them on the log filters (toFilters).
  void deliverLogs(const std::vector<Log>& logs, bool toSubs, bool toFilters);
  // The match index of the current log queries, made again when they have changed (event task only).
  std::shared_ptr<const MatchIndex> matchIndex();

  std::shared_ptr<Backend> b_;
  FilterLimits limits_;

  mutable std::mutex mu_;  // filters and the subscriber list
  FilterMap filters_;
  std::map<uint64_t, size_t> perConnection_;
  size_t criteriaBytes_ = 0;  // of all filters and subscriptions
  size_t queuedAll_ = 0;      // bytes queued on all log filters
  std::set<std::pair<Clock::time_point, std::string>> logPolls_;  // log filters by last poll
  Feed blockFeed_, txFeed_;
  uint64_t queriesVersion_ = 0;  // raised when a log filter or log subscription comes or goes
  // Counts a query's criteria against the bound of all (mu_ held); an error when they do not fit.
  Result<size_t> takeCriteriaLocked(const LogQuery& q);
  std::map<std::string, std::string> dropped_;  // id -> why, told on its next poll
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> droppedOrder_;
  // The push subscribers, and the list the event task walks: made again from them only when they have changed
  // since, so that adding and ending a subscription cost the same however many there are.
  std::unordered_map<const rpc::Subscription*, std::shared_ptr<const Sub>> subs_;
  uint64_t subsVersion_ = 0;
  std::shared_ptr<const SubList> subsList_ = std::make_shared<SubList>();
  uint64_t subsListVersion_ = 0;
  std::shared_ptr<const SubList> subscribersLocked();

  // The event task's own: the match index and the version of the queries it was made from.
  std::shared_ptr<const MatchIndex> index_;
  uint64_t indexVersion_ = ~uint64_t(0);

  // The event task: subscribed to the feeds when the first filter or subscription is made.
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ = false;
  std::shared_ptr<event::Chan<core::ChainEvent>> chain_;
  std::shared_ptr<event::Chan<core::ChainHeadEvent>> heads_;
  std::shared_ptr<event::Chan<core::NewLogsEvent>> logs_;
  std::shared_ptr<event::Chan<core::RemovedLogsEvent>> removed_;
  std::shared_ptr<event::Chan<core::NewTxsEvent>> txs_;
  event::SubscriptionScope scope_;
  Clock::time_point lastSweep_ = Clock::now();
  std::jthread task_;
};

}  // namespace eth::api
