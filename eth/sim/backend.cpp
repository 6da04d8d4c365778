/*
 * Keeps one pending block ahead of an in-memory chain and runs each transaction on that block's
 * state as soon as it is sent. sendTransaction extends the pending header's state, transactions,
 * receipts and gas count; commit seals and writes them, then starts the next block, while rollback
 * starts over from the chain's head. Reads use either the pending members or a block number
 * resolved to a header and then to the state under its root. One plain mutex guards the pending
 * members: public methods that touch them lock it, and the private helpers expect it held.
 */
#include "eth/sim/backend.hpp"

#include <chrono>

#include "eth/core/block_roots.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/core/log_filter.hpp"
#include "eth/core/state_processor.hpp"
#include "eth/event/subscription.hpp"

namespace eth::sim {
namespace {

// Gas 0 in the message stands for no limit and becomes the block's limit: under a block limit of
// 8000000, gas 0 runs with 8000000 while gas 50000 stays 50000. estimateGas undoes this default
// for itself.
core::CallArgs callArgs(const bind::CallMsg& msg, uint64_t blockGasLimit) {
  core::CallArgs a;
  a.from = msg.from;
  a.to = msg.to;
  a.gas = msg.gas ? msg.gas : blockGasLimit;
  a.gasPrice = msg.gasPrice;
  a.value = msg.value;
  a.data = msg.data;
  return a;
}

// Carries over addresses and topics only. filterLogs handles the query's block hash and range
// itself, and subscribeFilterLogs does not use them.
core::LogCriteria criteria(const bind::FilterQuery& q) { return {q.addresses, q.topics}; }

}  // namespace

// The genesis block must be in db_ before BlockChain::open reads that database. Failure of either
// step returns nullptr, so callers must test the pointer.
std::shared_ptr<SimulatedBackend> SimulatedBackend::create(std::map<Address, core::GenesisAccount> alloc,
                                                           uint64_t gasLimit, uint64_t chainId) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<SimulatedBackend> b(new SimulatedBackend());
  b->chainId_ = chainId;
  core::Genesis g;
  g.config = params::ChainConfig::allAtGenesis(chainId);
  g.gasLimit = gasLimit;
  g.difficulty = uint256(1);
  g.alloc = std::move(alloc);
  if (auto r = core::setupGenesisBlock(b->db_, &g); !r) return nullptr;
  b->engine_ = std::make_shared<engines::Faker>();
  core::BlockChainOptions opts;
  opts.retryFutureBlocks = false;
  auto chain = core::BlockChain::open(b->db_, b->engine_, opts);
  if (!chain) return nullptr;
  b->chain_ = std::move(*chain);
  // resetPending expects mu_ held. It also fills pendingState_ for the first time, so nothing that
  // reads the pending members may run earlier.
  std::lock_guard l(b->mu_);
  b->resetPending();
  return b;
}

SimulatedBackend::~SimulatedBackend() {
  // chain_ is still null when create() gave up before the chain was opened.
  if (chain_) chain_->stop();
}

// Rebuilds all pending members together from the current head, so that they describe the same
// block. A head with number 4 and time 500 gives pending block 5 at time 510. Time added by
// adjustTime survives only if the block was committed, since it is then part of the head's time.
void SimulatedBackend::resetPending() {
  const Block head = chain_->currentBlock();
  pendingHeader_ = Header();
  pendingHeader_.parentHash = head.hash();
  pendingHeader_.number = head.number() + 1;
  pendingHeader_.time = head.header.time + 10;
  pendingHeader_.gasLimit = head.header.gasLimit;
  pendingHeader_.difficulty = uint256(1);
  pendingState_ = std::make_unique<state::StateDB>(*chain_->stateAt(head.header.root));
  pendingTxs_.clear();
  pendingReceipts_.clear();
  pendingGasLeft_ = pendingHeader_.gasLimit;
}

