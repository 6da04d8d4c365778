#include <random>

#include "eth/api/filters.hpp"
#include "eth/common/hex.hpp"

namespace eth::api {

namespace {

constexpr size_t kEventQueue = 1024;  // events per feed waiting for the task
constexpr size_t kMaxDroppedKept = 10000;
constexpr auto kSweepEvery = std::chrono::seconds(1);

std::string newId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  Bytes id(16);
  for (auto& x : id) x = uint8_t(rng());
  return "0x" + toHex(id);
}

std::shared_ptr<const std::string> quoted(const std::string& s) { return std::make_shared<const std::string>("\"" + s + "\""); }

}  // namespace

FilterSystem::FilterSystem(std::shared_ptr<Backend> b, FilterLimits limits) : b_(std::move(b)), limits_(limits) {}

FilterSystem::~FilterSystem() {
  scope_.close();
  if (task_.joinable()) {
    task_.request_stop();
    wake();
    task_.join();
  }
}

void FilterSystem::wake() {
  {
    std::lock_guard lk(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_one();
}

Result<void> FilterSystem::startLocked() {
  if (task_.joinable()) return {};
  auto w = [this] { wake(); };
  auto chain = std::make_shared<event::Chan<core::ChainEvent>>(kEventQueue, w);
  auto heads = std::make_shared<event::Chan<core::ChainHeadEvent>>(kEventQueue, w);
  auto logs = std::make_shared<event::Chan<core::NewLogsEvent>>(kEventQueue, w);
  auto removed = std::make_shared<event::Chan<core::RemovedLogsEvent>>(kEventQueue, w);
  auto txs = std::make_shared<event::Chan<core::NewTxsEvent>>(kEventQueue, w);
  try {
    task_ = std::jthread([this](std::stop_token st) { loop(st); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the event task: ") + e.what());
  }
  chain_ = chain, heads_ = heads, logs_ = logs, removed_ = removed, txs_ = txs;
  scope_.track(b_->chain().subscribeChainEvent(chain));
  scope_.track(b_->chain().subscribeChainHeadEvent(heads));
  scope_.track(b_->chain().subscribeLogsEvent(logs));
  scope_.track(b_->chain().subscribeRemovedLogsEvent(removed));
  scope_.track(b_->subscribeNewTxs(txs));
  wake();
  return {};
}

// ---- polling filters ----

Result<size_t> FilterSystem::takeCriteriaLocked(const LogQuery& q) {
  size_t n = criteriaBytes(q);
  if (criteriaBytes_ + n > limits_.maxCriteriaBytes)
    return std::unexpected(Error("filter criteria of all filters and subscriptions past their bound (" +
                                     std::to_string(limits_.maxCriteriaBytes) + " bytes)",
                                 kLimitExceeded));
  criteriaBytes_ += n;
  return n;
}

Result<std::string> FilterSystem::install(Filter f) {
  std::lock_guard lk(mu_);
  if (filters_.size() >= limits_.maxFilters)
    return std::unexpected(Error("too many filters (" + std::to_string(limits_.maxFilters) + ")", kLimitExceeded));
  if (f.connection && perConnection_[f.connection] >= limits_.maxFiltersPerConnection)
    return std::unexpected(Error("too many filters on this connection (" + std::to_string(limits_.maxFiltersPerConnection) + ")",
                                 kLimitExceeded));
  auto criteria = takeCriteriaLocked(f.query);
  if (!criteria) return std::unexpected(criteria.error());
  if (auto ok = startLocked(); !ok) {
    criteriaBytes_ -= *criteria;
    return std::unexpected(ok.error());
  }
  f.criteria = *criteria;
  std::string id = newId();
  f.lastPoll = std::chrono::steady_clock::now();
  if (f.connection) ++perConnection_[f.connection];
  filters_.emplace(id, std::move(f));
  return id;
}

Result<std::string> FilterSystem::newLogFilter(LogQuery q, uint64_t connection) {
  return install(Filter{Kind::Logs, std::move(q), connection});
}
Result<std::string> FilterSystem::newBlockFilter(uint64_t connection) { return install(Filter{Kind::Blocks, {}, connection}); }
Result<std::string> FilterSystem::newPendingTxFilter(uint64_t connection) {
  return install(Filter{Kind::PendingTxs, {}, connection});
}

void FilterSystem::dropLocked(std::map<std::string, Filter>::iterator it, std::string why) {
  if (it->second.connection) {
    auto pc = perConnection_.find(it->second.connection);
    if (pc != perConnection_.end() && --pc->second == 0) perConnection_.erase(pc);
  }
  if (!why.empty()) {
    // Kept for a while so that the next poll learns why the filter is gone.
    dropped_[it->first] = std::move(why);
    droppedOrder_.emplace_back(std::chrono::steady_clock::now(), it->first);
    while (droppedOrder_.size() > kMaxDroppedKept) {
      dropped_.erase(droppedOrder_.front().second);
      droppedOrder_.pop_front();
    }
  }
  criteriaBytes_ -= it->second.criteria;
  filters_.erase(it);
}

bool FilterSystem::uninstall(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = filters_.find(id);
  if (it == filters_.end()) return dropped_.erase(id) > 0;
  dropLocked(it, "");
  return true;
}

void FilterSystem::enqueueLocked(std::map<std::string, Filter>::iterator it, const Text& text) {
  auto& f = it->second;
  f.queuedBytes += text->size() + 1;
  f.queued.push_back(text);
  if (f.queuedBytes > limits_.maxQueuedBytes)
    dropLocked(it, "filter dropped: more than " + std::to_string(limits_.maxQueuedBytes) + " bytes of results waited for a poll");
}

Result<std::string> FilterSystem::changes(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = filters_.find(id);
  if (it == filters_.end()) {
    if (auto d = dropped_.find(id); d != dropped_.end()) {
      Error e(d->second, kLimitExceeded);
      dropped_.erase(d);
      return std::unexpected(e);
    }
    return fail("filter not found");
  }
  auto& f = it->second;
  f.lastPoll = std::chrono::steady_clock::now();
  std::string out;
  out.reserve(f.queuedBytes + 2);
  out += '[';
  for (size_t i = 0; i < f.queued.size(); ++i) {
    if (i) out += ',';
    out += *f.queued[i];
  }
  out += ']';
  f.queued.clear();
  f.queuedBytes = 0;
  return out;
}

Result<std::string> FilterSystem::logs(const std::string& id, const std::atomic<bool>* abort) {
  LogQuery q;
  {
    std::lock_guard lk(mu_);
    auto it = filters_.find(id);
    if (it == filters_.end() || it->second.kind != Kind::Logs) return fail("filter not found");
    q = it->second.query;
  }
  LogLimits lim = limits_.logs;
  lim.abort = abort;
  return findLogsJson(*b_, q, lim);
}

size_t FilterSystem::filterCount() const {
  std::lock_guard lk(mu_);
  return filters_.size();
}

// ---- push subscriptions ----

Result<void> FilterSystem::addSub(Kind kind, std::shared_ptr<rpc::Subscription> sub, LogQuery q) {
  {
    std::lock_guard lk(mu_);
    auto criteria = takeCriteriaLocked(q);
    if (!criteria) return std::unexpected(criteria.error());
    if (auto ok = startLocked(); !ok) {
      criteriaBytes_ -= *criteria;
      return ok;
    }
    subs_[sub.get()] = std::make_shared<const Sub>(Sub{kind, sub, std::move(q), *criteria});
    ++subsVersion_;
  }
  // Ends with the subscription (unsubscribe, connection closed, or a subscriber too slow to keep).
  sub->onEnd([w = weak_from_this(), raw = sub.get()] {
    auto self = w.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    auto it = self->subs_.find(raw);
    if (it == self->subs_.end()) return;
    self->criteriaBytes_ -= it->second->criteria;
    self->subs_.erase(it);
    ++self->subsVersion_;
  });
  return {};
}

std::shared_ptr<const FilterSystem::SubList> FilterSystem::subscribersLocked() {
  if (subsListVersion_ != subsVersion_) {
    auto list = std::make_shared<SubList>();
    list->reserve(subs_.size());
    for (auto& [raw, s] : subs_) list->push_back(s);
    subsList_ = std::move(list);
    subsListVersion_ = subsVersion_;
  }
  return subsList_;
}

Result<void> FilterSystem::subscribeHeads(std::shared_ptr<rpc::Subscription> sub) {
  return addSub(Kind::Blocks, std::move(sub), {});
}
Result<void> FilterSystem::subscribeLogs(std::shared_ptr<rpc::Subscription> sub, LogQuery q) {
  return addSub(Kind::Logs, std::move(sub), std::move(q));
}
Result<void> FilterSystem::subscribePendingTxs(std::shared_ptr<rpc::Subscription> sub) {
  return addSub(Kind::PendingTxs, std::move(sub), {});
}

size_t FilterSystem::subscriberCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

// ---- the event task ----

void FilterSystem::deliverLogs(const std::vector<Log>& logs, const std::shared_ptr<const SubList>& subs, bool toFilters) {
  // Each log is encoded once, on first need, and shared by every queue it goes to.
  std::vector<Text> texts(logs.size());
  auto text = [&](size_t i) -> const Text& {
    if (!texts[i]) texts[i] = std::make_shared<const std::string>(logJson(logs[i]).dump());
    return texts[i];
  };
  for (auto& s : *subs) {
    if (s->kind != Kind::Logs) continue;
    for (size_t i = 0; i < logs.size(); ++i)
      if (logMatches(logs[i], s->query) && !s->sub->notify(text(i))) break;
  }
  if (!toFilters) return;
  std::lock_guard lk(mu_);
  for (auto it = filters_.begin(); it != filters_.end();) {
    auto cur = it++;  // enqueueLocked may drop cur
    if (cur->second.kind != Kind::Logs) continue;
    for (size_t i = 0; i < logs.size(); ++i) {
      if (!logMatches(logs[i], cur->second.query)) continue;
      size_t before = filters_.size();
      enqueueLocked(cur, text(i));
      if (filters_.size() != before) break;
    }
  }
}

void FilterSystem::loop(std::stop_token st) {
  auto lastSweep = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(wakeMu_);
      wakeCv_.wait_for(lk, st, kSweepEvery, [&] { return woken_; });
      woken_ = false;
    }
    if (!chain_) continue;
    std::shared_ptr<const SubList> subs;
    {
      std::lock_guard lk(mu_);
      subs = subscribersLocked();
    }
    auto wants = [&](Kind k) {
      for (auto& s : *subs)
        if (s->kind == k) return true;
      return false;
    };
    while (auto ev = heads_->tryRecv()) {
      if (!wants(Kind::Blocks)) continue;
      auto text = std::make_shared<const std::string>(headerJson(ev->block.header).dump());
      for (auto& s : *subs)
        if (s->kind == Kind::Blocks) s->sub->notify(text);
    }
    static const auto kNoSubs = std::make_shared<const SubList>();
    while (auto ev = chain_->tryRecv()) {
      {
        std::lock_guard lk(mu_);
        Text hash;
        for (auto it = filters_.begin(); it != filters_.end();) {
          auto cur = it++;
          if (cur->second.kind != Kind::Blocks) continue;
          if (!hash) hash = quoted(ev->hash.hex());
          enqueueLocked(cur, hash);
        }
      }
      // The logs of the block go to the log filters (subscribers take them from the logs feed).
      if (!ev->logs.empty()) deliverLogs(ev->logs, kNoSubs, true);
    }
    while (auto ev = logs_->tryRecv()) deliverLogs(ev->logs, subs, false);
    while (auto ev = removed_->tryRecv()) deliverLogs(ev->logs, subs, true);
    while (auto ev = txs_->tryRecv()) {
      std::vector<Text> hashes;
      for (auto& tx : ev->txs) hashes.push_back(quoted(tx.hash().hex()));
      for (auto& s : *subs) {
        if (s->kind != Kind::PendingTxs) continue;
        for (auto& h : hashes)
          if (!s->sub->notify(h)) break;
      }
      std::lock_guard lk(mu_);
      for (auto it = filters_.begin(); it != filters_.end();) {
        auto cur = it++;
        if (cur->second.kind != Kind::PendingTxs) continue;
        for (auto& h : hashes) {
          size_t before = filters_.size();
          enqueueLocked(cur, h);
          if (filters_.size() != before) break;
        }
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastSweep >= kSweepEvery) {
      lastSweep = now;
      std::lock_guard lk(mu_);
      // A filter nobody polls is dropped (and forgotten as such after as long again).
      for (auto it = filters_.begin(); it != filters_.end();) {
        auto cur = it++;
        if (now - cur->second.lastPoll > limits_.timeout) dropLocked(cur, "");
      }
      while (!droppedOrder_.empty() && now - droppedOrder_.front().first > limits_.timeout) {
        dropped_.erase(droppedOrder_.front().second);
        droppedOrder_.pop_front();
      }
    }
  }
}

}  // namespace eth::api
