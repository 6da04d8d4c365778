#pragma once
// For test programs: a stored block's entries rewritten as older versions of the node wrote them.
#include "eth/core/rawdb.hpp"

namespace eth::rawdb::testing {

// The key of a transaction's lookup.
inline Bytes lookupKey(const Hash& txHash) {
  Bytes k{uint8_t('l')};
  k.insert(k.end(), txHash.begin(), txHash.end());
  return k;
}

// The lookups of block's transactions in the older form: the block number alone (8 bytes, big-endian).
inline void writeNumberOnlyLookups(db::Batch& b, const Block& block) {
  Bytes num(8);
  for (int i = 0; i < 8; ++i) num[i] = uint8_t(block.number() >> (8 * (7 - i)));
  for (const auto& tx : block.transactions) b.put(lookupKey(tx.hash()), num);
}

// The block as older versions stored it: without its senders.
inline void deleteSenders(db::Batch& b, const Block& block) {
  Bytes k{uint8_t('s')};
  for (int i = 7; i >= 0; --i) k.push_back(uint8_t(block.number() >> (8 * i)));
  const Hash h = block.hash();
  k.insert(k.end(), h.begin(), h.end());
  b.del(k);
}

}  // namespace eth::rawdb::testing