// Only a successful write reaches resetPending; an earlier error return leaves the pending
// transactions listed.
Result<Hash> SimulatedBackend::commit() {
  std::lock_guard l(mu_);
  Header h = pendingHeader_;
  // Receipts hold running totals, so the last one has the block's sum: transactions using 21000
  // and 43000 leave 64000 there.
  h.gasUsed = pendingReceipts_.empty() ? 0 : pendingReceipts_.back().cumulativeGasUsed;
  auto block = engine_->finalizeAndAssemble(*chain_, h, *pendingState_, pendingTxs_, {}, pendingReceipts_);
  if (!block) return std::unexpected(block.error());
  auto results = std::make_shared<consensus::SealResults>(1);
  if (auto r = engine_->seal(*chain_, *block, results, {}); !r) return std::unexpected(r.error());
  auto sealed = results->recvFor(std::chrono::seconds(30));
  if (!sealed) return fail("sealing timed out");
  const Hash hash = sealed->hash();
  std::vector<Log> logs;
  // The block hash is known only after sealing, so the receipts and logs made by sendTransaction
  // receive it here. Each log is stamped before it is copied, so the list given to the chain
  // carries the hash too.
  for (auto& r : pendingReceipts_) {
    r.blockHash = hash;
    for (auto& lg : r.logs) {
      lg.blockHash = hash;
      logs.push_back(lg);
    }
  }
  auto w = chain_->writeBlockWithState(*sealed, pendingReceipts_, logs, *pendingState_, true);
  if (!w) return std::unexpected(w.error());
  resetPending();
  return hash;
}

void SimulatedBackend::rollback() {
  std::lock_guard l(mu_);
  resetPending();
}

// Transactions run when sent and can read the block time, so it may change only while none has
// run. Calls add up: 100 and then 50 move the pending time by 150.
Result<void> SimulatedBackend::adjustTime(uint64_t seconds) {
  std::lock_guard l(mu_);
  if (!pendingTxs_.empty()) return fail("Could not adjust time on non-empty block");
  pendingHeader_.time += seconds;
  return {};
}

// Takes no lock because its callers already hold mu_, and a std::mutex must not be locked again by
// the same thread.
Result<Header> SimulatedBackend::headerAt(std::optional<uint64_t> number) const {
  if (!number) return chain_->currentHeader();
  auto h = chain_->getHeaderByNumber(*number);
  if (!h) return fail(kErrBlockNotFound);
  return *h;
}

Result<state::StateDB> SimulatedBackend::stateAt(std::optional<uint64_t> number) const {
  auto h = headerAt(number);
  if (!h) return std::unexpected(h.error());
  return chain_->stateAt(h->root);
}

// Shared by callContract and pendingCallContract, which differ only in the header and state they
// pass. The two must belong together, or the contract would see block fields from one block and
// storage from another.
Result<Bytes> SimulatedBackend::call(const bind::CallMsg& msg, const Header& header, const state::StateDB& st) {
  core::CallEnv env;
  env.rules = chain_->config().rules(header.number);
  env.block.coinbase = header.coinbase;
  env.block.number = header.number;
  env.block.timestamp = header.time;
  env.block.gasLimit = header.gasLimit;
  env.block.difficulty = header.difficulty;
  env.block.chainId = chainId_;
  const auto hashes = chain_->callHashes(header);
  env.blockHash = hashes.blockHash;
  env.ancestor = hashes.ancestor;
  auto r = core::doCall(st, env, callArgs(msg, header.gasLimit));
  if (!r) return std::unexpected(r.error());
  return core::callOutput(*r);
}

Result<Bytes> SimulatedBackend::codeAt(const Address& a, std::optional<uint64_t> block) {
  std::lock_guard l(mu_);
  auto st = stateAt(block);
  if (!st) return std::unexpected(st.error());
  return st->getCode(a);
}

Result<Bytes> SimulatedBackend::callContract(const bind::CallMsg& msg, std::optional<uint64_t> block) {
  std::lock_guard l(mu_);
  auto h = headerAt(block);
  if (!h) return std::unexpected(h.error());
  auto st = chain_->stateAt(h->root);
  if (!st) return std::unexpected(st.error());
  return call(msg, *h, *st);
}

Result<Bytes> SimulatedBackend::pendingCodeAt(const Address& a) {
  std::lock_guard l(mu_);
  return pendingState_->getCode(a);
}

Result<Bytes> SimulatedBackend::pendingCallContract(const bind::CallMsg& msg) {
  std::lock_guard l(mu_);
  return call(msg, pendingHeader_, *pendingState_);
}

// Counts transactions sent but not yet committed, so it is the nonce sendTransaction will demand
// next.
Result<uint64_t> SimulatedBackend::pendingNonceAt(const Address& a) {
  std::lock_guard l(mu_);
  return pendingState_->getNonce(a);
}

