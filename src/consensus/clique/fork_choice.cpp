// The choice between the present head and a newly written block: more total difficulty wins, then the
// lower number, then the block whose signer's turn lies further back, then the lower hash.
#include "src/consensus/clique/clique.hpp"
#include "src/log/log.hpp"

namespace vyn::consensus::clique {

using eth::consensus::ChainHeaderReader;

// Leading zeros are stripped before parsing, so 0x00ff becomes 255. An all-zero hash leaves no
// digits and gives an error, not the number zero.
Result<eth::uint256> hashToUint256(const eth::Hash& hash) {
  std::string digits = hash.hex().substr(2);
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return eth::fail("empty hex string");
  auto v = eth::uint256::fromHex(std::string_view(digits).substr(first));
  if (!v) return eth::fail("invalid hex string");
  return *v;
}

// Each test settles the choice only when the two values differ, so the signer and hash rules see
// blocks of equal difficulty and equal number. True means the proposed block replaces the head.
Result<bool> Clique::electCanonical(ChainHeaderReader& chain, const eth::uint256& currentTD,
                                    const eth::uint256& proposedTD, Header current, Header proposed) {
  if (currentTD > proposedTD) return false;
  if (proposedTD > currentTD) return true;
  if (current.number < proposed.number) return false;
  if (proposed.number < current.number) return true;
  if (config_.disableEIP3436) {
    logger().Warn("Skipping EIP3436 Fork resolution! Your config may be incorrect!");
    return false;
  }
  return Eip3436Rule3rule4(chain, current, proposed);
}

// Returns the preferred author, or the zero address for a tie. Both authors are ranked in the
// signer list of the current block's parent; the proposed block's parent is not consulted.
Result<eth::Address> Clique::Eip3436Rule3(ChainHeaderReader& chain, const Header& current, const Header& proposed) {
  auto snap = snapshot(chain, current.number - 1, current.parentHash);
  if (!snap) return std::unexpected(snap.error());
  auto a = ecrecover(current, signatures_.get());
  if (!a) return std::unexpected(a.error());
  auto b = ecrecover(proposed, signatures_.get());
  if (!b) return std::unexpected(b.error());
  auto signers = (*snap)->signers();
  uint64_t n = signers.size();
  // Voting can remove the last signer, and the modulo below would then divide by zero.
  if (n == 0) return eth::fail(errNoSigners);
  uint64_t indexA = 0, indexB = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (signers[i] == *a) {
      // When one signer made both blocks, only indexA is set and indexB stays 0. The counts then
      // tie only for the signer at index 0; otherwise that signer's address is returned and the
      // head stays.
      indexA = i;
    } else if (signers[i] == *b) {
      indexB = i;
    }
  }
  // Blocks since each author was last in turn; the subtraction wraps like the unsigned numbers it works on.
  uint64_t number = current.number;
  // With three signers at block 7, indexes 0, 1 and 2 give 1, 0 and 2, so index 2 is preferred. At
  // block 1, index 2 wraps to 2^64 - 1, which gives 0.
  uint64_t evalA = (number - indexA) % n;
  uint64_t evalB = (number - indexB) % n;
  if (evalB < evalA) return *a;
  if (evalA < evalB) return *b;
  return eth::Address();
}

Result<bool> Clique::Eip3436Rule3rule4(ChainHeaderReader& chain, const Header& current, const Header& proposed) {
  auto preferred = Eip3436Rule3(chain, current, proposed);
  if (!preferred) return std::unexpected(preferred.error());
  if (preferred->isZero()) {
    logger().Info("CLIQUE: rule 3 was tie - using rule 4 (hash tie-breaker)");
    return Eip3436Rule4(current, proposed);
  }
  auto signer = ecrecover(current, signatures_.get());
  if (!signer) return std::unexpected(signer.error());
  bool reorg = *preferred != *signer;
  logger().Info("CLIQUE: used rule 3 to resolve proposed chain", "accepted proposed", reorg);
  return reorg;
}

Result<bool> Clique::Eip3436Rule4(const Header& current, const Header& proposed) {
  auto c = hashToUint256(current.hash());
  if (!c) return std::unexpected(c.error());
  auto p = hashToUint256(proposed.hash());
  if (!p) return std::unexpected(p.error());
  // The comparison is strict, so equal hashes keep the current head.
  return *p < *c;
}

}  // namespace vyn::consensus::clique
