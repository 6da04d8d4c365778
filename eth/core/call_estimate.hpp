#pragma once
// Read-only calls against a state (nothing is kept) and gas estimation by binary search.
#include <cstdint>
#include <optional>
#include <string>

#include "eth/core/state_transition.hpp"

namespace eth::core {

struct CallArgs {
  std::optional<Address> from;  // the zero address when absent
  std::optional<Address> to;    // absent: a creation
  std::optional<uint64_t> gas;
  uint256 gasPrice;
  uint256 value;
  Bytes data;
};

struct CallEnv {
  vm::Rules rules = vm::Rules::Istanbul;
  vm::TxContext block;     // coinbase, number, timestamp, gas limit, difficulty, chain id
  vm::BlockHashFn blockHash;
  // The chain below the call (vm::Host::ancestorHash): that of the block it is made at (BlockChain::callHashes).
  vm::AncestorFn ancestor;
  // Upper bound of any call's gas (0: none). Calls come from outside, so the default bounds the work and
  // memory one call can demand.
  uint64_t gasCap = 50'000'000;
  // Another second the block may be sealed in (see sealingSeconds); an estimate must hold in both.
  std::optional<uint64_t> otherTimestamp;
};

// Sets env.otherTimestamp for a block on a parent of parentTime. A block assembled a second past its parent
// may still be sealed in its parent's second (an engine that lets blocks share a second); any other may be
// sealed a second later than it was assembled.
void sealingSeconds(CallEnv& env, uint64_t parentTime);

// Runs args on a copy of st; st itself is not changed. Errors are those that make a message invalid
// (e.g. "insufficient funds for gas * price + value"). A creation that succeeded (args.to absent) has as its
// return data what its init code returned (the created code).
//
// Calls and estimates run under the unit the calling thread runs (eth::UnitScope): its abort (the call's time
// limit, the node's stop) stops them with the error "execution aborted" (ErrorKind::Stopped). So does a stop that
// ended the wait of a contract nested anywhere in the run while the unit's flag stayed down (the process's stop
// of outgoing transfers): a run stopped anywhere has no result, whatever the frames above the stopped one made
// of its failure (a revert, a success). Outside a unit nothing stops them.
Result<ExecutionResult> doCall(const state::StateDB& st, const CallEnv& env, const CallArgs& args);

// The output of a call that succeeded; a revert is the error "execution reverted" (code -32000) carrying the
// revert data, any other failure the machine's text (code -32000).
Result<Bytes> callOutput(const ExecutionResult& r);

// The reason text of revert data in the Error(string) form, if it has that form.
std::optional<std::string> revertReason(BytesView data);

// The least gas with which args succeed, in the block's second and, when env.otherTimestamp is set, in that
// one too (found in one, checked in the other and searched again there when it falls short). Fails with
// "execution reverted" (and its data) when the call reverts even with the most gas allowed, "gas required
// exceeds allowance (N)" when it fails otherwise, and with "insufficient funds for gas * price + value" when a
// paying sender's balance cannot buy the gas any transaction needs.
Result<uint64_t> estimateGas(const state::StateDB& st, const CallEnv& env, const CallArgs& args);

}  // namespace eth::core