Result<uint64_t> SimulatedBackend::estimateGas(const bind::CallMsg& msg) {
  std::lock_guard l(mu_);
  core::CallEnv env;
  env.rules = chain_->config().rules(pendingHeader_.number);
  env.block.coinbase = pendingHeader_.coinbase;
  env.block.number = pendingHeader_.number;
  env.block.timestamp = pendingHeader_.time;
  env.block.gasLimit = pendingHeader_.gasLimit;
  env.block.difficulty = pendingHeader_.difficulty;
  env.block.chainId = chainId_;
  const auto hashes = chain_->callHashes(pendingHeader_);
  env.blockHash = hashes.blockHash;
  env.ancestor = hashes.ancestor;
  core::CallArgs args = callArgs(msg, pendingHeader_.gasLimit);
  // callArgs has turned a zero gas into the block limit. Clearing it lets the estimator tell an
  // absent limit from one the caller chose.
  if (!msg.gas) args.gas.reset();
  return core::estimateGas(*pendingState_, env, args);
}

Result<void> SimulatedBackend::sendTransaction(const Transaction& tx) {
  std::lock_guard l(mu_);
  // The sender is recovered under the chain's rules for the pending block, so a signature made for
  // another chain ID fails here, before the nonce is looked at.
  auto from = core::txSender(chain_->config(), pendingHeader_.number, tx);
  if (!from) return fail("invalid transaction: " + from.error().message);
  const uint64_t nonce = pendingState_->getNonce(*from);
  // Nothing is queued: the nonce must match exactly. With two transactions already applied, nonce
  // 2 is accepted while 1 and 3 are refused.
  if (tx.nonce != nonce)
    return fail("invalid transaction nonce: got " + std::to_string(tx.nonce) + ", want " + std::to_string(nonce));
  // The pool is a local copy, written back only on success. A transfer that uses its whole limit
  // of 21000 takes pendingGasLeft_ from 8000000 to 7979000.
  core::GasPool gp(pendingGasLeft_);
  uint64_t used = pendingReceipts_.empty() ? 0 : pendingReceipts_.back().cumulativeGasUsed;
  // The transaction's index is the list size before it is appended, so the first gets 0. Appending
  // earlier would shift the indexes.
  auto r = core::applyTransaction(chain_->config(), chain_->chainHashes(pendingHeader_), pendingHeader_.coinbase, gp,
                                  *pendingState_, pendingHeader_, tx, used, uint32_t(pendingTxs_.size()));
  if (!r) return std::unexpected(r.error());
  pendingGasLeft_ = gp.gas();
  pendingTxs_.push_back(tx);
  pendingReceipts_.push_back(std::move(*r));
  return {};
}

Result<std::vector<Log>> SimulatedBackend::filterLogs(const bind::FilterQuery& q) {
  std::lock_guard l(mu_);
  const auto c = criteria(q);
  // A block hash takes precedence, and any range in the query is then ignored.
  if (q.blockHash) {
    auto b = chain_->getBlockByHash(*q.blockHash);
    if (!b) return fail("unknown block");
    return core::blockLogs(*chain_, *b, c);
  }
  const uint64_t head = chain_->currentBlock().number();
  // Each missing bound becomes the head: at head 3, no bounds search block 3 alone, and fromBlock
  // 0 searches 0 to 3.
  return core::rangeLogs(*chain_, q.fromBlock.value_or(head), q.toBlock.value_or(head), c);
}

Result<std::shared_ptr<event::Subscription>> SimulatedBackend::subscribeFilterLogs(const bind::FilterQuery& q,
                                                                                   std::shared_ptr<event::Chan<Log>> sink) {
  auto logsCh = std::make_shared<event::Chan<core::NewLogsEvent>>(64);
  auto rmCh = std::make_shared<event::Chan<core::RemovedLogsEvent>>(64);
  // Both chain subscriptions exist before the worker starts, so events from a commit right after
  // this call are buffered in the channels.
  auto logsSub = chain_->subscribeLogsEvent(logsCh);
  auto rmSub = chain_->subscribeRemovedLogsEvent(rmCh);
  const auto c = criteria(q);
  // The worker copies the channels, subscriptions, sink and criteria it needs and uses no member
  // of the backend, so it does not take mu_.
  return event::newSubscription([=](std::stop_token st) -> Result<void> {
    // Returns false once the sink refuses a log, which ends the outer loop and leads to the
    // unsubscribe calls.
    auto deliver = [&](const std::vector<Log>& logs) {
      for (const auto& lg : logs)
        if (core::logMatches(lg, c) && !sink->send(lg, st)) return false;
      return true;
    };
    bool ok = true;
    while (ok && !st.stop_requested()) {
      // Removed logs of a reorganisation go out before the logs of the new branch.
      while (ok)
        if (auto rm = rmCh->tryRecv())
          ok = deliver(rm->logs);
        else
          break;
      // The short wait bounds how long a stop request or a removed log goes unnoticed while no new
      // logs arrive.
      if (auto ev = logsCh->recvFor(std::chrono::milliseconds(20)); ev && ok) ok = deliver(ev->logs);
    }
    logsSub->unsubscribe();
    rmSub->unsubscribe();
    return {};
  });
}

