#pragma once
// The roots a header carries for its body and receipts, and assembling a block from its parts.
#include <vector>

#include "eth/types/block.hpp"

namespace eth::core {

Hash txRoot(const std::vector<Transaction>& txs);
Hash receiptRoot(const std::vector<Receipt>& receipts);

// A block of header, transactions, uncles and receipts: the header's transaction root, uncle hash, receipt
// root and bloom are computed from them.
Block newBlock(Header header, std::vector<Transaction> txs, std::vector<Header> uncles,
               const std::vector<Receipt>& receipts);

}  // namespace eth::core
