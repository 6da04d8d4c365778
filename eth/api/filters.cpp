#include "eth/api/filters.hpp"

#include <random>

#include "eth/common/hex.hpp"
#include "eth/rpc/params.hpp"

namespace eth::api {

namespace {

Result<Hash> hashOf(const nlohmann::json& v) {
  if (!v.is_string()) return fail("invalid topic");
  auto b = fromHex0x(v.get<std::string>());
  if (!b || b->size() != 32) return fail("invalid topic");
  return BytesToHash(*b);
}

}  // namespace

Result<LogQuery> parseLogQuery(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid filter: not an object");
  LogQuery q;
  if (j.contains("blockHash") && !j["blockHash"].is_null()) {
    auto h = hashOf(j["blockHash"]);
    if (!h) return fail("invalid blockHash");
    q.blockHash = *h;
    if ((j.contains("fromBlock") && !j["fromBlock"].is_null()) || (j.contains("toBlock") && !j["toBlock"].is_null()))
      return fail("cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other");
  }
  for (const char* key : {"fromBlock", "toBlock"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return fail(std::string("invalid ") + key);
    auto s = j[key].get<std::string>();
    std::optional<uint64_t> v;
    if (s == "earliest") v = 0;
    else if (s != "latest" && s != "pending") {
      auto n = rpc::parseQuantity(s);
      if (!n || n->bitLength() > 63) return fail(std::string("invalid ") + key);
      v = n->w[0];
    }
    (std::string(key) == "fromBlock" ? q.fromBlock : q.toBlock) = v;
  }
  if (j.contains("address") && !j["address"].is_null()) {
    auto add = [&](const nlohmann::json& a) -> Result<void> {
      if (!a.is_string()) return fail("invalid address");
      auto b = fromHex0x(a.get<std::string>());
      if (!b || b->size() != 20) return fail("invalid address");
      q.addresses.push_back(BytesToAddress(*b));
      return {};
    };
    if (j["address"].is_array()) {
      for (auto& a : j["address"])
        if (auto ok = add(a); !ok) return std::unexpected(ok.error());
    } else if (auto ok = add(j["address"]); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (j.contains("topics") && !j["topics"].is_null()) {
    if (!j["topics"].is_array()) return fail("invalid topics");
    if (j["topics"].size() > 4) return fail("too many topics");
    for (auto& t : j["topics"]) {
      std::vector<Hash> alts;
      if (t.is_array()) {
        for (auto& x : t) {
          if (x.is_null()) continue;
          auto h = hashOf(x);
          if (!h) return std::unexpected(h.error());
          alts.push_back(*h);
        }
      } else if (!t.is_null()) {
        auto h = hashOf(t);
        if (!h) return std::unexpected(h.error());
        alts.push_back(*h);
      }
      q.topics.push_back(std::move(alts));
    }
  }
  return q;
}

bool logMatches(const Log& l, const LogQuery& q) {
  if (!q.addresses.empty() && std::find(q.addresses.begin(), q.addresses.end(), l.address) == q.addresses.end())
    return false;
  if (q.topics.size() > l.topics.size()) return false;
  for (size_t i = 0; i < q.topics.size(); ++i) {
    if (q.topics[i].empty()) continue;
    if (std::find(q.topics[i].begin(), q.topics[i].end(), l.topics[i]) == q.topics[i].end()) return false;
  }
  return true;
}

namespace {

bool bloomMayMatch(const Bloom& bloom, const LogQuery& q) {
  if (!q.addresses.empty()) {
    bool any = false;
    for (auto& a : q.addresses) any = any || bloomMayContain(bloom, a.view());
    if (!any) return false;
  }
  for (auto& alts : q.topics) {
    if (alts.empty()) continue;
    bool any = false;
    for (auto& t : alts) any = any || bloomMayContain(bloom, t.view());
    if (!any) return false;
  }
  return true;
}

void blockLogs(Backend& b, const Header& h, const LogQuery& q, std::vector<Log>& out) {
  if (!bloomMayMatch(h.bloom, q)) return;
  auto receipts = b.chain().getReceiptsByHash(h.hash());
  if (!receipts) return;
  for (auto& r : *receipts)
    for (auto& l : r.logs)
      if (logMatches(l, q)) out.push_back(l);
}

}  // namespace

Result<std::vector<Log>> findLogs(Backend& b, const LogQuery& q) {
  std::vector<Log> out;
  if (q.blockHash) {
    auto h = b.chain().getHeaderByHash(*q.blockHash);
    if (!h) return fail("unknown block");
    blockLogs(b, *h, q, out);
    return out;
  }
  uint64_t head = b.chain().currentHeader().number;
  uint64_t from = q.fromBlock.value_or(head), to = q.toBlock.value_or(head);
  if (to > head) to = head;
  if (from > to) return out;
  if (to - from >= kMaxLogRange) return fail("query exceeds max block range " + std::to_string(kMaxLogRange));
  for (uint64_t n = from; n <= to; ++n) {
    auto h = b.chain().getHeaderByNumber(n);
    if (!h) break;
    blockLogs(b, *h, q, out);
  }
  return out;
}

FilterSystem::FilterSystem(std::shared_ptr<Backend> b) : b_(std::move(b)) {}

FilterSystem::~FilterSystem() {
  scope_.close();
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

std::string FilterSystem::install(Filter f) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  Bytes id(16);
  for (auto& x : id) x = uint8_t(rng());
  std::string s = "0x" + toHex(id);
  f.lastPoll = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  filters_[s] = std::move(f);
  if (!task_.joinable()) {
    heads_ = std::make_shared<event::Chan<core::ChainEvent>>(256);
    removed_ = std::make_shared<event::Chan<core::RemovedLogsEvent>>(256);
    txs_ = std::make_shared<event::Chan<core::NewTxsEvent>>(256);
    scope_.track(b_->chain().subscribeChainEvent(heads_));
    scope_.track(b_->chain().subscribeRemovedLogsEvent(removed_));
    scope_.track(b_->subscribeNewTxs(txs_));
    task_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  return s;
}

std::string FilterSystem::newLogFilter(LogQuery q) {
  Filter f{Filter::Kind::Logs, std::move(q)};
  return install(std::move(f));
}
std::string FilterSystem::newBlockFilter() { return install(Filter{Filter::Kind::Blocks, {}}); }
std::string FilterSystem::newPendingTxFilter() { return install(Filter{Filter::Kind::PendingTxs, {}}); }

bool FilterSystem::uninstall(const std::string& id) {
  std::lock_guard lk(mu_);
  return filters_.erase(id) > 0;
}

Result<ojson> FilterSystem::changes(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = filters_.find(id);
  if (it == filters_.end()) return fail("filter not found");
  it->second.lastPoll = std::chrono::steady_clock::now();
  ojson out = std::move(it->second.queued);
  it->second.queued = ojson::array();
  return out;
}

Result<ojson> FilterSystem::logs(const std::string& id) {
  LogQuery q;
  {
    std::lock_guard lk(mu_);
    auto it = filters_.find(id);
    if (it == filters_.end() || it->second.kind != Filter::Kind::Logs) return fail("filter not found");
    q = it->second.query;
  }
  auto logs = findLogs(*b_, q);
  if (!logs) return std::unexpected(logs.error());
  ojson out = ojson::array();
  for (auto& l : *logs) out.push_back(logJson(l));
  return out;
}

void FilterSystem::loop(std::stop_token st) {
  auto& heads = heads_;
  auto& removed = removed_;
  auto& txs = txs_;
  constexpr auto kTimeout = std::chrono::minutes(5);
  while (!st.stop_requested()) {
    bool idle = true;
    while (auto ev = heads->tryRecv()) {
      idle = false;
      std::lock_guard lk(mu_);
      for (auto& [id, f] : filters_) {
        if (f.kind == Filter::Kind::Blocks) f.queued.push_back(ev->hash.hex());
        if (f.kind == Filter::Kind::Logs)
          for (auto& l : ev->logs)
            if (logMatches(l, f.query)) f.queued.push_back(logJson(l));
      }
    }
    while (auto ev = removed->tryRecv()) {
      idle = false;
      std::lock_guard lk(mu_);
      for (auto& [id, f] : filters_)
        if (f.kind == Filter::Kind::Logs)
          for (auto& l : ev->logs)
            if (logMatches(l, f.query)) f.queued.push_back(logJson(l));
    }
    while (auto ev = txs->tryRecv()) {
      idle = false;
      std::lock_guard lk(mu_);
      for (auto& [id, f] : filters_)
        if (f.kind == Filter::Kind::PendingTxs)
          for (auto& tx : ev->txs) f.queued.push_back(tx.hash().hex());
    }
    {
      std::lock_guard lk(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = filters_.begin(); it != filters_.end();) {
        // A filter nobody polls is dropped, so its queue cannot grow without bound.
        if (now - it->second.lastPoll > kTimeout || it->second.queued.size() > 100000) it = filters_.erase(it);
        else ++it;
      }
    }
    if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace eth::api
