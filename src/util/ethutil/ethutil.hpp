#pragma once
// Conversions between identifiers, hexadecimal texts and 20-byte chain addresses. The conversions from IDs
// accept any code; code that takes an ID from outside checks its code first (ID::AssertCode).
#include <string_view>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::util::ethutil {

// The ID's payload as an address: its last 20 bytes when longer, right-aligned behind zeros when shorter.
eth::Address IDToAddress(const format::id::ID& id);
// The ID of the code with the 20 address bytes as payload.
format::id::ID AddressToID(const eth::Address& addr, format::id::Code code);
// Parses an ID text of any code and converts it; a parse error comes back unchanged.
errors::Result<eth::Address> IDStringToAddress(std::string_view idString);
// Optional "0x"/"0X", a "0" put in front of an odd number of digits, then strict hexadecimal; placed like
// IDToAddress. The empty text gives the zero address. Errors: op "HexToAddress", field "value".
errors::Result<eth::Address> HexToAddress(std::string_view s);

}  // namespace vyn::util::ethutil
