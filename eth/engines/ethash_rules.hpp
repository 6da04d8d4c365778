#pragma once
// The proof-of-work chain rules without the proof of work: difficulty by the adjustment of block times with
// the bomb delayed by 5,000,000 blocks, the block reward of 2 ether plus the uncle rewards, and the uncle
// checks (at most two, none twice, none an ancestor, each a child of one of the last six ancestors with a
// valid header of its own). Seals are not checked. Conformance runners import recorded proof-of-work chains
// through it; everything else the engine does (author, sealing, fork choice by total difficulty) is the
// consensus-free engine's.
#include <functional>

#include "eth/engines/faker.hpp"

namespace eth::engines {

inline constexpr uint64_t kMinimumDifficulty = 131072;
inline constexpr uint64_t kDifficultyBoundDivisor = 2048;
inline constexpr uint64_t kDifficultyBombDelay = 5000000;
inline constexpr uint64_t kExpDiffPeriod = 100000;
inline constexpr uint64_t kBlockReward = 2000000000000000000ULL;  // 2 ether, in wei
inline constexpr size_t kMaxUncles = 2;
inline constexpr uint64_t kAllowedFutureBlockSeconds = 15;

// Difficulty of a block at time whose parent is parent.
uint256 ethashDifficulty(uint64_t time, const Header& parent);

// Credits the block reward to header's coinbase and each uncle's reward to the uncle's coinbase.
void accumulateRewards(state::StateDB& state, const Header& header, const std::vector<Header>& uncles);

class EthashRules : public Faker {
 public:
  EthashRules() = default;
  // Clock for the future-block check (seconds since the epoch; default: the system clock).
  void setNow(std::function<uint64_t()> now) { clock_ = std::move(now); }

  Result<void> verifyHeader(consensus::ChainHeaderReader& chain, const Header& header, bool seal) override;
  consensus::VerifyHandle verifyHeaders(consensus::ChainHeaderReader& chain, std::vector<Header> headers, std::vector<bool> seals) override;
  Result<void> verifyUncles(consensus::ChainReader& chain, const Block& block) override;
  Result<void> prepare(consensus::ChainHeaderReader& chain, Header& header) override;
  void finalize(consensus::ChainHeaderReader& chain, Header& header, state::StateDB& state, const std::vector<Transaction>& txs,
                const std::vector<Header>& uncles) override;
  std::optional<uint256> calcDifficulty(consensus::ChainHeaderReader&, uint64_t time, const Header& parent) override {
    return ethashDifficulty(time, parent);
  }

 private:
  // header against its parent; an uncle may lie in the future.
  Result<void> verifyWithParent(const params::ChainConfig& config, const Header& header, const Header& parent,
                                bool uncle) const;
  uint64_t nowSeconds() const;
  std::function<uint64_t()> clock_;
};

}  // namespace eth::engines
