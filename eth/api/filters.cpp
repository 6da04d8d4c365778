#include "eth/api/filters.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "eth/common/hex.hpp"
#include "eth/common/unit.hpp"
#include "eth/rpc/block_param.hpp"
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
    // Read as every block parameter is: a tag it does not take is named in the error.
    auto ref = rpc::parseBlockRef(j[key].dump());
    if (!ref) return fail(std::string("invalid ") + key + ": " + ref.error().message);
    if (ref->kind == rpc::BlockRef::Kind::Hash) return fail(std::string("invalid ") + key + ": a block hash names no range");
    std::optional<uint64_t> v;
    if (ref->kind == rpc::BlockRef::Kind::Earliest) v = 0;
    else if (ref->kind == rpc::BlockRef::Kind::Number) v = ref->number;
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

// A query's criteria as a scan reads them: the addresses and each position's alternatives sorted once, so that a
// log costs a binary search per criterion rather than a walk over up to 10,000 entries; and the bloom bits of
// each criterion found once, so that a block's bloom is tested without hashing them again for every block.
class Matcher {
 public:
  // Stops early once the unit's abort is raised (the scan then ends before it uses the matcher).
  explicit Matcher(const LogQuery& q) : addresses_(q.addresses), topics_(q.topics) {
    std::sort(addresses_.begin(), addresses_.end());
    for (auto& alts : topics_) std::sort(alts.begin(), alts.end());
    size_t n = 0;
    auto keysOf = [&](auto& items, std::vector<BloomKey>& keys) {
      keys.reserve(items.size());
      for (auto& x : items) {
        if (++n % kKeysPerAbortCheck == 0 && eth::unitAborted()) return false;
        keys.push_back(bloomKey(x.view()));
      }
      return true;
    };
    if (!keysOf(addresses_, addressKeys_)) return;
    topicKeys_.resize(topics_.size());
    for (size_t i = 0; i < topics_.size(); ++i)
      if (!keysOf(topics_[i], topicKeys_[i])) return;
  }
  template <class L>  // a Log, or a StoredLog read in place
  bool operator()(const L& l) const {
    if (!addresses_.empty() && !std::binary_search(addresses_.begin(), addresses_.end(), l.address)) return false;
    if (topics_.size() > l.topics.size()) return false;
    for (size_t i = 0; i < topics_.size(); ++i)
      if (!topics_[i].empty() && !std::binary_search(topics_[i].begin(), topics_[i].end(), l.topics[i])) return false;
    return true;
  }
  // False when no log of a block with this bloom can match.
  bool mayMatch(const Bloom& bloom) const {
    if (!addressKeys_.empty() && !anyIn(bloom, addressKeys_)) return false;
    for (auto& keys : topicKeys_)
      if (!keys.empty() && !anyIn(bloom, keys)) return false;
    return true;
  }

 private:
  // The bytes of a bloom that one item sets (at most three) and their bits.
  struct BloomKey {
    uint8_t n = 0;
    std::array<uint8_t, 3> at{}, bits{};
  };
  static constexpr size_t kKeysPerAbortCheck = 256;
  static BloomKey bloomKey(BytesView item) {
    Bloom one{};
    bloomAdd(one, item);
    BloomKey k;
    for (size_t i = 0; i < one.size() && k.n < 3; ++i)
      if (one[i]) k.at[k.n] = uint8_t(i), k.bits[k.n] = one[i], ++k.n;
    return k;
  }
  static bool anyIn(const Bloom& bloom, const std::vector<BloomKey>& keys) {
    for (auto& k : keys) {
      bool all = true;
      for (uint8_t j = 0; j < k.n && all; ++j) all = (bloom[k.at[j]] & k.bits[j]) == k.bits[j];
      if (all) return true;
    }
    return false;
  }

  std::vector<Address> addresses_;
  std::vector<std::vector<Hash>> topics_;
  std::vector<BloomKey> addressKeys_;
  std::vector<std::vector<BloomKey>> topicKeys_;
};

// How many logs of one block are read between two looks at the abort flag: a block may hold tens of thousands.
constexpr size_t kLogsPerAbortCheck = 256;

// The JSON text of a log is about this long beside its data and topics.
constexpr size_t kLogJsonOverhead = 420;
size_t logJsonSize(const Log& l) { return kLogJsonOverhead + 2 * l.data.size() + 69 * l.topics.size(); }

}  // namespace

// The blocks still to read (next..last, or the one block of a hash) and the matching logs of the block being
// read, with the place of the next one.
struct LogCursor::State {
  State(Backend& b, const LogQuery& q, const LogLimits& lim) : b(b), matches(q), lim(lim) {}
  Backend& b;
  const Matcher matches;
  const LogLimits lim;
  std::optional<Header> byHash;  // a query of one block, until it is read
  uint64_t next = 1, last = 0;   // a range, empty once next > last
  std::vector<Log> found;
  size_t at = 0;
  size_t read = 0, count = 0, bytes = 0;

