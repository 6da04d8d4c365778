#pragma once
// Running a block's transactions on a state: receipts, logs and the gas used. The processor neither
// checks nor finalises the block (the validator and the engine do that).
#include <atomic>
#include <functional>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/params/chain_config.hpp"
#include "eth/core/state_transition.hpp"
#include "eth/state/statedb.hpp"
#include "eth/types/block.hpp"

namespace eth::core {

// What an execution reads of the chain below it: BLOCKHASH's hashes (0 when unknown) and the hash of any
// block of its chain (vm::Host::ancestorHash; none: the execution knows no chain).
struct ChainHashes {
  vm::BlockHashFn blockHash;
  vm::AncestorFn ancestor;
};

struct ProcessResult {
  std::vector<Receipt> receipts;
  std::vector<Log> logs;
  uint64_t usedGas = 0;
};

// The sender of tx under the chain's signing rules at block number.
Result<Address> txSender(const params::ChainConfig& config, uint64_t number, const Transaction& tx);

// Applies one transaction of the block with header; the author receives the fees and is the COINBASE the
// code sees. On success the state holds the transaction's effects (finalised) and the receipt tells the
// outcome; an error means the transaction cannot be in the block and the state is as before.
// sender, when given, is tx's sender recovered beforehand. The transaction runs under the unit the calling thread
// runs (eth::UnitScope), whose abort stops it: a block builder's guard of the transaction (its time limit, the
// build's budget or stop), or an import's unit (the node's stop). Outside a unit nothing stops it.
//
// Whether the transaction is in is decided by how its execution ended, never by the flag read afterwards: an
// execution that returned without the machine seeing the unit's abort is a result (whatever the flag says by
// then); one that saw it anywhere (in any frame) fails with ErrorKind::Stopped, and the state, gp and usedGas are
// then exactly as before. A failure of this machine (out of memory: an exception from the machine, a
// precompiled contract failing for want of memory or for an endpoint it cannot reach) fails with
// ErrorKind::MachineFault: no verdict on the transaction; the state, gp and usedGas are as before it too,
// unless the failure came after the state was finalised or even taking the state back failed: st.error() then
// tells that st is lost.
// probe, when given, is called at each point after the execution returned, with the point's number from 0 on
// (tests raise the unit's abort there as a clock could).
Result<Receipt> applyTransaction(const params::ChainConfig& config, const ChainHashes& hashes, const Address& author,
                                 GasPool& gp, state::StateDB& st, const Header& header, const Transaction& tx,
                                 uint64_t& usedGas, uint32_t txIndex, const Address* sender = nullptr,
                                 const std::function<void(int)>* probe = nullptr);

// The senders of block's transactions (nullopt where the signature is invalid).
std::vector<std::optional<Address>> recoverSenders(const params::ChainConfig& config, const Block& block);

// Applies every transaction of block in order. The error names the transaction that failed and keeps its kind
// (ErrorKind::MachineFault: this machine failed, the block may be imported again; ErrorKind::Stopped: the unit
// the calling thread runs was aborted, eth::UnitScope, and the block was cut short: no verdict either). senders,
// when given, are those recoverSenders returned for block. It runs as the chain's own work
// (eth/common/chain_work.hpp).
Result<ProcessResult> processBlock(const params::ChainConfig& config, const ChainHashes& hashes, const Address& author,
                                   const Block& block, state::StateDB& st,
                                   const std::vector<std::optional<Address>>* senders = nullptr);

}  // namespace eth::core
