#include <algorithm>
#include <random>

#include "eth/api/filters.hpp"
#include "eth/common/boundary.hpp"
#include "eth/common/hex.hpp"

namespace eth::api {

namespace {

constexpr size_t kEventQueue = 1024;  // events per feed waiting for the task
constexpr size_t kMaxDroppedKept = 10000;
constexpr auto kSweepEvery = std::chrono::seconds(1);
// Logs matched per round: the matches of a round are held until they are queued.
constexpr size_t kLogsPerRound = 128;
// Entries queued per hold of the lock: installs, polls and removals wait at most this long for the task.
constexpr size_t kQueuedPerHold = 4096;
// What one queued entry costs beside its text: its slot in the queue.
constexpr size_t kEntryCost = sizeof(std::shared_ptr<const std::string>);

std::string newId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  Bytes id(16);
  for (auto& x : id) x = uint8_t(rng());
  return "0x" + toHex(id);
}

std::shared_ptr<const std::string> quoted(const std::string& s) { return std::make_shared<const std::string>("\"" + s + "\""); }

size_t entryCost(const std::string& text) { return text.size() + 1 + kEntryCost; }

template <class T>
void sortUnique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// The log queries of the moment, arranged so that a log finds the ones it may match without trying the
// others: by address for queries that name addresses, else by first topic for queries that name first
// topics, and the rest (which match almost any log) in a list. Sorted arrays, not hash tables: their cost
// does not depend on which addresses and topics an attacker picks.
struct FilterSystem::MatchIndex {
  struct Target {
    std::string filterId;            // a log filter, or
    std::shared_ptr<const Sub> sub;  // a log subscription
    // The alternatives at each topic position, sorted (empty: any); as many positions as the query has.
    std::vector<std::vector<Hash>> topics;
  };
  std::vector<Target> targets;
  std::vector<std::pair<Address, uint32_t>> byAddress;
  std::vector<std::pair<Hash, uint32_t>> byTopic0;
  std::vector<uint32_t> rest;

  void add(const LogQuery& q, std::string filterId, std::shared_ptr<const Sub> sub) {
    const auto t = static_cast<uint32_t>(targets.size());
    Target target{std::move(filterId), std::move(sub), q.topics};
    for (auto& alts : target.topics) sortUnique(alts);
    if (!q.addresses.empty()) {
      for (auto& a : q.addresses) byAddress.emplace_back(a, t);
    } else if (!target.topics.empty() && !target.topics[0].empty()) {
      for (auto& h : target.topics[0]) byTopic0.emplace_back(h, t);
    } else {
      rest.push_back(t);
    }
    targets.push_back(std::move(target));
  }
  void seal() {
    sortUnique(byAddress);  // an address listed twice by one query counts once
    sortUnique(byTopic0);
  }

  bool topicsMatch(const Target& t, const Log& l) const {
    if (t.topics.size() > l.topics.size()) return false;
    for (size_t i = 0; i < t.topics.size(); ++i)
      if (!t.topics[i].empty() && !std::binary_search(t.topics[i].begin(), t.topics[i].end(), l.topics[i])) return false;
    return true;
  }
  // Calls f(target) for every target whose query the log matches, each once.
  template <class F>
  void forEachMatch(const Log& l, F&& f) const {
    auto [a, aEnd] = std::equal_range(byAddress.begin(), byAddress.end(), std::make_pair(l.address, uint32_t(0)),
                                      [](const auto& x, const auto& y) { return x.first < y.first; });
    for (; a != aEnd; ++a)
      if (topicsMatch(targets[a->second], l)) f(a->second);
    if (!l.topics.empty()) {
      auto [h, hEnd] = std::equal_range(byTopic0.begin(), byTopic0.end(), std::make_pair(l.topics[0], uint32_t(0)),
                                        [](const auto& x, const auto& y) { return x.first < y.first; });
      for (; h != hEnd; ++h)
        if (topicsMatch(targets[h->second], l)) f(h->second);
    }
    for (uint32_t t : rest)
      if (topicsMatch(targets[t], l)) f(t);
  }
};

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
  static const LogQuery kNone;
  auto criteria = takeCriteriaLocked(f.query ? *f.query : kNone);
  if (!criteria) return std::unexpected(criteria.error());
  if (auto ok = startLocked(); !ok) {
    criteriaBytes_ -= *criteria;
    return std::unexpected(ok.error());
  }
  f.criteria = *criteria;
  std::string id = newId();
  f.lastPoll = Clock::now();
  if (f.connection) ++perConnection_[f.connection];
  if (f.kind == Kind::Logs) {
    logPolls_.emplace(f.lastPoll, id);
    ++queriesVersion_;
  } else {
    auto& feed = feedOf(f.kind);
    f.cursor = feed.end();
    feed.readers.emplace(f.cursor, id);
  }
  filters_.emplace(id, std::move(f));
  return id;
}

