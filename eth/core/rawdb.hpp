#pragma once
// The chain database's layout and its readers and writers. Keys:
//   "h" num hash        header RLP          "h" num hash "t"   total difficulty (RLP integer)
//   "h" num "n"         canonical hash      "H" hash           block number (8 bytes, big-endian)
//   "b" num hash        body RLP            "r" num hash       receipts (stored form, RLP list)
//   "l" tx hash         block number of the transaction (8 bytes, big-endian)
//   "LastHeader", "LastBlock", "LastFast"   head hashes
//   "ethereum-config-" genesis hash         chain configuration JSON
// num is 8 bytes big-endian. State trie nodes and code live in the same store under their own keys.
// Writers only queue into a batch: a block and everything that belongs to it go to the store at once.
#include <optional>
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

// Receipts as stored (consensus fields only); readReceipts also fills the derived fields from the block.
std::optional<std::vector<Receipt>> readRawReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
std::optional<std::vector<Receipt>> readReceipts(const db::KeyValueStore& db, const Hash& hash, uint64_t number);
void writeReceipts(db::Batch& b, const Hash& hash, uint64_t number, const std::vector<Receipt>& receipts);
// Fills the derived receipt and log fields (hashes, indexes, gas used, contract addresses) from the block.
void deriveReceiptFields(std::vector<Receipt>& receipts, const Block& block);

// Transaction lookups point at the block that holds the transaction on the canonical chain.
void writeTxLookups(db::Batch& b, const Block& block);
void deleteTxLookup(db::Batch& b, const Hash& txHash);
std::optional<TxLookup> readTxLookup(const db::KeyValueStore& db, const Hash& txHash);

std::optional<Hash> readHeadHeaderHash(const db::KeyValueStore& db);
std::optional<Hash> readHeadBlockHash(const db::KeyValueStore& db);
std::optional<Hash> readHeadFastBlockHash(const db::KeyValueStore& db);
void writeHeadHeaderHash(db::Batch& b, const Hash& h);
void writeHeadBlockHash(db::Batch& b, const Hash& h);
void writeHeadFastBlockHash(db::Batch& b, const Hash& h);

std::optional<params::ChainConfig> readChainConfig(const db::KeyValueStore& db, const Hash& genesisHash);
void writeChainConfig(db::Batch& b, const Hash& genesisHash, const params::ChainConfig& cfg);

}  // namespace eth::rawdb
