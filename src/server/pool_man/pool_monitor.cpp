/*
 * Samples the pending transactions of the pool at an interval and warns about accounts whose
 * transactions seem not to move. Run fetches a sample and hands it to CheckPool, which condenses
 * it into a poolState, pushes it onto a bounded window and checks that window. One lock guards the
 * window, the alerted flag and the stopped flag. An alert goes out once per episode, while the log
 * warnings repeat with each check that still finds a stuck account.
 */
#include "src/server/pool_man/pool_monitor.hpp"

#include <nlohmann/json.hpp>

#include "eth/common/unit.hpp"
#include "eth/service/service.hpp"
#include "src/client/api/http_client.hpp"
#include "src/log/log.hpp"

namespace vyn::server::pool_man {

namespace {

std::string joined(const std::vector<std::string>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? "," : "") + xs[i];
  return out;
}

}  // namespace

// Accounts with an empty list are left out, so for the checks a missing account means zero pending
// transactions.
poolState makePoolState(const PendingTransactions& pending) {
  poolState s;
  for (const auto& [acct, txs] : pending) {
    if (txs.empty()) continue;
    s.pendingAccounts[acct] = txs.size();
    s.cntPending += txs.size();
    size_t gaps = 0;
    // Counts the breaks in the sequence, not the missing nonces: 5, 6, 9, 10, 12 gives 2. The list
    // must be in nonce order for this to hold.
    for (size_t i = 1; i < txs.size(); ++i) gaps += txs[i].nonce != txs[i - 1].nonce + 1;
    if (gaps > 0) s.noncedAccounts[acct] = gaps;
  }
  return s;
}

// Keeps the keys found in both maps with the values of r, so the order of the arguments matters
// for the counts.
std::map<eth::Address, size_t> mapIntersect(const std::map<eth::Address, size_t>& l,
                                            const std::map<eth::Address, size_t>& r) {
  std::map<eth::Address, size_t> out;
  if (l.empty() || r.empty()) return out;
  for (const auto& [k, v] : r)
    if (l.contains(k)) out.emplace(k, v);
  return out;
}

void stateStack::push(poolState s) {
  // Drops the oldest sample first, so the window never grows beyond StateStackSize.
  if (states_.size() >= StateStackSize) states_.pop_front();
  states_.push_back(std::move(s));
}

// An account counts as stuck if its number of pending transactions never falls from one sample to
// the next: 3, 3, 5 is stuck, 3, 4, 2 is not. Only the counts are compared, not the nonces, which
// is why the messages say "likely".
bool stateStack::checkPendingStuck(const eth::Address& acct) const {
  for (size_t i = 1; i < states_.size(); ++i) {
    auto older = states_[i - 1].pendingAccounts.find(acct);
    auto newer = states_[i].pendingAccounts.find(acct);
    size_t o = older == states_[i - 1].pendingAccounts.end() ? 0 : older->second;
    size_t n = newer == states_[i].pendingAccounts.end() ? 0 : newer->second;
    if (n < o) return false;
  }
  return true;
}

std::vector<std::string> stateStack::checkPending() const {
  std::vector<std::string> out;
  // Nothing is reported until the window is full, so a new or cleared monitor needs StateStackSize
  // samples before its first finding.
  if (states_.size() != StateStackSize) return out;
  auto candidates = states_.front().pendingAccounts;
  // An account must be pending in every sample of the window; one that is absent even once drops
  // out here.
  for (size_t i = 1; i < states_.size() && !candidates.empty(); ++i)
    candidates = mapIntersect(candidates, states_[i].pendingAccounts);
  for (const auto& [acct, _] : candidates)
    if (checkPendingStuck(acct)) out.push_back(acct.hex());
  return out;
}

stateStack::CheckResult stateStack::doAllChecks(const AlertFunc* alertFunc, const log::Log& lg,
                                                std::stop_token stop) const {
  CheckResult r;
  auto stuck = checkPending();
  if (stuck.empty()) return r;
  r.stuck = true;
  std::string accounts = joined(stuck);
  // CheckPool passes null once the episode has been alerted; the warnings below are logged all the
  // same.
  if (alertFunc && *alertFunc)
    r.alertFailed = !(*alertFunc)("found one or more (likely) STUCK ACCOUNT(s): " + accounts, stop);
  lg.Warn("POOL MONITOR: found one or more likely 'stuck' accounts", "accounts", accounts);
  // Gaps are taken from the newest sample alone and cover all its accounts, not just the stuck
  // ones. They are logged only when some account is stuck.
  if (!states_.empty() && !states_.back().noncedAccounts.empty()) {
    std::vector<std::string> gaps;
    for (const auto& [acct, _] : states_.back().noncedAccounts) gaps.push_back(acct.hex());
    lg.Warn("POOL MONITOR: found accounts with non-contiguous nonces", "accounts", joined(gaps));
  }
  return r;
}