Result<std::string> FilterSystem::newLogFilter(LogQuery q, uint64_t connection) {
  Filter f{Kind::Logs, std::make_shared<const LogQuery>(std::move(q)), connection};
  return install(std::move(f));
}
Result<std::string> FilterSystem::newBlockFilter(uint64_t connection) { return install(Filter{Kind::Blocks, nullptr, connection}); }
Result<std::string> FilterSystem::newPendingTxFilter(uint64_t connection) {
  return install(Filter{Kind::PendingTxs, nullptr, connection});
}

void FilterSystem::dropLocked(FilterMap::iterator it, std::string why) {
  auto& f = it->second;
  if (f.connection) {
    auto pc = perConnection_.find(f.connection);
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
  criteriaBytes_ -= f.criteria;
  if (f.kind == Kind::Logs) {
    queuedAll_ -= f.queuedBytes;
    logPolls_.erase({f.lastPoll, it->first});
    ++queriesVersion_;
    filters_.erase(it);
  } else {
    auto& feed = feedOf(f.kind);
    feed.readers.erase({f.cursor, it->first});
    filters_.erase(it);
    trimFeedLocked(feed);
  }
}

bool FilterSystem::uninstall(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = filters_.find(id);
  if (it == filters_.end()) return dropped_.erase(id) > 0;
  dropLocked(it, "");
  return true;
}

bool FilterSystem::enqueueLocked(FilterMap::iterator it, const Text& text) {
  auto& f = it->second;
  const size_t cost = entryCost(*text);
  f.queuedBytes += cost;
  queuedAll_ += cost;
  f.queued.push_back(text);
  if (f.queuedBytes > limits_.maxQueuedBytes) {
    dropLocked(it, "filter dropped: more than " + std::to_string(limits_.maxQueuedBytes) + " bytes of results waited for a poll");
    return false;
  }
  // All queues together past their bound: the filters polled longest ago go first.
  bool self = false;
  while (queuedAll_ > limits_.maxQueuedBytesAll && !logPolls_.empty()) {
    auto oldest = filters_.find(logPolls_.begin()->second);
    if (oldest == filters_.end()) {
      logPolls_.erase(logPolls_.begin());
      continue;
    }
    self = self || oldest == it;
    dropLocked(oldest, "filter dropped: the results of all filters waiting for a poll passed their bound (" +
                           std::to_string(limits_.maxQueuedBytesAll) + " bytes)");
  }
  return !self;
}

void FilterSystem::trimFeedLocked(Feed& feed) {
  // What every reader has read is let go of; without readers, everything.
  const uint64_t oldest = feed.readers.empty() ? feed.end() : feed.readers.begin()->first;
  while (feed.first < oldest && !feed.texts.empty()) {
    feed.bytes -= entryCost(*feed.texts.front());
    feed.texts.pop_front();
    ++feed.first;
  }
}

void FilterSystem::publishLocked(Kind kind, const std::vector<Text>& texts) {
  auto& feed = feedOf(kind);
  if (feed.readers.empty()) return;
  for (auto& t : texts) {
    feed.texts.push_back(t);
    feed.bytes += entryCost(*t);
  }
  // No reader may have more waiting than one filter may hold: the oldest entries go, and with them the readers
  // that had not read them.
  while (feed.bytes > limits_.maxQueuedBytes && !feed.texts.empty()) {
    feed.bytes -= entryCost(*feed.texts.front());
    feed.texts.pop_front();
    ++feed.first;
  }
  while (!feed.readers.empty() && feed.readers.begin()->first < feed.first) {
    auto it = filters_.find(feed.readers.begin()->second);
    if (it == filters_.end()) {
      feed.readers.erase(feed.readers.begin());
      continue;
    }
    dropLocked(it, "filter dropped: more than " + std::to_string(limits_.maxQueuedBytes) + " bytes of results waited for a poll");
  }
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
  const auto now = Clock::now();
  std::string out = "[";
  if (f.kind == Kind::Logs) {
    logPolls_.erase({f.lastPoll, id});
    logPolls_.emplace(now, id);
    out.reserve(f.queuedBytes + 2);
    for (size_t i = 0; i < f.queued.size(); ++i) {
      if (i) out += ',';
      out += *f.queued[i];
    }
    f.queued.clear();
    queuedAll_ -= f.queuedBytes;
    f.queuedBytes = 0;
  } else {
    auto& feed = feedOf(f.kind);
    for (uint64_t n = std::max(f.cursor, feed.first); n < feed.end(); ++n) {
      if (out.size() > 1) out += ',';
      out += *feed.texts[n - feed.first];
    }
    feed.readers.erase({f.cursor, id});
    f.cursor = feed.end();
    feed.readers.emplace(f.cursor, id);
    trimFeedLocked(feed);
  }
  f.lastPoll = now;
  out += ']';
  return out;
}

Result<std::string> FilterSystem::logs(const std::string& id) {
  std::shared_ptr<const LogQuery> q;
  {
    std::lock_guard lk(mu_);
    auto it = filters_.find(id);
    if (it == filters_.end() || it->second.kind != Kind::Logs) return fail("filter not found");
    q = it->second.query;
  }
  return findLogsJson(*b_, *q, limits_.logs);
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
    if (kind == Kind::Logs) ++queriesVersion_;
  }
  // Ends with the subscription (unsubscribe, connection closed, or a subscriber too slow to keep).
  sub->onEnd([w = weak_from_this(), raw = sub.get()] {
    auto self = w.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    auto it = self->subs_.find(raw);
    if (it == self->subs_.end()) return;
    self->criteriaBytes_ -= it->second->criteria;
    if (it->second->kind == Kind::Logs) ++self->queriesVersion_;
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

std::shared_ptr<const FilterSystem::MatchIndex> FilterSystem::matchIndex() {
  std::vector<std::pair<std::string, std::shared_ptr<const LogQuery>>> filters;
  std::shared_ptr<const SubList> subs;
  {
    std::lock_guard lk(mu_);
    if (index_ && indexVersion_ == queriesVersion_) return index_;
    indexVersion_ = queriesVersion_;
    for (auto& [id, f] : filters_)
      if (f.kind == Kind::Logs) filters.emplace_back(id, f.query);
    subs = subscribersLocked();
  }
  // Made outside the lock: its cost grows with the criteria of all queries.
  auto idx = std::make_shared<MatchIndex>();
  for (auto& [id, q] : filters) idx->add(*q, id, nullptr);
  for (auto& s : *subs)
    if (s->kind == Kind::Logs) idx->add(s->query, "", s);
  idx->seal();
  index_ = std::move(idx);
  return index_;
}

void FilterSystem::deliverLogs(const std::vector<Log>& logs, bool toSubs, bool toFilters) {
  auto idx = matchIndex();
  if (idx->targets.empty()) return;
  // Each log is encoded once, on first need, and shared by every queue it goes to.
  std::vector<Text> texts(logs.size());
  auto text = [&](size_t i) -> const Text& {
    if (!texts[i]) texts[i] = std::make_shared<const std::string>(logJson(logs[i]).dump());
    return texts[i];
  };
  std::vector<uint8_t> done(idx->targets.size(), 0);  // the filter is gone or the subscription has ended
  std::vector<std::vector<uint32_t>> hits(idx->targets.size());
  std::vector<uint32_t> hit;  // targets with hits this round
  for (size_t from = 0; from < logs.size(); from += kLogsPerRound) {
    const size_t to = std::min(logs.size(), from + kLogsPerRound);
    for (size_t i = from; i < to; ++i) {
      idx->forEachMatch(logs[i], [&](uint32_t t) {
        if (done[t]) return;
        auto& target = idx->targets[t];
        if (target.sub) {
          if (toSubs && !target.sub->sub->notify(text(i))) done[t] = 1;
          return;
        }
        if (!toFilters) return;
        text(i);
        if (hits[t].empty()) hit.push_back(t);
        hits[t].push_back(static_cast<uint32_t>(i));
      });
    }
    // The round's matches go to their filters, the lock taken a slice at a time.
    size_t k = 0;
    while (k < hit.size()) {
      std::lock_guard lk(mu_);
      for (size_t held = 0; k < hit.size() && held < kQueuedPerHold; ++k) {
        const uint32_t t = hit[k];
        auto it = filters_.find(idx->targets[t].filterId);
        if (it == filters_.end()) {
          done[t] = 1;
        } else {
          for (uint32_t i : hits[t]) {
            ++held;
            if (!enqueueLocked(it, texts[i])) {
              done[t] = 1;
              break;
            }
          }
        }
        hits[t].clear();
      }
    }
    hit.clear();
  }
}

void FilterSystem::step() {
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
  while (auto ev = chain_->tryRecv()) {
    {
      std::lock_guard lk(mu_);
      publishLocked(Kind::Blocks, {quoted(ev->hash.hex())});
    }
    // The logs of the block go to the log filters (subscribers take them from the logs feed).
    if (!ev->logs.empty()) deliverLogs(ev->logs, false, true);
  }
  while (auto ev = logs_->tryRecv()) deliverLogs(ev->logs, true, false);
  while (auto ev = removed_->tryRecv()) deliverLogs(ev->logs, true, true);
  while (auto ev = txs_->tryRecv()) {
    std::vector<Text> hashes;
    for (auto& tx : ev->txs) hashes.push_back(quoted(tx.hash().hex()));
    for (auto& s : *subs) {
      if (s->kind != Kind::PendingTxs) continue;
      for (auto& h : hashes)
        if (!s->sub->notify(h)) break;
    }
    std::lock_guard lk(mu_);
    publishLocked(Kind::PendingTxs, hashes);
  }
  auto now = Clock::now();
  if (now - lastSweep_ >= kSweepEvery) {
    lastSweep_ = now;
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

void FilterSystem::loop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(wakeMu_);
      wakeCv_.wait_for(lk, st, kSweepEvery, [&] { return woken_; });
      woken_ = false;
    }
    if (!chain_) continue;
    // What escapes one round (an allocation failure, say) fails that round alone: the task goes on.
    eth::boundary("filter notifications", [&] { step(); }, [] {});
  }
}

}  // namespace eth::api
