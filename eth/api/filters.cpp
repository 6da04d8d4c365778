#include "eth/api/filters.hpp"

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

size_t criteriaBytes(const LogQuery& q) {
  size_t n = sizeof(LogQuery) + q.addresses.capacity() * sizeof(Address);
  for (auto& t : q.topics) n += sizeof(t) + t.capacity() * sizeof(Hash);
  return n;
}

Result<LogQuery> parseLogQuery(const nlohmann::json& j, const CriteriaLimits& limits) {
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
      if (j["address"].size() > limits.maxAddresses)
        return fail("too many addresses (more than " + std::to_string(limits.maxAddresses) + ")");
      q.addresses.reserve(j["address"].size());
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
        if (t.size() > limits.maxTopicAlternatives)
          return fail("too many topic alternatives (more than " + std::to_string(limits.maxTopicAlternatives) + ")");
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

// Calls each(log) for the block's logs that match, in order; stops when each returns an error.
template <class F>
Result<void> blockLogs(Backend& b, const Header& h, const LogQuery& q, F&& each) {
  if (!bloomMayMatch(h.bloom, q)) return {};
  auto receipts = b.chain().getReceiptsByHash(h.hash());
  if (!receipts) return {};
  for (auto& r : *receipts)
    for (auto& l : r.logs)
      if (logMatches(l, q))
        if (auto ok = each(l); !ok) return ok;
  return {};
}

// The JSON text of a log is about this long beside its data and topics.
constexpr size_t kLogJsonOverhead = 420;
size_t logJsonSize(const Log& l) { return kLogJsonOverhead + 2 * l.data.size() + 69 * l.topics.size(); }

// Walks the blocks of q, calling each(log) for every match within the limits.
template <class F>
Result<void> scanLogs(Backend& b, const LogQuery& q, const LogLimits& lim, F&& each) {
  size_t count = 0, bytes = 0;
  auto bounded = [&](const Log& l) -> Result<void> {
    if (++count > lim.maxResults)
      return std::unexpected(Error("query returned more than " + std::to_string(lim.maxResults) + " results", kLimitExceeded));
    bytes += logJsonSize(l);
    if (bytes > lim.maxBytes)
      return std::unexpected(Error("query returned more than " + std::to_string(lim.maxBytes) + " bytes of logs", kLimitExceeded));
    each(l);
    return {};
  };
  if (q.blockHash) {
    auto h = b.chain().getHeaderByHash(*q.blockHash);
    if (!h) return fail("unknown block");
    return blockLogs(b, *h, q, bounded);
  }
  uint64_t head = b.chain().currentHeader().number;
  uint64_t from = q.fromBlock.value_or(head), to = q.toBlock.value_or(head);
  if (to > head) to = head;
  if (from > to) return {};
  if (to - from >= kMaxLogRange) return fail("query exceeds max block range " + std::to_string(kMaxLogRange));
  for (uint64_t n = from; n <= to; ++n) {
    // The caller reports an abort with its own error; what was found so far is not an answer.
    if (lim.abort && lim.abort->load(std::memory_order_relaxed)) return fail("query aborted");
    auto h = b.chain().getHeaderByNumber(n);
    if (!h) break;
    if (auto ok = blockLogs(b, *h, q, bounded); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<std::vector<Log>> findLogs(Backend& b, const LogQuery& q, const LogLimits& limits) {
  std::vector<Log> out;
  if (auto ok = scanLogs(b, q, limits, [&](const Log& l) { out.push_back(l); }); !ok) return std::unexpected(ok.error());
  return out;
}

Result<std::string> findLogsJson(Backend& b, const LogQuery& q, const LogLimits& limits) {
  std::string out = "[";
  bool first = true;
  auto ok = scanLogs(b, q, limits, [&](const Log& l) {
    if (!first) out += ',';
    first = false;
    out += logJson(l).dump();
  });
  if (!ok) return std::unexpected(ok.error());
  return out + "]";
}

}  // namespace eth::api
