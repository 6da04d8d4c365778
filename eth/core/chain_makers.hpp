#pragma once
// Building chains without a network: blocks on top of a parent, each filled by a callback, processed and
// finalised by an engine, their state committed to a store. Used by tests, benchmarks and the simulated
// backend's tests to make chains and competing branches.
#include <functional>
#include <vector>

#include "eth/consensus/engine.hpp"
#include "eth/params/chain_config.hpp"
#include "eth/db/kv.hpp"
#include "eth/state/statedb.hpp"
#include "eth/types/block.hpp"

namespace eth::core {

class BlockGen {
 public:
  int index() const { return index_; }
  uint64_t number() const { return header_.number; }
  void setCoinbase(const Address& a) { header_.coinbase = a; }
  void setExtra(Bytes extra) { header_.extra = std::move(extra); }
  void offsetTime(int64_t seconds) { header_.time = uint64_t(int64_t(header_.time) + seconds); }
  // Applies tx at once; a transaction the state refuses fails here.
  Result<void> addTx(const Transaction& tx);
  // The next nonce of addr in the block's state.
  uint64_t txNonce(const Address& a) { return state_->getNonce(a); }
  state::StateDB& state() { return *state_; }
  const std::vector<Receipt>& receipts() const { return receipts_; }

 private:
  friend Result<std::vector<Block>> generateChain(const params::ChainConfig&, const Block&, consensus::Engine&,
                                                  db::KeyValueStore&, int, const std::function<void(BlockGen&)>&);
  int index_ = 0;
  const params::ChainConfig* config_ = nullptr;
  Header header_;
  state::StateDB* state_ = nullptr;
  std::vector<Transaction> txs_;
  std::vector<Receipt> receipts_;
  uint64_t usedGas_ = 0;
  std::optional<uint64_t> gasLeft_;
  std::function<Result<Hash>(uint64_t)> ancestor_;  // the blocks below this one, generated or stored
};

// n blocks on top of parent, whose state must be in db. Each block's time is its parent's plus 10 seconds.
Result<std::vector<Block>> generateChain(const params::ChainConfig& config, const Block& parent, consensus::Engine& engine,
                                         db::KeyValueStore& db, int n, const std::function<void(BlockGen&)>& gen);

}  // namespace eth::core
