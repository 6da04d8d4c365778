#pragma once
// The chain database's layout and its readers and writers. Keys:
//   "h" num hash        header RLP          "h" num hash "t"   total difficulty (RLP integer)
//   "h" num "n"         canonical hash      "H" hash           block number (8 bytes, big-endian)
//   "b" num hash        body RLP            "r" num hash       receipts (stored form, RLP list)
//   "l" tx hash         the transaction's lookup: RLP [block number, block hash, index, sender or empty]
//                       and, where the writer had the block's receipts, [..., recipient or empty, gas price,
//                       nonce, gas used before it in the block, logs before it in the block, its receipt
//                       (stored form)]; written by older versions: the block number alone (8 bytes)
//   "s" num hash        the senders of the block's transactions, 20 bytes each in the block's order (written
//                       with the block where its receipts name every sender; older versions wrote none)
//   "LastHeader", "LastBlock", "LastFast"   head hashes
//   "ethereum-config-" genesis hash         chain configuration JSON
// num is 8 bytes big-endian. State trie nodes and code live in the same store under their own keys.
// Writers only queue into a batch: a block and everything that belongs to it go to the store at once.
#include <optional>
#include <utility>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/uint256.hpp"
#include "eth/params/chain_config.hpp"
#include "eth/db/kv.hpp"
#include "eth/types/block.hpp"

namespace eth::rawdb {

struct TxLookup {
  Hash blockHash;
  uint64_t blockNumber = 0;
  uint32_t index = 0;
  std::optional<Address> sender;  // where the lookup carries it
};

// One transaction's receipt, with what an answer about it needs of the transaction.
struct TxReceipt {
  TxLookup lookup;  // its sender set
  Receipt receipt;  // the derived fields filled, from too
  std::optional<Address> to;
  uint256 gasPrice;
};

std::optional<Hash> readCanonicalHash(const db::KeyValueStore& db, uint64_t number);
void writeCanonicalHash(db::Batch& b, const Hash& hash, uint64_t number);
void deleteCanonicalHash(db::Batch& b, uint64_t number);

std::optional<uint64_t> readHeaderNumber(const db::KeyValueStore& db, const Hash& hash);
std::optional<Header> readHeader(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
// Also writes the hash-to-number entry.
void writeHeader(db::Batch& b, const Header& h);

std::optional<Body> readBody(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
void writeBody(db::Batch& b, const Hash& hash, uint64_t number, const Body& body);
std::optional<Block> readBlock(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
void writeBlock(db::Batch& b, const Block& block);
bool hasBlock(const db::KeyValueStore& db, const Hash& hash, uint64_t number);

std::optional<uint256> readTd(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
void writeTd(db::Batch& b, const Hash& hash, uint64_t number, const uint256& td);

// Receipts as stored (consensus fields only); readReceipts also fills the derived fields from the block (and
// the senders, where the block was stored with them).
// Hands `use` the stored bytes of a block's receipts where they lie, undecoded (see walkStoredLogs); false when
// they cannot be read.
bool readStoredReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number,
                        const std::function<void(BytesView)>& use);
std::optional<std::vector<Receipt>> readRawReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
std::optional<std::vector<Receipt>> readReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
void writeReceipts(db::Batch& b, const Hash& hash, uint64_t number, const std::vector<Receipt>& receipts);
// Fills the derived receipt and log fields (hashes, indexes, gas used, contract addresses) from the block;
// senders, when given (one per transaction), are the block's: the receipts name them and the addresses of
// contracts created are made from them instead of recovered ones.
void deriveReceiptFields(std::vector<Receipt>& receipts, const Block& block,
                         const std::vector<Address>* senders = nullptr);

// The senders a block was stored with (none where it was stored without them, or the entry does not hold one
// sender per transaction of a block of txCount).
std::optional<std::vector<Address>> readSenders(const db::KeyValueStore& db, const Hash& hash, uint64_t number,
                                                size_t txCount);
// One of them: the sender of the transaction at index.
std::optional<Address> readSender(const db::KeyValueStore& db, const Hash& hash, uint64_t number, uint32_t index);
// Writes the senders of block as its receipts name them; nothing when a receipt does not name one.
void writeSenders(db::Batch& b, const Block& block, const std::vector<Receipt>& receipts);

// Transaction lookups point at the block that holds the transaction on the canonical chain. With the block's
// receipts (one per transaction), each lookup also carries that transaction's receipt and the facts that
// place it in the block (the senders are the receipts' from, where known), so one receipt is read alone;
// without them (receipts of another count), the lookups hold the place alone.
void writeTxLookups(db::Batch& b, const Block& block, const std::vector<Receipt>& receipts);
void deleteTxLookup(db::Batch& b, const Hash& txHash);
// A lookup of the older form (the block number alone) is answered by hashing the canonical block's encoded
// transactions until the one asked for (none decoded).
std::optional<TxLookup> readTxLookup(const db::KeyValueStore& db, const Hash& txHash);
// The transaction a lookup points at, read from its block's body without decoding the others.
std::optional<Transaction> readTransaction(const db::KeyValueStore& db, const TxLookup& loc);
// The transaction and its sender (where the lookup does not carry it: from the block's stored senders, else
// recovered under config's rules).
std::optional<std::pair<TxLookup, Transaction>> readTransactionByHash(const db::KeyValueStore& db,
                                                                      const params::ChainConfig& config,
                                                                      const Hash& txHash);
// One receipt: from the lookup alone where it carries the receipt (one read of the lookup, one of the
// canonical hash), else from that transaction and the block's receipts up to it (nothing else of the block
// decoded or hashed). Where the lookup does not carry the sender it is read from the block's stored senders,
// and recovered only where the block has none (stored by older versions).
std::optional<TxReceipt> readTxReceipt(const db::KeyValueStore& db, const params::ChainConfig& config,
                                       const Hash& txHash);

std::optional<Hash> readHeadHeaderHash(const db::KeyValueStore& db);
std::optional<Hash> readHeadBlockHash(const db::KeyValueStore& db);
std::optional<Hash> readHeadFastBlockHash(const db::KeyValueStore& db);
void writeHeadHeaderHash(db::Batch& b, const Hash& h);
void writeHeadBlockHash(db::Batch& b, const Hash& h);
void writeHeadFastBlockHash(db::Batch& b, const Hash& h);

std::optional<params::ChainConfig> readChainConfig(const db::KeyValueStore& db, const Hash& genesisHash);
void writeChainConfig(db::Batch& b, const Hash& genesisHash, const params::ChainConfig& cfg);

}  // namespace eth::rawdb
