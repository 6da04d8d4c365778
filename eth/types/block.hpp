#pragma once
// Block headers, bodies and blocks with their RLP forms and hashes; logs, the 2048-bit bloom filter and
// receipts (consensus form and the stored form that leaves the bloom out).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"
#include "eth/types/transaction.hpp"

namespace eth {

// Root of an empty trie and hash of an empty uncle list.
extern const Hash kEmptyRootHash;
extern const Hash kEmptyUncleHash;

using Bloom = std::array<uint8_t, 256>;
// Sets the three bits of Keccak-256(data) in b.
void bloomAdd(Bloom& b, BytesView data);
bool bloomMayContain(const Bloom& b, BytesView data);

struct Header {
  Hash parentHash;
  Hash uncleHash = kEmptyUncleHash;
  Address coinbase;
  Hash root;
  Hash txHash = kEmptyRootHash;
  Hash receiptHash = kEmptyRootHash;
  Bloom bloom{};
  uint256 difficulty;
  uint64_t number = 0;
  uint64_t gasLimit = 0;
  uint64_t gasUsed = 0;
  uint64_t time = 0;
  Bytes extra;
  Hash mixDigest;
  std::array<uint8_t, 8> nonce{};

  Bytes encode() const;
  Hash hash() const;  // Keccak-256 of encode()
  static Result<Header> decode(BytesView in);
  static Result<Header> decodeItem(BytesView rawItem);  // one RLP list item
  bool operator==(const Header&) const = default;
};

struct Body {
  std::vector<Transaction> transactions;
  std::vector<Header> uncles;
  Bytes encode() const;
  static Result<Body> decode(BytesView in);
};

struct Block {
  Header header;
  std::vector<Transaction> transactions;
  std::vector<Header> uncles;

  Hash hash() const { return header.hash(); }
  uint64_t number() const { return header.number; }
  Bytes encode() const;  // [header, txs, uncles]
  static Result<Block> decode(BytesView in);
  Body body() const { return {transactions, uncles}; }
  // RLP size of the block.
  size_t size() const { return encode().size(); }
};

Hash unclesHash(const std::vector<Header>& uncles);

struct Log {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
  // Filled in by the chain, not part of consensus:
  uint64_t blockNumber = 0;
  Hash txHash;
  uint32_t txIndex = 0;
  Hash blockHash;
  uint32_t index = 0;  // position in the block
  bool removed = false;
  bool operator==(const Log&) const = default;
};

inline constexpr uint64_t kReceiptStatusFailed = 0;
inline constexpr uint64_t kReceiptStatusSuccessful = 1;

struct Receipt {
  uint64_t status = kReceiptStatusSuccessful;
  uint64_t cumulativeGasUsed = 0;
  Bloom bloom{};
  std::vector<Log> logs;
  // Derived fields:
  Hash txHash;
  std::optional<Address> contractAddress;
  uint64_t gasUsed = 0;
  Hash blockHash;
  uint64_t blockNumber = 0;
  uint32_t txIndex = 0;
  std::optional<Address> from;  // the sender, where whoever made the receipt knew it (never stored with it)

  Bytes encode() const;  // consensus form [status, cumulativeGasUsed, bloom, logs]
  static Result<Receipt> decode(BytesView in);
  Bytes encodeForStorage() const;  // [status, cumulativeGasUsed, logs]
  static Result<Receipt> decodeStorage(BytesView in);
};

// A log of a stored receipt as it lies in the stored bytes: its data is a view into them.
struct StoredLog {
  Address address;
  std::vector<Hash> topics;
  BytesView data;
};

// Walks the logs of a block's stored receipts (the list of their storage forms) in place: no log's data is
// copied and no bloom computed, so a query pays for the logs it keeps rather than for every log of the block.
// `each(receipt, log)` is called for every log in order, and the walk ends when it returns false. Fails where
// decoding the receipts would; otherwise gives the number of receipts read.
Result<size_t> walkStoredLogs(BytesView receipts, const std::function<bool(size_t, const StoredLog&)>& each);

Bloom createBloom(const std::vector<Receipt>& receipts);
Bloom logsBloom(const std::vector<Log>& logs);

Bytes encodeLog(const Log& l);

}  // namespace eth
