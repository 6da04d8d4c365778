/*
 * Computes proof-of-work difficulty and block rewards, and checks headers and uncles against them.
 * Single headers, runs of headers and uncles all end up in verifyWithParent once their parent is
 * found, and prepare uses the same difficulty formula, so a prepared header agrees with the later
 * check. Finalizing credits the rewards first and then lets the base engine compute the state
 * root. Apart from the optional clock, the engine keeps no state between calls.
 */
#include "eth/engines/ethash_rules.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "eth/core/block_validator.hpp"

namespace eth::engines {

namespace {

uint256 saturatingAdd(const uint256& a, const uint256& b) {
  // A wrapped unsigned sum is smaller than either operand, which is how the overflow shows.
  uint256 s = a + b;
  return s < a ? uint256::max() : s;
}

}  // namespace

uint256 ethashDifficulty(uint64_t time, const Header& parent) {
  // parent + parent/2048 * max((parent had uncles ? 2 : 1) - (time - parent.time)/9, -99)
  const uint256 step = parent.difficulty / uint256(kDifficultyBoundDivisor);
  // A time before the parent's counts as no time elapsed; the unsigned subtraction would otherwise
  // wrap to a huge gap.
  const uint64_t elapsed = time > parent.time ? time - parent.time : 0;
  const int64_t base = parent.uncleHash == kEmptyUncleHash ? 1 : 2;
  // Capping at 200 keeps the cast in range without changing the result, since the floor of -99 is
  // already reached at 101 periods.
  const int64_t periods = int64_t(std::min<uint64_t>(elapsed / 9, 200));
  // With a parent of 1000000 and no uncles, step is 488: 8 seconds give factor 1 and 1000488, 9
  // seconds give 0 and no change, and 900 seconds give -99.
  const int64_t factor = std::max<int64_t>(base - periods, -99);
  uint256 diff = parent.difficulty;
  if (factor >= 0) {
    diff = saturatingAdd(diff, step * uint256(uint64_t(factor)));
  } else {
    const uint256 down = step * uint256(uint64_t(-factor));  // at most 99/2048 of the parent's: no underflow
    diff = diff - down;
  }
  // The minimum is applied before the bomb, so the bomb's part comes on top of it.
  if (diff < uint256(kMinimumDifficulty)) diff = uint256(kMinimumDifficulty);

  // The bomb: 2^(period - 2) once the block number, less the delay, reaches two periods.
  const uint64_t number = parent.number + 1;
  // Block 5200000 gives fake 200000, period 2 and exponent 0, which adds 1; block 5300000 adds 2.
  const uint64_t fake = number > kDifficultyBombDelay ? number - kDifficultyBombDelay : 0;
  const uint64_t period = fake / kExpDiffPeriod;
  if (period > 1) {
    const uint64_t exp = period - 2;
    diff = exp >= 256 ? uint256::max() : saturatingAdd(diff, uint256(1) << unsigned(exp));
  }
  return diff;
}

void accumulateRewards(state::StateDB& state, const Header& header, const std::vector<Header>& uncles) {
  const uint256 reward(kBlockReward);
  uint256 minerReward = reward;
  for (const auto& u : uncles) {
    // (uncle + 8 - block) / 8 of the reward; uncles are at most six generations back, so the factor is 2..7.
    const uint64_t factor = u.number + 8 > header.number ? u.number + 8 - header.number : 0;
    // Multiplying before dividing keeps the precision. For block 10, an uncle at 9 has factor 7
    // and earns 7/8 of the reward, and the miner gains 1/32 for including it.
    state.addBalance(u.coinbase, reward * uint256(factor) / uint256(8));
    minerReward += reward / uint256(32);
  }
  state.addBalance(header.coinbase, minerReward);
}

uint64_t EthashRules::nowSeconds() const {
  if (clock_) return clock_();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<void> EthashRules::verifyWithParent(const params::ChainConfig& config, const Header& header, const Header& parent,
                                           bool uncle) const {
  // The general header rules run first, so a bad timestamp is reported as such and not as a wrong
  // difficulty.
  if (auto r = core::validateHeader(config, header, parent); !r) return r;
  const uint256 want = ethashDifficulty(header.time, parent);
  if (header.difficulty != want)
    return fail("invalid difficulty: have " + header.difficulty.toDecimal() + ", want " + want.toDecimal());
  // The clock last: a block ahead of it has passed every other check when it is queued for its time.
  if (!uncle && header.time > nowSeconds() + kAllowedFutureBlockSeconds) return fail(ErrorKind::FutureBlock, consensus::kErrFutureBlock);
  return {};
}

Result<void> EthashRules::verifyHeader(consensus::ChainHeaderReader& chain, const Header& header, bool) {
  // Block 0 has no parent, and number - 1 would wrap around.
  if (header.number == 0) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  auto parent = chain.getHeader(header.parentHash, header.number - 1);
  if (!parent) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  return verifyWithParent(chain.config(), header, *parent, false);
}

consensus::VerifyHandle EthashRules::verifyHeaders(consensus::ChainHeaderReader& chain, std::vector<Header> headers, std::vector<bool>) {
  consensus::VerifyHandle h;
  // The checks finish before the handle is returned, so the channel has room for every result
  // without a reader.
  h.results = std::make_shared<event::Chan<Result<void>>>(headers.size() + 1);
  for (size_t i = 0; i < headers.size() && !h.abort.stop_requested(); ++i) {
    const Header& header = headers[i];
    // The parent is the previous header of the run when they link up; otherwise the chain must know it.
    std::optional<Header> parent;
    // Linking looks only at hash and number: a header that failed its own check still serves as
    // the parent of the next.
    if (i > 0 && header.parentHash == headers[i - 1].hash() && header.number == headers[i - 1].number + 1)
      parent = headers[i - 1];
    else if (header.number > 0)
      parent = chain.getHeader(header.parentHash, header.number - 1);
    h.results->send(parent ? verifyWithParent(chain.config(), header, *parent, false)
                           : Result<void>(fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor)));
  }
  return h;
}

Result<void> EthashRules::verifyUncles(consensus::ChainReader& chain, const Block& block) {
  if (block.uncles.size() > kMaxUncles) return fail("too many uncles");
  if (block.uncles.empty()) return {};

  // The last seven ancestors and every uncle they already included.
  std::unordered_map<Hash, Header> ancestors;
  std::unordered_set<Hash> seen;
  Hash parent = block.header.parentHash;
  uint64_t number = block.number();
  // For block 10 this visits blocks 9 down to 3, or fewer near genesis.
  for (int i = 0; i < 7 && number > 0; ++i) {
    --number;
    auto h = chain.getHeader(parent, number);
    if (!h) break;
    if (h->uncleHash != kEmptyUncleHash) {
      auto b = chain.getBlock(parent, number);
      // Without the body its uncles are unknown, so the walk ends before this ancestor is
      // recorded, and uncles built on it are refused.
      if (!b) break;
      for (const auto& u : b->uncles) seen.insert(u.hash());
    }
    ancestors.emplace(parent, *h);
    parent = h->parentHash;
  }
  const Hash self = block.hash();
  ancestors.emplace(self, block.header);
  seen.insert(self);

  for (const auto& uncle : block.uncles) {
    const Hash hash = uncle.hash();
    // seen holds earlier uncles and the block itself but not the ancestors, so an ancestor passes
    // here and is caught by the next check.
    if (!seen.insert(hash).second) return fail("duplicate uncle");
    if (ancestors.contains(hash)) return fail("uncle is ancestor");
    auto p = ancestors.find(uncle.parentHash);
    // A child of the block's own parent is a sibling, not an uncle. For block 10 this leaves
    // parents 8 to 3, hence uncles 9 to 4.
    if (p == ancestors.end() || uncle.parentHash == block.header.parentHash)
      return fail("uncle's parent is not ancestor");
    if (auto r = verifyWithParent(chain.config(), uncle, p->second, true); !r)
      return fail("invalid uncle: " + r.error().message);
  }
  return {};
}

Result<void> EthashRules::prepare(consensus::ChainHeaderReader& chain, Header& header) {
  if (header.number == 0) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  auto parent = chain.getHeader(header.parentHash, header.number - 1);
  if (!parent) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  // The caller must have set parentHash, number and time already; changing the time afterwards can
  // make this difficulty wrong.
  header.difficulty = ethashDifficulty(header.time, *parent);
  return {};
}

void EthashRules::finalize(consensus::ChainHeaderReader& chain, Header& header, state::StateDB& state,
                           const std::vector<Transaction>& txs, const std::vector<Header>& uncles) {
  // Rewards must be credited before the base call, which computes the state root from these
  // balances.
  accumulateRewards(state, header, uncles);
  Faker::finalize(chain, header, state, txs, uncles);
}

}  // namespace eth::engines
