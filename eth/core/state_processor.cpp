#include "eth/core/state_processor.hpp"

#include "eth/common/boundary.hpp"
#include "eth/common/chain_work.hpp"
#include "eth/common/keccak.hpp"
#include "eth/types/contract_address.hpp"

namespace eth::core {

Result<Address> txSender(const params::ChainConfig& config, uint64_t number, const Transaction& tx) {
  if (config.isEIP155(number)) return Signer::eip155(config.chainId).sender(tx);
  if (tx.isProtected()) return fail(kErrInvalidChainId);
  return Signer::homestead().sender(tx);
}

Result<Receipt> applyTransaction(const params::ChainConfig& config, const ChainHashes& hashes, const Address& author,
                                 GasPool& gp, state::StateDB& st, const Header& header, const Transaction& tx,
                                 uint64_t& usedGas, uint32_t txIndex, const Address* sender,
                                 const std::function<void(int)>* probe) {
  auto from = sender ? Result<Address>(*sender) : txSender(config, header.number, tx);
  if (!from) return std::unexpected(from.error());
  Message msg;
  msg.from = *from;
  msg.to = tx.to;
  msg.nonce = tx.nonce;
  msg.value = tx.value;
  msg.gasLimit = tx.gas;
  msg.gasPrice = tx.gasPrice;
  msg.data = tx.data;
  vm::TxContext ctx;
  ctx.origin = *from;
  ctx.gasPrice = tx.gasPrice;
  ctx.coinbase = author;
  ctx.number = header.number;
  ctx.timestamp = header.time;
  ctx.gasLimit = header.gasLimit;
  ctx.difficulty = header.difficulty;
  ctx.chainId = config.chainId;
  const vm::Rules rules = config.rules(header.number);
  st.clearLogs();
  vm::Evm evm(st, rules, ctx, hashes.blockHash, hashes.ancestor);
  const int snapshot = st.snapshot();
  const GasPool gasBefore = gp;
  bool finalising = false;  // from here on the journal cannot take the transaction back
  auto point = [&](int n) {
    if (probe && *probe) (*probe)(n);
  };
  // Past this boundary nothing of the machine's failures escapes: the caller learns of them by their kind.
  try {
    auto res = applyMessage(evm, msg, gp);
    point(0);
    if (!res) return std::unexpected(res.error());  // the state and gp are as before
    if (evm.aborted()) {
      st.revertToSnapshot(snapshot);
      st.clearLogs();
      gp = gasBefore;
      return fail(ErrorKind::Stopped, "execution aborted");
    }
    point(1);
    finalising = true;
    st.finalise(config.isEIP158(header.number));
    point(2);
    Receipt r;
    r.status = res->failed() ? kReceiptStatusFailed : kReceiptStatusSuccessful;
    r.cumulativeGasUsed = usedGas + res->usedGas;
    r.gasUsed = res->usedGas;
    r.txHash = tx.hash();
    r.txIndex = txIndex;
    r.from = *from;
    if (tx.isContractCreation()) r.contractAddress = CreateAddress(*from, tx.nonce);
    for (const auto& l : st.logs()) {
      Log log;
      log.address = l.address;
      log.topics = l.topics;
      log.data = l.data;
      log.blockNumber = header.number;
      log.txHash = r.txHash;
      log.txIndex = txIndex;
      r.logs.push_back(std::move(log));
    }
    st.clearLogs();
    r.bloom = logsBloom(r.logs);
    r.blockNumber = header.number;
    usedGas += res->usedGas;
    point(3);
    return r;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    gp = gasBefore;
    const std::string what = "machine failure while executing a transaction: " + escapedText();
    // Every change is journaled before it is made: until the transaction is finalised, the journal takes the
    // state back to before it. Past that, or should the way back fail too, the state is lost.
    bool restored = !finalising;
    if (restored) {
      try {
        st.revertToSnapshot(snapshot);
        st.clearLogs();
      } catch (...) {
        restored = false;
      }
    }
    if (!restored) st.markLost(Error(ErrorKind::MachineFault, what));
    return fail(ErrorKind::MachineFault, what);
  }
}

std::vector<std::optional<Address>> recoverSenders(const params::ChainConfig& config, const Block& block) {
  std::vector<std::optional<Address>> out;
  out.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) {
    auto a = txSender(config, block.number(), tx);
    out.push_back(a ? std::optional<Address>(*a) : std::nullopt);
  }
  return out;
}

Result<ProcessResult> processBlock(const params::ChainConfig& config, const ChainHashes& hashes, const Address& author,
                                   const Block& block, state::StateDB& st,
                                   const std::vector<std::optional<Address>>* senders) {
  ChainWork mark;  // the chain's own work: capacity apart from clients'
  ProcessResult out;
  GasPool gp(block.header.gasLimit);
  const Hash blockHash = block.hash();
  uint32_t logIndex = 0;
  // Each transaction runs under the unit the import runs: its abort (the node's stop) ends the block without a
  // verdict on it.
  for (size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    const Address* known = senders && i < senders->size() && (*senders)[i] ? &*(*senders)[i] : nullptr;
    auto r = applyTransaction(config, hashes, author, gp, st, block.header, tx, out.usedGas, uint32_t(i), known);
    if (!r)
      return fail(r.error().kind,
                  "could not apply tx " + std::to_string(i) + " [" + tx.hash().hex() + "]: " + r.error().message);
    r->blockHash = blockHash;
    for (auto& l : r->logs) {
      l.blockHash = blockHash;
      l.index = logIndex++;
      out.logs.push_back(l);
    }
    out.receipts.push_back(std::move(*r));
  }
  return out;
}

}  // namespace eth::core
