#pragma once
// The text of an NFT token id: a short name stored left-aligned in a 32-byte word prints as that name, any
// other id in decimal.
#include <string>

#include "eth/common/uint256.hpp"

namespace vyn::ethutils {

// The id as 32 bytes big-endian: when the first byte is not 0, some byte is 0 and the bytes before the first
// zero byte are valid UTF-8, those bytes as text; otherwise the id in decimal.
std::string PrintTokenId(const eth::uint256& id);

}  // namespace vyn::ethutils
