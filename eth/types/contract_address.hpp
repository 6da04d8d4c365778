#pragma once
// The addresses of contracts made by CREATE and CREATE2.
#include <cstdint>

#include "eth/common/address.hpp"

namespace eth {

// The address of a contract created by sender with the given account nonce: Keccak(RLP[sender, nonce]).
Address CreateAddress(const Address& sender, uint64_t nonce);
// The CREATE2 address: Keccak(0xff || sender || salt || Keccak(init code)).
Address CreateAddress2(const Address& sender, const Hash& salt, const Hash& initCodeHash);

}  // namespace eth
