/*
 * Encodes transactions or receipts in list order and hands the encodings to trie::listRoot, then
 * uses those roots to complete a new block's header.
 */
#include "eth/core/block_roots.hpp"

#include "eth/trie/trie.hpp"

namespace eth::core {

Hash txRoot(const std::vector<Transaction>& txs) {
  std::vector<Bytes> items;
  items.reserve(txs.size());
  for (const auto& tx : txs) items.push_back(tx.encode());
  return trie::listRoot(items);
}

Hash receiptRoot(const std::vector<Receipt>& receipts) {
  std::vector<Bytes> items;
  items.reserve(receipts.size());
  for (const auto& r : receipts) items.push_back(r.encode());
  return trie::listRoot(items);
}

Block newBlock(Header header, std::vector<Transaction> txs, std::vector<Header> uncles,
               const std::vector<Receipt>& receipts) {
  // Overwrites whatever the caller left in these four fields; they must be computed before the
  // return moves txs and uncles away.
  header.txHash = txRoot(txs);
  header.receiptHash = receiptRoot(receipts);
  header.bloom = createBloom(receipts);
  header.uncleHash = unclesHash(uncles);
  return Block{std::move(header), std::move(txs), std::move(uncles)};
}

}  // namespace eth::core
