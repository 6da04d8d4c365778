#pragma once
// A storage slot as JSON-RPC tools write it (eth_getStorageAt, GraphQL's storage): up to 32 bytes of data.
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/common/error.hpp"

namespace eth {

inline constexpr const char* kErrSlotTooLong = "storage slot longer than 32 bytes";

// "0x" (or "0X") and 0 to 64 hex digits, leading zeros kept ("0x", "0x0", "0x00", a key padded to 32 bytes or
// not), an odd count read as if one more leading zero stood before it; the key is the digits' value
// right-aligned in 32 bytes. Past 64 digits: kErrSlotTooLong; otherwise the texts of the hex readers.
Result<Hash> parseStorageSlot(std::string_view s);

}  // namespace eth
