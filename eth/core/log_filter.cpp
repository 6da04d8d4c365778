/*
 * Finds logs by testing cheap data first: a block's bloom decides whether its receipts are read at
 * all, and only then is each log compared exactly. A range query applies the same bloom test to
 * headers, so blocks that can't match are never loaded.
 */
#include "eth/core/log_filter.hpp"

#include <algorithm>

namespace eth::core {

bool logMatches(const Log& l, const LogCriteria& c) {
  if (!c.addresses.empty() && std::find(c.addresses.begin(), c.addresses.end(), l.address) == c.addresses.end())
    return false;
  // A log with fewer topics than the criteria has positions fails, even where the extra positions
  // are empty; this also keeps l.topics[i] in bounds.
  if (c.topics.size() > l.topics.size()) return false;
  for (size_t i = 0; i < c.topics.size(); ++i) {
    const auto& alts = c.topics[i];
    if (!alts.empty() && std::find(alts.begin(), alts.end(), l.topics[i]) == alts.end()) return false;
  }
  return true;
}

// A bloom can give false positives but no false negatives: false rules the block out, true still
// needs logMatches.
bool bloomMatches(const Bloom& b, const LogCriteria& c) {
  if (!c.addresses.empty() &&
      std::none_of(c.addresses.begin(), c.addresses.end(), [&](const Address& a) { return bloomMayContain(b, a.view()); }))
    return false;
  for (const auto& alts : c.topics)
    if (!alts.empty() &&
        std::none_of(alts.begin(), alts.end(), [&](const Hash& t) { return bloomMayContain(b, t.view()); }))
      return false;
  return true;
}

std::vector<Log> blockLogs(const BlockChain& chain, const Block& block, const LogCriteria& c) {
  std::vector<Log> out;
  if (!bloomMatches(block.header.bloom, c)) return out;
  auto receipts = chain.getReceiptsByHash(block.hash());
  if (!receipts) return out;
  for (const auto& r : *receipts)
    for (const auto& l : r.logs)
      if (logMatches(l, c)) out.push_back(l);
  return out;
}

std::vector<Log> rangeLogs(const BlockChain& chain, uint64_t from, uint64_t to, const LogCriteria& c) {
  std::vector<Log> out;
  // With from above the capped end the loop doesn't run and the result is empty.
  to = std::min(to, chain.currentBlock().number());
  for (uint64_t n = from; n <= to; ++n) {
    auto h = chain.getHeaderByNumber(n);
    if (!h || !bloomMatches(h->bloom, c)) continue;
    auto b = chain.getBlockByNumber(n);
    if (!b) continue;
    auto logs = blockLogs(chain, *b, c);
    out.insert(out.end(), logs.begin(), logs.end());
  }
  return out;
}

}  // namespace eth::core