Result<std::shared_ptr<event::Subscription>> SimulatedBackend::subscribeNewHead(std::shared_ptr<event::Chan<Header>> sink) {
  auto headCh = std::make_shared<event::Chan<core::ChainHeadEvent>>(64);
  auto headSub = chain_->subscribeChainHeadEvent(headCh);
  return event::newSubscription([=](std::stop_token st) -> Result<void> {
    // An empty receive ends the loop, as does a failed send; both paths then unsubscribe from the
    // chain.
    while (auto ev = headCh->recv(st))
      if (!sink->send(ev->block.header, st)) break;
    headSub->unsubscribe();
    return {};
  });
}

Result<uint256> SimulatedBackend::balanceAt(const Address& a, std::optional<uint64_t> block) {
  std::lock_guard l(mu_);
  auto st = stateAt(block);
  if (!st) return std::unexpected(st.error());
  return st->getBalance(a);
}

Result<uint64_t> SimulatedBackend::nonceAt(const Address& a, std::optional<uint64_t> block) {
  std::lock_guard l(mu_);
  auto st = stateAt(block);
  if (!st) return std::unexpected(st.error());
  return st->getNonce(a);
}

Result<Hash> SimulatedBackend::storageAt(const Address& a, const Hash& key, std::optional<uint64_t> block) {
  std::lock_guard l(mu_);
  auto st = stateAt(block);
  if (!st) return std::unexpected(st.error());
  // The state is keyed by 256-bit integers, so the key is converted on the way in and the value
  // back to 32 bytes on the way out.
  return Hash(st->getState(a, uint256::load32(key.data())).toBytes32());
}

// Looks only at the chain, so a transaction that is still pending gives "not found" until commit.
Result<Receipt> SimulatedBackend::transactionReceipt(const Hash& txHash) {
  std::lock_guard l(mu_);
  auto r = chain_->getTransactionReceipt(txHash);
  if (!r) return fail(kErrNotFound);
  return std::move(r->receipt);
}

Result<std::pair<Transaction, bool>> SimulatedBackend::transactionByHash(const Hash& txHash) {
  std::lock_guard l(mu_);
  // Pending transactions are checked first and reported with true. commit empties this list, after
  // which the same hash is found in the chain with false.
  for (const auto& tx : pendingTxs_)
    if (tx.hash() == txHash) return std::pair{tx, true};
  auto t = chain_->getTransaction(txHash);
  if (!t) return fail(kErrNotFound);
  return std::pair{std::move(t->second), false};
}

Result<Block> SimulatedBackend::blockByNumber(std::optional<uint64_t> number) {
  std::lock_guard l(mu_);
  if (!number) return chain_->currentBlock();
  auto b = chain_->getBlockByNumber(*number);
  if (!b) return fail(kErrBlockNotFound);
  return *b;
}

Result<Block> SimulatedBackend::blockByHash(const Hash& hash) {
  std::lock_guard l(mu_);
  auto b = chain_->getBlockByHash(hash);
  if (!b) return fail(kErrBlockNotFound);
  return *b;
}

Result<Header> SimulatedBackend::headerByNumber(std::optional<uint64_t> number) {
  std::lock_guard l(mu_);
  return headerAt(number);
}

// Assembled from the pending members without the finalizing and sealing that commit performs, so
// do not take its hash for the one commit will return.
Block SimulatedBackend::pendingBlock() {
  std::lock_guard l(mu_);
  return core::newBlock(pendingHeader_, pendingTxs_, {}, pendingReceipts_);
}

}  // namespace eth::sim
