#pragma once
// The consensus engine interface: everything the chain library asks of a consensus algorithm, from header
// and seal checks through block assembly and sealing to the choice of the canonical head.
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"
#include "eth/params/chain_config.hpp"
#include "eth/event/chan.hpp"
#include "eth/rpc/server.hpp"
#include "eth/state/statedb.hpp"
#include "eth/types/block.hpp"

namespace eth::consensus {

// Text of a header whose time is ahead of the local clock; the importer queues such blocks for later.
inline constexpr const char* kErrFutureBlock = "block in the future";
inline constexpr const char* kErrUnknownAncestor = "unknown ancestor";

// The chain as the engine sees it while verifying and assembling headers.
class ChainHeaderReader {
 public:
  virtual ~ChainHeaderReader() = default;
  virtual const params::ChainConfig& config() const = 0;
  virtual Header currentHeader() const = 0;
  virtual std::optional<Header> getHeader(const Hash& hash, uint64_t number) const = 0;
  virtual std::optional<Header> getHeaderByNumber(uint64_t number) const = 0;
  virtual std::optional<Header> getHeaderByHash(const Hash& hash) const = 0;
};

class ChainReader : public ChainHeaderReader {
 public:
  virtual std::optional<Block> getBlock(const Hash& hash, uint64_t number) const = 0;
};

// Handle of a running batch verification: one result per header, in order; abort() stops the work early.
struct VerifyHandle {
  std::stop_source abort;
  std::shared_ptr<event::Chan<Result<void>>> results;
};

using SealResults = event::Chan<Block>;

class Engine {
 public:
  virtual ~Engine() = default;

  // The account that receives the block's fees (for a signed block: its signer).
  virtual Result<Address> author(const Header& header) = 0;
  // The account whose signature the blocks this engine seals carry, which author() recovers from them once
  // sealed; nullopt when its blocks carry none or no account is authorised to sign.
  virtual std::optional<Address> sealer() const { return std::nullopt; }
  virtual Result<void> verifyHeader(ChainHeaderReader& chain, const Header& header, bool seal) = 0;
  // Verifies a run of headers (each one's parent is the previous one or in the chain).
  virtual VerifyHandle verifyHeaders(ChainHeaderReader& chain, std::vector<Header> headers, std::vector<bool> seals) = 0;
  virtual Result<void> verifyUncles(ChainReader& chain, const Block& block) = 0;
  virtual Result<void> verifySeal(ChainHeaderReader& chain, const Header& header) = 0;
  // Fills the consensus fields of a header the node assembles.
  virtual Result<void> prepare(ChainHeaderReader& chain, Header& header) = 0;
  // Rewards (if any) and the header's state root and uncle hash; no block is assembled.
  virtual void finalize(ChainHeaderReader& chain, Header& header, state::StateDB& state,
                        const std::vector<Transaction>& txs, const std::vector<Header>& uncles) = 0;
  virtual Result<Block> finalizeAndAssemble(ChainHeaderReader& chain, Header& header, state::StateDB& state,
                                            const std::vector<Transaction>& txs, const std::vector<Header>& uncles,
                                            const std::vector<Receipt>& receipts) = 0;
  // Starts sealing block: the sealed block is pushed to results unless stop fires first. Returns at once;
  // any task it starts is owned by the engine and ends by close() at the latest.
  virtual Result<void> seal(ChainHeaderReader& chain, const Block& block, std::shared_ptr<SealResults> results,
                            std::stop_token stop) = 0;
  virtual Hash sealHash(const Header& header) = 0;
  // Difficulty of a block at time after parent; nullopt when it cannot be known.
  virtual std::optional<uint256> calcDifficulty(ChainHeaderReader& chain, uint64_t time, const Header& parent) = 0;
  virtual std::vector<rpc::API> apis(ChainHeaderReader& chain) = 0;
  virtual Result<void> close() = 0;
  // Whether the proposed block becomes the head instead of current, given both total difficulties. The
  // chain writer calls this for every block it writes with its state.
  virtual Result<bool> electCanonical(ChainHeaderReader& chain, const uint256& currentTD, const uint256& proposedTD,
                                      Header current, Header proposed) = 0;
};

}  // namespace eth::consensus
