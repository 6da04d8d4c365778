/*
 * Checks a block in stages, each returning the first mismatch as an error: header against parent,
 * body against header, then the processed state against header. The body and state checks
 * recompute the roots and compare them with what the header claims. calcGasLimit is the producing
 * side of the gas limit rule that validateHeader enforces, and both use the same divisor and
 * minimum.
 */
#include "eth/core/block_validator.hpp"

#include "eth/common/hex.hpp"
#include "eth/core/block_roots.hpp"

namespace eth::core {

Result<void> validateHeader(const params::ChainConfig& config, const Header& header, const Header& parent) {
  // A wrong parent hash is reported with the same message as a wrong number.
  if (header.number != parent.number + 1 || header.parentHash != parent.hash()) return fail("invalid block number");
  if (!config.clique && header.extra.size() > kMaximumExtraDataSize)
    return fail("extra-data too long: " + std::to_string(header.extra.size()) + " > " +
                std::to_string(kMaximumExtraDataSize));
  if (header.time < parent.time || (!config.clique && header.time == parent.time))
    return fail("timestamp older than parent");
  if (header.gasLimit > kMaxGasLimit)
    return fail("invalid gasLimit: have " + std::to_string(header.gasLimit) + ", max " + std::to_string(kMaxGasLimit));
  if (header.gasUsed > header.gasLimit)
    return fail("invalid gasUsed: have " + std::to_string(header.gasUsed) + ", gasLimit " +
                std::to_string(header.gasLimit));
  // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
  const uint64_t diff = header.gasLimit > parent.gasLimit ? header.gasLimit - parent.gasLimit : parent.gasLimit - header.gasLimit;
  const uint64_t limit = parent.gasLimit / kGasLimitBoundDivisor;
  // The bound itself is excluded: a parent limit of 8000000 gives 8000000 / 1024 = 7812, so a
  // change of 7811 passes and 7812 fails. A parent limit under 1024 makes the bound 0 and refuses
  // every child.
  if (diff >= limit || header.gasLimit < kMinGasLimit)
    return fail("invalid gas limit: have " + std::to_string(header.gasLimit) + ", want " +
                std::to_string(parent.gasLimit) + " += " + std::to_string(limit == 0 ? 0 : limit - 1));
  return {};
}

uint64_t calcGasLimit(uint64_t parentGasLimit, uint64_t gasFloor, uint64_t gasCeil) {
  const uint64_t delta = parentGasLimit / kGasLimitBoundDivisor;
  // One less than the bound, because validateHeader refuses a change equal to it.
  const uint64_t step = delta > 0 ? delta - 1 : 0;
  uint64_t limit = parentGasLimit;
  if (limit < gasFloor) {
    limit = parentGasLimit + step;
    // Stops at the floor instead of overshooting: from 8000000 with floor 8005000, the step
    // reaches 8007811 and is cut to 8005000.
    if (limit > gasFloor) limit = gasFloor;
  } else if (limit > gasCeil) {
    limit = parentGasLimit - step;
    if (limit < gasCeil) limit = gasCeil;
  }
  return std::max(limit, kMinGasLimit);
}

Result<void> validateBody(const Block& block) {
  if (unclesHash(block.uncles) != block.header.uncleHash)
    return fail("uncle root hash mismatch: have " + unclesHash(block.uncles).hex() + ", want " +
                block.header.uncleHash.hex());
  const Hash root = txRoot(block.transactions);
  if (root != block.header.txHash)
    return fail("transaction root hash mismatch: have " + root.hex() + ", want " + block.header.txHash.hex());
  return {};
}

Result<void> validateState(const params::ChainConfig& config, const Block& block, state::StateDB& st,
                           const std::vector<Receipt>& receipts, uint64_t usedGas) {
  const Header& h = block.header;
  if (usedGas != h.gasUsed)
    return fail("invalid gas used (remote: " + std::to_string(h.gasUsed) + " local: " + std::to_string(usedGas) + ")");
  if (createBloom(receipts) != h.bloom) return fail("invalid bloom (remote and local differ)");
  const Hash rroot = receiptRoot(receipts);
  if (rroot != h.receiptHash)
    return fail("invalid receipt root hash (remote: " + h.receiptHash.hex() + " local: " + rroot.hex() + ")");
  // Computed last, after the cheaper comparisons. The engine's finalize must already have run on
  // st, as executeBlock does, or the rewards would be absent from this root.
  const Hash root = st.intermediateRoot(config.isEIP158(h.number));
  if (root != h.root) return fail("invalid merkle root (remote: " + h.root.hex() + " local: " + root.hex() + ")");
  return {};
}

}  // namespace eth::core