bool putAlert(const std::string& url, const std::string& msg, std::chrono::seconds timeLimit, const log::Log& lg,
              std::stop_token stop) {
  // One client per monitor would do as well; alerts are rare, so each builds its own with the time limit.
  client::api::HttpClient hc(client::api::HttpClient::Options{
      .cookies = false, .maxRedirects = 0, .connectTimeout = timeLimit, .stallTimeout = timeLimit, .totalTimeout = timeLimit});
  client::api::HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"text", msg}}.dump();
  // The monitor's stop ends it at once (as does the unit the calling thread runs).
  eth::StopUnit unit{stop};
  auto res = hc.Do(req);
  if (!res) {
    lg.Warn("FAILED PUT TO ALERT URL", "message", msg, "error", errors::NoTraceText(res.error()));
    return false;
  }
  // Redirects are not followed, so a 301 counts as a failed alert just like a 500.
  if (res->status < 200 || res->status >= 300) {
    lg.Warn("FAILED PUT TO ALERT URL", "message", msg, "status", res->status);
    return false;
  }
  return true;
}

PoolMonitor::PoolMonitor(AlertFunc alertFunc, Options opts)
    : alertFunc_(std::move(alertFunc)), opts_(opts), log_(opts.lg ? opts.lg : &log::Default()) {}

errors::Result<void> PoolMonitor::CheckPool(const PendingTransactions& pendingTrans) {
  poolState s = makePoolState(pendingTrans);
  // Stays held while the alert is sent, so Alerted, Samples and CheckStopped may wait until the
  // request ends or reaches its time limit.
  std::lock_guard lk(mu_);
  // An empty pool ends the episode: the window starts afresh, and accounts stuck later are alerted
  // again.
  if (s.cntPending == 0) {
    ss_.clear();
    alerted_ = false;
    return {};
  }
  ss_.push(std::move(s));
  // Once set, the flag stays up while accounts remain stuck and falls with the first check that
  // finds none.
  auto r = ss_.doAllChecks(alerted_ ? nullptr : &alertFunc_, *log_, stop_.get_token());
  // An alert that did not get through leaves the episode unalerted, so the next check sends it again.
  alerted_ = alerted_ ? r.stuck : (r.stuck && !r.alertFailed);
  return {};
}

void PoolMonitor::Stop() {
  stop_.request_stop();  // first: an alert in flight holds the lock until it ends
  {
    // The flag changes under the lock that Run waits with, so the notification cannot slip in
    // between Run's test of the flag and its sleep.
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool PoolMonitor::CheckStopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool PoolMonitor::Alerted() const {
  std::lock_guard lk(mu_);
  return alerted_;
}

size_t PoolMonitor::Samples() const {
  std::lock_guard lk(mu_);
  return ss_.size();
}

errors::Result<void> PoolMonitor::Run(const std::function<errors::Result<PendingTransactions>()>& pending) {
  while (!CheckStopped()) {
    auto p = pending();
    // A failed fetch ends the monitoring with that error; it is not tried again at the next
    // interval.
    if (!p) return std::unexpected(p.error());
    lg().Debug("POOL MONITOR: checking pool state", "pending account count", p->size());
    auto c = CheckPool(*p);
    if (!c) return c;
    std::unique_lock lk(mu_);
    // Returns at once if the stop came during the check, and otherwise sleeps until the interval
    // is over or Stop wakes it. The lock is released at the end of each round, before CheckStopped
    // takes it again.
    cv_.wait_for(lk, opts_.interval, [&] { return stopped_; });
  }
  return {};
}

errors::Result<std::shared_ptr<PoolMonitor>> MakePoolMonitor(const std::string& alertUrl,
                                                             const std::string& alertMsgPrefix,
                                                             PoolMonitor::Options opts) {
  // Stays empty without a URL; stuck accounts are then only logged.
  AlertFunc alert;
  if (!alertUrl.empty()) {
    // The callback keeps this plain pointer, so a logger given in the options must outlive the
    // monitor.
    const log::Log* lg = opts.lg ? opts.lg : &log::Default();
    alert = [alertUrl, alertMsgPrefix, limit = opts.alertTimeLimit, lg](const std::string& msg, std::stop_token stop) {
      return putAlert(alertUrl, alertMsgPrefix + ": " + msg, limit, *lg, std::move(stop));
    };
  }
  return std::make_shared<PoolMonitor>(std::move(alert), opts);
}

// Blocks the calling thread until the monitor is stopped or a fetch fails. The instance is held by
// pointer only and must live until then.
errors::Result<void> doPoolMonitor(PoolMonitor& mon, eth::service::Ethereum* eth) {
  if (!eth)
    return std::unexpected(errors::E("doPoolMonitor", errors::K::Invalid, "reason", "no ethereum instance"));
  mon.lg().Info("POOL MONITOR: enabled");
  return mon.Run([eth]() -> errors::Result<PendingTransactions> { return eth->txPool().pending(); });
}

}  // namespace vyn::server::pool_man
