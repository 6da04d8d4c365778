#pragma once
// Log queries (eth_getLogs and filters), and the polling filters of eth_newFilter, eth_newBlockFilter and
// eth_newPendingTransactionFilter.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "eth/api/backend.hpp"
#include "eth/api/marshal.hpp"

namespace eth::api {

struct LogQuery {
  std::optional<Hash> blockHash;
  std::optional<uint64_t> fromBlock, toBlock;  // none: the head (pending counts as the head)
  std::vector<Address> addresses;
  std::vector<std::vector<Hash>> topics;      // per position: alternatives; empty = any
};

// Reads {"fromBlock","toBlock","blockHash","address","topics"}.
Result<LogQuery> parseLogQuery(const nlohmann::json& j);
bool logMatches(const Log& l, const LogQuery& q);
inline constexpr uint64_t kMaxLogRange = 100000;
Result<std::vector<Log>> findLogs(Backend& b, const LogQuery& q);

class FilterSystem {
 public:
  explicit FilterSystem(std::shared_ptr<Backend> b);
  ~FilterSystem();
  std::string newLogFilter(LogQuery q);
  std::string newBlockFilter();
  std::string newPendingTxFilter();
  bool uninstall(const std::string& id);
  // What arrived since the last poll: hashes (JSON strings) or logs.
  Result<ojson> changes(const std::string& id);
  Result<ojson> logs(const std::string& id);

 private:
  struct Filter {
    enum class Kind { Logs, Blocks, PendingTxs } kind;
    LogQuery query;
    ojson queued = ojson::array();
    std::chrono::steady_clock::time_point lastPoll;
  };
  std::string install(Filter f);
  void loop(std::stop_token st);

  std::shared_ptr<Backend> b_;
  std::mutex mu_;
  std::map<std::string, Filter> filters_;
  // Subscribed when the first filter is installed (so no event after its id is handed out is missed) and
  // drained by task_.
  std::shared_ptr<event::Chan<core::ChainEvent>> heads_;
  std::shared_ptr<event::Chan<core::RemovedLogsEvent>> removed_;
  std::shared_ptr<event::Chan<core::NewTxsEvent>> txs_;
  event::SubscriptionScope scope_;
  std::jthread task_;
};

}  // namespace eth::api
