#pragma once
// One access charge as the queue stores it, and the chit a client signs for it.
//
// A charge is an RLP list of seven items: [OpCode, Amount, To, Sig, Status, CtxKeys, CtxVals]. Records of two
// older layouts are read but never written: v2 without OpCode (six items) and v1 without OpCode and context
// (four items); both read back with OpCode 1.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bigint.hpp"
#include "src/errors/errors.hpp"

namespace vyn::server::vyn_db {

inline constexpr uint32_t OpAccessRequest = 1;
inline constexpr uint32_t OpAccessComplete = 2;

struct ChannelDetail {
  uint32_t OpCode = 0;
  eth::BigInt Amount;
  eth::Address To;  // the content object charged
  eth::Bytes Sig;   // the client's signature over the chit
  eth::BigInt Status;  // 0 while pending; the settlement's status for a failed charge
  std::vector<std::string> CtxKeys;  // "ctx_keys"
  std::vector<std::string> CtxVals;  // "ctx_vals"

  // Sets the context from a JSON object of strings; an empty object or null leaves it as it was.
  errors::Result<void> PopulateContext(std::string_view json);
  // Key to value at the same positions (a later duplicate key wins).
  std::map<std::string, std::string> ContextMap() const;

  // The current layout; a negative amount or status cannot be encoded.
  errors::Result<eth::Bytes> encode() const;
  bool operator==(const ChannelDetail&) const = default;
};

// Reads the current layout, else v2, else v1; fails with the stored bytes in Base64.
errors::Result<ChannelDetail> decodeDetailsCompat(eth::BytesView value);

// from (20) | to (20) | amount (32, big-endian) | nonce (32, big-endian): the packed ABI form of
// (address, address, uint256, uint256).
errors::Result<eth::Bytes> PackBatchTransaction(const eth::Address& from, const eth::Address& to,
                                                const eth::BigInt& amount, int64_t nonce);
// Keccak-256 of the packing, without a message prefix.
errors::Result<eth::Hash> HashBatchTransaction(const eth::Address& from, const eth::Address& to,
                                               const eth::BigInt& amount, int64_t nonce);

}  // namespace vyn::server::vyn_db
