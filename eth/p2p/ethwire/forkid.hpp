#pragma once
// Fork identifiers: a CRC32 checksum over the genesis hash and every fork block passed so far, with the
// next scheduled fork. Two nodes can tell from them whether they follow compatible rules.
#include <vector>

#include "eth/common/error.hpp"
#include "eth/p2p/ethwire/messages.hpp"

namespace eth::p2p::ethwire {

// forks: the blocks at which rule sets start (zeros and repeats are ignored, order does not matter).
ForkID makeForkID(const Hash& genesis, std::vector<uint64_t> forks, uint64_t head);

// Whether a remote fork id is compatible with ours at head. Errors: "local incompatible or needs update",
// "remote stale".
Result<void> validateForkID(const Hash& genesis, std::vector<uint64_t> forks, uint64_t head, const ForkID& remote);

}  // namespace eth::p2p::ethwire
