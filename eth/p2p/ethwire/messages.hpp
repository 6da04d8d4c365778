#pragma once
// The chain protocol's messages, version 66: status with total difficulty (chains without proof of stake),
// block and transaction announcements, and request/reply pairs that carry a request id.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"
#include "eth/types/block.hpp"
#include "eth/types/transaction.hpp"

namespace eth::p2p::ethwire {

inline constexpr const char* kProtocolName = "eth";
inline constexpr uint64_t kVersion = 66;
inline constexpr uint64_t kLength = 17;

enum Code : uint64_t {
  kStatusMsg = 0x00,
  kNewBlockHashesMsg = 0x01,
  kTransactionsMsg = 0x02,
  kGetBlockHeadersMsg = 0x03,
  kBlockHeadersMsg = 0x04,
  kGetBlockBodiesMsg = 0x05,
  kBlockBodiesMsg = 0x06,
  kNewBlockMsg = 0x07,
  kNewPooledTransactionHashesMsg = 0x08,
  kGetPooledTransactionsMsg = 0x09,
  kPooledTransactionsMsg = 0x0a,
  kGetNodeDataMsg = 0x0d,
  kNodeDataMsg = 0x0e,
  kGetReceiptsMsg = 0x0f,
  kReceiptsMsg = 0x10,
};
// "NewBlock" for kNewBlockMsg and so on; null for a code the protocol does not have.
const char* messageName(uint64_t code);

struct ForkID {
  std::array<uint8_t, 4> hash{};  // CRC32 checksum of the genesis hash and the passed fork blocks
  uint64_t next = 0;              // the next fork block, 0 when none is scheduled
  bool operator==(const ForkID&) const = default;
};

struct Status {
  uint64_t version = kVersion;
  uint64_t networkId = 0;
  uint256 td;
  Hash head;
  Hash genesis;
  ForkID forkId;
};

// The origin of a header request: a hash or a number.
struct HashOrNumber {
  std::optional<Hash> hash;
  uint64_t number = 0;
};

struct GetBlockHeaders {
  uint64_t requestId = 0;
  HashOrNumber origin;
  uint64_t amount = 0;
  uint64_t skip = 0;
  bool reverse = false;
};

struct BlockHeaders {
  uint64_t requestId = 0;
  std::vector<Header> headers;
};

// GetBlockBodies, GetReceipts, GetPooledTransactions and GetNodeData share this shape.
struct HashRequest {
  uint64_t requestId = 0;
  std::vector<Hash> hashes;
};

struct BlockBodies {
  uint64_t requestId = 0;
  std::vector<Body> bodies;
};

struct Receipts {
  uint64_t requestId = 0;
  std::vector<std::vector<Receipt>> receipts;  // per block
};

struct PooledTransactions {
  uint64_t requestId = 0;
  std::vector<Transaction> txs;
};

struct NewBlock {
  Block block;
  uint256 td;
};

struct BlockAnnouncement {
  Hash hash;
  uint64_t number = 0;
};

Bytes encode(const Status& m);
Bytes encode(const GetBlockHeaders& m);
Bytes encode(const BlockHeaders& m);
Bytes encode(const HashRequest& m);
Bytes encode(const BlockBodies& m);
Bytes encode(const Receipts& m);
Bytes encode(const PooledTransactions& m);
Bytes encode(const NewBlock& m);
Bytes encodeAnnouncements(const std::vector<BlockAnnouncement>& m);
Bytes encodeTransactions(const std::vector<Transaction>& txs);
Bytes encodeHashes(const std::vector<Hash>& hashes);

// Decoders are strict about shapes and sizes; list elements after the known ones are refused except in
// status, which future versions may extend.
Result<Status> decodeStatus(BytesView in);
Result<GetBlockHeaders> decodeGetBlockHeaders(BytesView in);
Result<BlockHeaders> decodeBlockHeaders(BytesView in);
Result<HashRequest> decodeHashRequest(BytesView in);
Result<BlockBodies> decodeBlockBodies(BytesView in);
Result<Receipts> decodeReceipts(BytesView in);
Result<PooledTransactions> decodePooledTransactions(BytesView in);
Result<NewBlock> decodeNewBlock(BytesView in);
Result<std::vector<BlockAnnouncement>> decodeAnnouncements(BytesView in);
Result<std::vector<Transaction>> decodeTransactions(BytesView in);
Result<std::vector<Hash>> decodeHashes(BytesView in);

}  // namespace eth::p2p::ethwire
