#pragma once
// A consensus engine without consensus, for tests and for chains that need no sealing: every header whose
// parent is known is accepted, sealing hands the block back at once, and the head is the block with the most
// total difficulty (a tie keeps the present head unless the proposed block is lower). Hooks let a test
// replace the fork choice or the clock.
#include <functional>

#include "eth/consensus/engine.hpp"

namespace eth::engines {

class Faker : public consensus::Engine {
 public:
  using ElectFn = std::function<Result<bool>(const uint256& currentTD, const uint256& proposedTD, const Header& current,
                                             const Header& proposed)>;
  Faker() = default;

  void setElect(ElectFn f) { elect_ = std::move(f); }
  void setClock(std::function<uint64_t()> now) { now_ = std::move(now); }

  Result<Address> author(const Header& header) override { return header.coinbase; }
  Result<void> verifyHeader(consensus::ChainHeaderReader& chain, const Header& header, bool seal) override;
  consensus::VerifyHandle verifyHeaders(consensus::ChainHeaderReader& chain, std::vector<Header> headers, std::vector<bool> seals) override;
  Result<void> verifyUncles(consensus::ChainReader& chain, const Block& block) override;
  Result<void> verifySeal(consensus::ChainHeaderReader&, const Header&) override { return {}; }
  Result<void> prepare(consensus::ChainHeaderReader& chain, Header& header) override;
  void finalize(consensus::ChainHeaderReader& chain, Header& header, state::StateDB& state, const std::vector<Transaction>& txs,
                const std::vector<Header>& uncles) override;
  Result<Block> finalizeAndAssemble(consensus::ChainHeaderReader& chain, Header& header, state::StateDB& state,
                                    const std::vector<Transaction>& txs, const std::vector<Header>& uncles,
                                    const std::vector<Receipt>& receipts) override;
  Result<void> seal(consensus::ChainHeaderReader& chain, const Block& block, std::shared_ptr<consensus::SealResults> results,
                    std::stop_token stop) override;
  Hash sealHash(const Header& header) override { return header.hash(); }
  std::optional<uint256> calcDifficulty(consensus::ChainHeaderReader&, uint64_t, const Header&) override { return uint256(1); }
  std::vector<rpc::API> apis(consensus::ChainHeaderReader&) override { return {}; }
  Result<void> close() override { return {}; }
  Result<bool> electCanonical(consensus::ChainHeaderReader& chain, const uint256& currentTD, const uint256& proposedTD,
                              Header current, Header proposed) override;

 private:
  uint64_t now() const;
  ElectFn elect_;
  std::function<uint64_t()> now_;
};

}  // namespace eth::engines
