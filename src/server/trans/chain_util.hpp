#pragma once
// Small chain helpers this package needs (identifier and address texts, method probes on deployed code).
#include <string_view>

#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/client.hpp"

namespace vyn::server::trans::chainutil {

// The 20-byte payload of an identifier, whatever its code ("invalid address ID: %v" otherwise).
errors::Result<eth::Address> IdToAddress(const format::id::ID& id);
// An identifier text, else a 40-digit hexadecimal address with or without "0x"
// ("string value does not convert to an address: %v" otherwise).
errors::Result<eth::Address> UnkStringToAddress(std::string_view s);
// Whether the code at the address holds PUSH4 followed by the selector (8 hexadecimal digits).
errors::Result<bool> DeployedContractHasMethod(ChainClient& ec, const eth::Address& contract, std::string_view selector);

}  // namespace vyn::server::trans::chainutil