  // The header of the next block to read; nullopt past the last.
  std::optional<Header> nextHeader() {
    if (byHash) return std::exchange(byHash, std::nullopt);
    if (next > last) return std::nullopt;
    auto h = b.chain().getHeaderByNumber(next++);
    if (!h) next = last + 1;  // the chain ends here
    return h;
  }
  // Keeps the logs of a block that match. Its receipts are walked as stored: a log that does not match costs
  // its address and topics, never a copy of its data or the hashing of a bloom, and the block's transactions
  // are read only once a log matches. A block whose receipts or body cannot be read has no logs.
  Result<void> readBlock(const Header& h) {
    const Hash hash = h.hash();
    uint32_t index = 0;
    bool aborted = false;
    Result<size_t> receipts = fail("receipts not found");
    b.chain().readStoredReceipts(hash, h.number, [&](BytesView stored) {
      receipts = walkStoredLogs(stored, [&](size_t receipt, const StoredLog& l) {
        if (++read % kLogsPerAbortCheck == 0 && eth::unitAborted()) {
          aborted = true;
          return false;
        }
        if (matches(l)) {
          Log& out = found.emplace_back(Log{l.address, l.topics, Bytes(l.data.begin(), l.data.end())});
          out.blockNumber = h.number;
          out.blockHash = hash;
          out.txIndex = uint32_t(receipt);
          out.index = index;
        }
        ++index;
        return true;
      });
    });
    if (aborted) return fail("query aborted");
    if (!receipts) {
      found.clear();
      return {};
    }
    if (found.empty()) return {};
    auto body = b.chain().getBody(hash, h.number);
    if (!body || body->transactions.size() != *receipts) {
      found.clear();
      return {};
    }
    std::optional<uint32_t> hashed;
    Hash txHash;
    for (auto& l : found) {
      if (hashed != l.txIndex) txHash = body->transactions[l.txIndex].hash(), hashed = l.txIndex;
      l.txHash = txHash;
    }
    return {};
  }
  // Counts a log found against the bounds of the query.
  Result<void> bounded(const Log& l) {
    if (++count > lim.maxResults)
      return std::unexpected(Error("query returned more than " + std::to_string(lim.maxResults) + " results", kLimitExceeded));
    bytes += logJsonSize(l);
    if (bytes > lim.maxBytes)
      return std::unexpected(Error("query returned more than " + std::to_string(lim.maxBytes) + " bytes of logs", kLimitExceeded));
    return {};
  }
};

Result<LogCursor> LogCursor::open(Backend& b, const LogQuery& q, const LogLimits& limits) {
  auto s = std::make_unique<State>(b, q, limits);
  // The caller reports an abort with its own error; what was found so far is not an answer.
  if (eth::unitAborted()) return fail("query aborted");
  if (q.blockHash) {
    auto h = b.chain().getHeaderByHash(*q.blockHash);
    if (!h) return fail("unknown block");
    s->byHash = std::move(*h);
    return LogCursor(std::move(s));
  }
  uint64_t head = b.chain().currentHeader().number;
  uint64_t from = q.fromBlock.value_or(head), to = q.toBlock.value_or(head);
  if (to > head) to = head;
  if (from <= to && to - from >= kMaxLogRange) return fail("query exceeds max block range " + std::to_string(kMaxLogRange));
  s->next = from;
  s->last = to;
  return LogCursor(std::move(s));
}

LogCursor::LogCursor(std::unique_ptr<State> s) : s_(std::move(s)) {}
LogCursor::LogCursor(LogCursor&&) noexcept = default;
LogCursor& LogCursor::operator=(LogCursor&&) noexcept = default;
LogCursor::~LogCursor() = default;

Result<std::optional<Log>> LogCursor::next() {
  State& s = *s_;
  for (;;) {
    if (s.at < s.found.size()) {
      Log& l = s.found[s.at++];
      if (auto ok = s.bounded(l); !ok) return std::unexpected(ok.error());
      return std::optional<Log>(std::move(l));
    }
    // The next block whose bloom may hold a match, its receipts read only then. Between blocks nothing is held:
    // a scan past the light bound waits here for its turn of the processor (eth::unitAborted).
    s.found.clear();
    s.at = 0;
    if (eth::unitAborted()) return fail("query aborted");
    auto h = s.nextHeader();
    if (!h) return std::optional<Log>();
    if (!s.matches.mayMatch(h->bloom)) continue;
    if (auto ok = s.readBlock(*h); !ok) return std::unexpected(ok.error());
  }
}

Result<std::vector<Log>> findLogs(Backend& b, const LogQuery& q, const LogLimits& limits) {
  auto c = LogCursor::open(b, q, limits);
  if (!c) return std::unexpected(c.error());
  std::vector<Log> out;
  for (;;) {
    auto l = c->next();
    if (!l) return std::unexpected(l.error());
    if (!*l) return out;
    out.push_back(std::move(**l));
  }
}

Result<std::string> findLogsJson(Backend& b, const LogQuery& q, const LogLimits& limits) {
  auto c = LogCursor::open(b, q, limits);
  if (!c) return std::unexpected(c.error());
  std::string out = "[";
  for (bool first = true;; first = false) {
    auto l = c->next();
    if (!l) return std::unexpected(l.error());
    if (!*l) return out + "]";
    if (!first) out += ',';
    out += logJson(**l).dump();
    if (limits.call && !limits.call->fits(out.size() + 1)) return std::unexpected(rpc::responseTooLarge());
  }
}

}  // namespace eth::api
