#pragma once
// Log queries: which logs match a set of addresses and per-position topic alternatives, whether a block's
// bloom may hold such logs, and the matching logs of a block or a range of canonical blocks.
#include <optional>
#include <vector>

#include "eth/core/blockchain.hpp"

namespace eth::core {

struct LogCriteria {
  std::vector<Address> addresses;           // empty: any
  std::vector<std::vector<Hash>> topics;    // per position: any of these; an empty position matches anything
};

bool logMatches(const Log& l, const LogCriteria& c);
bool bloomMatches(const Bloom& b, const LogCriteria& c);

// Matching logs of one block (with their derived fields).
std::vector<Log> blockLogs(const BlockChain& chain, const Block& block, const LogCriteria& c);
// Matching logs of the canonical blocks from..to (to is capped at the head).
std::vector<Log> rangeLogs(const BlockChain& chain, uint64_t from, uint64_t to, const LogCriteria& c);

}  // namespace eth::core
