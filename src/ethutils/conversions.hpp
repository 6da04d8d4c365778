#pragma once
// Small chain helpers shared by the daemon and the administrators' tool: identifiers and address texts to
// 20-byte chain addresses, bytes32 call results as text, and the test for a call that failed because of the
// contract (a missing method or a revert) rather than because of the connection.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/error.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::ethutils {

// The all-zero address: what callers compare an address with to see that there is none.
inline constexpr eth::Address NullAddress{};

// The JSON-RPC error code with which a chain node reports a reverted call.
inline constexpr int defaultErrorCode = -32000;

// An error of the chain library kept as a system error: its text, JSON-RPC code and data stay as they were.
class ChainError final : public errors::ErrorValue {
 public:
  explicit ChainError(eth::Error e) : e_(std::move(e)) {}
  std::string Message() const override { return e_.message; }
  int Code() const { return e_.code; }
  const eth::Error& Chain() const { return e_; }

 private:
  eth::Error e_;
};
errors::Err FromChain(eth::Error e);

// The 20-byte payload of an identifier of any code; any other payload length (an empty identifier too)
// fails with "invalid address ID: <id text>".
errors::Result<eth::Address> IdToAddress(const format::id::ID& id);

// An identifier text (the parser's error otherwise) to its address by IdToAddress.
errors::Result<eth::Address> IdStringToAddress(std::string_view idText);

// An identifier text (its address by IdToAddress), else 40 hexadecimal digits with or without "0x" in any
// letter case; otherwise "string value does not convert to an address: <text>".
errors::Result<eth::Address> UnkStringToAddress(std::string_view text);

// The text of a bytes32 call result: the 32 bytes read as UTF-8 with every character that is neither a
// Unicode letter nor a Unicode number trimmed from both ends (NUL padding, blanks, punctuation and bytes that
// do not decode); characters inside stay. No value (a null pointer) gives the empty text.
std::string Bytes32ToString(const std::array<uint8_t, 32>* value);
inline std::string Bytes32ToString(const std::array<uint8_t, 32>& value) { return Bytes32ToString(&value); }

// True when a contract call failed because of the contract: the text contains "abi:" (an empty answer where
// a value was expected, as a contract without the method gives), or the error carries the code -32000 and
// its text contains "execution reverted". No error, and every other error (transport, timeout), is false.
bool InvalidCallError(const errors::Err& err);
bool InvalidCallError(const eth::Error& err);

}  // namespace vyn::ethutils
