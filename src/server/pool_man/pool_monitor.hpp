#pragma once
// The transaction-pool monitor: every 30 seconds the pool's pending transactions are sampled; the last 10
// samples of one unbroken stretch of non-empty readings are kept (an empty reading clears them). An account
// present in all 10 samples whose pending count never falls from one sample to the next is "stuck": such
// accounts are logged as warnings on every check that finds them, and alerted once per episode by an HTTP
// PUT to the configured URL (a check without stuck accounts, or an empty pool, ends the episode).
//
// The alert is a JSON object {"text": "<prefix>: found one or more (likely) STUCK ACCOUNT(s): <accounts>"}
// sent with Content-Type application/json. An alert counts as delivered only when the receiver answers with a
// 2xx status within the alert time limit; an undelivered alert is logged ("FAILED PUT TO ALERT URL") and sent
// again at the next check that still finds stuck accounts.
//
// One task samples and checks (Run); Stop may be called from any task and ends the task's wait, and an alert
// request in flight, at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/types/transaction.hpp"
#include "src/errors/errors.hpp"

namespace vyn::log {
class Log;
}
namespace eth::service {
class Ethereum;
}

namespace vyn::server::pool_man {

inline constexpr size_t StateStackSize = 10;
inline constexpr std::chrono::seconds CheckInterval{30};

// The pending transactions by account, each list in nonce order, as the pool reports them.
using PendingTransactions = std::map<eth::Address, std::vector<eth::Transaction>>;

// Sends one alert text; true when it was delivered. A stop of `stop` (the monitor's) ends the sending at once.
using AlertFunc = std::function<bool(const std::string& text, std::stop_token stop)>;

// One sample of the pool.
struct poolState {
  size_t cntPending = 0;                           // pending transactions of all accounts
  std::map<eth::Address, size_t> pendingAccounts;  // account -> its pending transactions
  std::map<eth::Address, size_t> noncedAccounts;   // account -> nonce gaps among them (only accounts with gaps)
};

poolState makePoolState(const PendingTransactions& pending);

// The keys present on both sides (with the right side's values); empty when either side is.
std::map<eth::Address, size_t> mapIntersect(const std::map<eth::Address, size_t>& l,
                                            const std::map<eth::Address, size_t>& r);

// The samples, oldest first, at most StateStackSize.
class stateStack {
 public:
  void push(poolState s);
  void clear() { states_.clear(); }
  size_t size() const { return states_.size(); }

  // The stuck accounts (checksummed "0x" texts, in address order); none unless the stack is full.
  std::vector<std::string> checkPending() const;
  // Whether the account's pending count never falls over the samples.
  bool checkPendingStuck(const eth::Address& acct) const;

  struct CheckResult {
    bool stuck = false;        // stuck accounts were found (and logged)
    bool alertFailed = false;  // an alert was due and could not be delivered
  };
  // Logs the stuck accounts (and the newest sample's nonce gaps) and, given an alert operation, alerts them
  // (the sending ended by a stop of `stop`).
  CheckResult doAllChecks(const AlertFunc* alertFunc, const log::Log& lg, std::stop_token stop = {}) const;

 private:
  std::deque<poolState> states_;
};

// The alert request: PUT of {"text": msg} to url, answered 2xx within the time limit; else false and the
// warning "FAILED PUT TO ALERT URL" with "message" (and "status" or "error"). A stop of `stop` ends it at once.
bool putAlert(const std::string& url, const std::string& msg, std::chrono::seconds timeLimit, const log::Log& lg,
              std::stop_token stop = {});

class PoolMonitor {
 public:
  struct Options {
    std::chrono::milliseconds interval = CheckInterval;  // between two samples
    std::chrono::seconds alertTimeLimit{10};             // time limit of one alert request
    const log::Log* lg = nullptr;                        // none: the default logger
  };
  PoolMonitor(AlertFunc alertFunc, Options opts);

  // Takes one sample and checks it (see the file comment). Never fails.
  errors::Result<void> CheckPool(const PendingTransactions& pendingTrans);

  // Marks the monitor stopped and wakes its task: its wait, and an alert request in flight.
  void Stop();
  bool CheckStopped() const;

  // The task body over a source of pending transactions: samples, checks, waits the interval, until
  // stopped. An error of the source ends it with that error.
  errors::Result<void> Run(const std::function<errors::Result<PendingTransactions>()>& pending);

  bool Alerted() const;
  size_t Samples() const;
  const log::Log& lg() const { return *log_; }

 private:
  stateStack ss_;
  AlertFunc alertFunc_;
  bool alerted_ = false;
  bool stopped_ = false;
  Options opts_;
  const log::Log* log_;
  std::stop_source stop_;  // the monitor's stop, raised by Stop: ends an alert in flight
  mutable std::mutex mu_;
  std::condition_variable cv_;
};

// The monitor of the settings: alerts to alertUrl prefixed "<alertMsgPrefix>: ", none when alertUrl is
// empty. Never fails.
errors::Result<std::shared_ptr<PoolMonitor>> MakePoolMonitor(const std::string& alertUrl,
                                                             const std::string& alertMsgPrefix,
                                                             PoolMonitor::Options opts = {});

// The node service's monitor task over the chain protocol service's pool. Without one it fails with op
// "doPoolMonitor", kind invalid, reason "no ethereum instance".
errors::Result<void> doPoolMonitor(PoolMonitor& mon, eth::service::Ethereum* eth);

}  // namespace vyn::server::pool_man
