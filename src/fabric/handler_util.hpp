#pragma once
// Small helpers of the content-node adapter's sources.
#include <expected>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/error.hpp"
#include "src/errors/errors.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/format/id/id.hpp"

namespace vyn::fabric {

// The chain address of an identifier: its payload read as 20 bytes (the last 20 of a longer payload, a
// shorter one right-aligned); the code is not examined.
inline eth::Address addrOf(const format::id::ID& i) { return eth::BytesToAddress(i.Bytes()); }

inline eth::Bytes bytesOf(std::string_view s) { return eth::Bytes(s.begin(), s.end()); }

// A chain library error as the operation's error (text, code and data kept).
inline std::unexpected<errors::Err> chainFail(const eth::Error& e) { return std::unexpected(ethutils::FromChain(e)); }

}  // namespace vyn::fabric
