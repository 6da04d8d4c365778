#pragma once
// Checks of a block beyond its seal: the header against its parent (number, time, gas limit bounds, gas
// used, extra-data size), the body against the header (uncle hash, transaction root), and the state after
// processing (gas used, bloom, receipt root, state root).
#include <vector>

#include "eth/params/chain_config.hpp"
#include "eth/state/statedb.hpp"
#include "eth/types/block.hpp"

namespace eth::core {

inline constexpr uint64_t kMaximumExtraDataSize = 32;  // outside Clique chains, whose extra-data holds signatures
inline constexpr uint64_t kGasLimitBoundDivisor = 1024;
inline constexpr uint64_t kMinGasLimit = 5000;
inline constexpr uint64_t kMaxGasLimit = 0x7fffffffffffffffULL;

inline constexpr const char* kErrKnownBlock = "block already known";

// Header against its parent. Clique chains may have equal times (period 0) and long extra-data; their
// engine checks those fields itself.
Result<void> validateHeader(const params::ChainConfig& config, const Header& header, const Header& parent);

// The gas limit a child of a block with parentGasLimit may have, moving towards target within the bound.
uint64_t calcGasLimit(uint64_t parentGasLimit, uint64_t gasFloor, uint64_t gasCeil);

// Uncle hash and transaction root of the body against the header.
Result<void> validateBody(const Block& block);

// The state and receipts after processing against the header.
Result<void> validateState(const params::ChainConfig& config, const Block& block, state::StateDB& st,
                           const std::vector<Receipt>& receipts, uint64_t usedGas);

}  // namespace eth::core
