#pragma once
// The JSON-RPC text forms: quantities ("0x" + hex digits without leading zeros, "0x0" for zero) and data
// ("0x" + two digits per byte). Decoders are strict and report the texts JSON-RPC clients know.
#include <string>
#include <string_view>

#include "eth/common/bigint.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"

namespace eth::hexutil {

inline constexpr const char* kErrEmptyString = "empty hex string";
inline constexpr const char* kErrSyntax = "invalid hex string";
inline constexpr const char* kErrMissingPrefix = "hex string without 0x prefix";
inline constexpr const char* kErrOddLength = "hex string of odd length";
inline constexpr const char* kErrEmptyNumber = "hex string \"0x\"";
inline constexpr const char* kErrLeadingZero = "hex number with leading zero digits";
inline constexpr const char* kErrUint64Range = "hex number > 64 bits";
inline constexpr const char* kErrBig256Range = "hex number > 256 bits";

std::string encodeUint64(uint64_t v);
std::string encodeUint256(const uint256& v);
std::string encodeBig(const BigInt& v);  // negative values as "-0x..."
std::string encodeData(BytesView b);     // "0x" for empty

Result<uint64_t> decodeUint64(std::string_view s);
Result<uint256> decodeUint256(std::string_view s);
// Up to 256 bits, as the JSON-RPC big-number fields accept.
Result<BigInt> decodeBig(std::string_view s);
Result<Bytes> decodeData(std::string_view s);

}  // namespace eth::hexutil
