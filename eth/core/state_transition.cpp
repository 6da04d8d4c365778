/*
 * Runs a message on the EVM and settles its gas: applyMessage checks the sender, charges the whole
 * gas limit up front, executes, then returns the unused part and pays the coinbase. A message that
 * cannot run is an error with state and pool put back, while one whose execution fails is still a
 * result and pays for its gas. logsHash stands apart and reduces a list of logs to one hash.
 */
#include "eth/core/state_transition.hpp"

#include "eth/types/transaction.hpp"

#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::core {

// The comparisons rely on vm::Rules being ordered from older to newer rule sets.
Result<uint64_t> intrinsicGas(BytesView data, bool contractCreation, vm::Rules rules) {
  return IntrinsicGas(data, contractCreation, rules >= vm::Rules::Homestead, rules >= vm::Rules::Istanbul);
}

Result<ExecutionResult> applyMessage(vm::Evm& evm, const Message& msg, GasPool& pool) {
  state::StateDB& st = evm.state();
  const vm::Rules rules = evm.rules();
  const int snap = st.snapshot();
  const uint64_t poolBefore = pool.gas();
  auto invalid = [&](const char* text, ErrorKind kind = ErrorKind::None) -> Result<ExecutionResult> {
    st.revertToSnapshot(snap);
    pool = GasPool(poolBefore);
    return fail(kind, text);
  };

  if (msg.checkNonce) {
    const uint64_t stNonce = st.getNonce(msg.from);
    if (stNonce < msg.nonce) return invalid(kErrNonceTooHigh, ErrorKind::NonceTooHigh);
    if (stNonce > msg.nonce) return invalid(kErrNonceTooLow);
    // One more increment would wrap the nonce to 0.
    if (stNonce == UINT64_MAX) return invalid(kErrNonceMax);
    // Only accounts without code send transactions.
    const Hash codeHash = st.getCodeHash(msg.from);
    if (!codeHash.isZero() && codeHash != state::kEmptyCodeHash) return invalid(kErrSenderNoEOA);
  }

  // Buy the gas: the sender must afford gas * price + value.
  const uint256 gasCost = uint256(msg.gasLimit) * msg.gasPrice;
  // The product wraps modulo 2^256, so dividing it back reveals lost high bits; need < gasCost
  // does the same for the sum. Only gasCost is deducted here, the value goes along in the vm
  // message.
  const bool costOverflows = !msg.gasPrice.isZero() && gasCost / msg.gasPrice != uint256(msg.gasLimit);
  const uint256 need = gasCost + msg.value;
  if (costOverflows || need < gasCost || st.getBalance(msg.from) < need) return invalid(kErrInsufficientFunds);
  if (auto r = pool.sub(msg.gasLimit); !r) return invalid(kErrGasLimitReached, ErrorKind::GasLimitReached);
  st.subBalance(msg.from, gasCost);

  const bool create = !msg.to.has_value();
  auto igas = intrinsicGas(msg.data, create, rules);
  if (!igas) return invalid(kErrGasUintOverflow);
  if (msg.gasLimit < *igas) return invalid(kErrIntrinsicGas);
  // m.gas is signed, so a larger limit could turn negative in the cast below.
  if (msg.gasLimit > uint64_t(INT64_MAX)) return invalid(kErrGasUintOverflow);

  vm::Message m;
  m.depth = 0;
  m.gas = int64_t(msg.gasLimit - *igas);
  m.sender = msg.from;
  m.value = msg.value;
  m.input = msg.data;
  if (create) {
    m.kind = vm::CallKind::Create;
  } else {
    st.setNonce(msg.from, st.getNonce(msg.from) + 1);
    m.kind = vm::CallKind::Call;
    m.recipient = *msg.to;
    m.codeAddress = *msg.to;
  }
  vm::ExecResult r = evm.call(m);
  // A failure of this machine is no outcome of the message.
  if (!evm.machineFault().empty()) return invalid(evm.machineFault().c_str(), ErrorKind::MachineFault);

  ExecutionResult out;
  out.status = r.status;
  uint64_t gasLeft = uint64_t(r.gasLeft);
  uint64_t used = msg.gasLimit - gasLeft;
  // Refunds are capped at half the gas used.
  const uint64_t refund = std::min(used / 2, st.getRefund());
  gasLeft += refund;
  used -= refund;
  st.addBalance(msg.from, uint256(gasLeft) * msg.gasPrice);
  pool.add(gasLeft);
  st.addBalance(evm.txContext().coinbase, uint256(used) * msg.gasPrice);

  out.usedGas = used;
  if (create && r.status == vm::Status::Success) out.contractAddress = r.createAddress;
  out.returnData = std::move(r.output);
  return out;
}

// Hashes the RLP list of [address, topics, data] per log, so order counts but block and
// transaction positions do not.
Hash logsHash(const std::vector<state::LogEntry>& logs) {
  rlp::Encoder e;
  size_t outer = e.beginList();
  for (const auto& l : logs) {
    size_t m = e.beginList();
    e.address(l.address);
    size_t t = e.beginList();
    for (const auto& topic : l.topics) e.hash(topic);
    e.endList(t);
    e.bytes(l.data);
    e.endList(m);
  }
  e.endList(outer);
  return keccak256(e.out());
}

}  // namespace eth::core
