#include "eth/core/blockchain.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <unordered_set>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/unit.hpp"
#include "eth/core/block_validator.hpp"
#include "eth/core/past_chain.hpp"

namespace eth::core {

Result<std::unique_ptr<BlockChain>> BlockChain::open(db::KeyValueStore& db, std::shared_ptr<consensus::Engine> engine,
                                                     BlockChainOptions opts) {
  auto genesisHash = rawdb::readCanonicalHash(db, 0);
  if (!genesisHash) return fail("no genesis block in database");
  auto config = rawdb::readChainConfig(db, *genesisHash);
  if (!config) return fail("Found genesis block without chain config");
  auto genesis = rawdb::readBlock(db, *genesisHash, 0);
  if (!genesis) return fail("genesis block missing from database");
  std::unique_ptr<BlockChain> bc(new BlockChain(db, std::move(engine), *config, std::move(*genesis), std::move(opts)));
  if (auto r = bc->loadHead(); !r) return std::unexpected(r.error());
  if (bc->opts_.retryFutureBlocks)
    bc->futureTask_ = std::jthread([chain = bc.get()](std::stop_token st) { chain->futureLoop(st); });
  return bc;
}

void BlockChain::futureLoop(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  // How long until the earliest queued block is due. At least a second: a block queued behind a queued parent
  // may carry a time already past, and stays queued until that parent is in.
  auto untilDue = [&] {
    const auto due = future_.earliest();
    if (!due) return kFutureRetry;
    const uint64_t t = now();
    return std::chrono::seconds(std::clamp<uint64_t>(*due > t ? *due - t : 0, 1, uint64_t(kFutureRetry.count())));
  };
  uint64_t seen = future_.added();
  Clock::time_point next = Clock::now() + untilDue();
  while (!st.stop_requested()) {
    if (future_.waitForAdd(st, next, seen)) {
      next = std::min(next, Clock::now() + untilDue());  // a block was queued: it may be due sooner
      continue;
    }
    if (st.stop_requested()) return;
    procFutureBlocks();
    next = Clock::now() + untilDue();
  }
}

std::unique_ptr<BlockChain::FutureRefusedHook> BlockChain::onFutureRefused(FutureRefusedFn fn) {
  std::lock_guard l(refusedMu_);
  const uint64_t id = ++refusedIds_;
  refusedFns_.emplace(id, std::move(fn));
  return std::make_unique<FutureRefusedHook>(*this, id);
}

BlockChain::FutureRefusedHook::~FutureRefusedHook() {
  std::lock_guard l(chain_.refusedMu_);
  chain_.refusedFns_.erase(id_);
}

void BlockChain::tellFutureRefused(const Hash& hash, const Error& err) {
  std::lock_guard l(refusedMu_);
  for (const auto& [_, fn] : refusedFns_) fn(hash, err);
}

BlockChain::BlockChain(db::KeyValueStore& db, std::shared_ptr<consensus::Engine> engine, params::ChainConfig config,
                       Block genesis, BlockChainOptions opts)
    : db_(db), stateStore_(db), engine_(std::move(engine)), config_(std::move(config)), genesis_(std::move(genesis)),
      opts_(std::move(opts)), future_(opts_.maxFutureBlocks, opts_.maxFutureBytes) {}

BlockChain::~BlockChain() { stop(); }

void BlockChain::stop() {
  stopped_ = true;
  stopping_.request_stop();  // ends the import under way without a verdict on its block
  if (futureTask_.joinable()) {
    futureTask_.request_stop();
    futureTask_.join();
  }
  std::lock_guard l(insertMu_);  // waits for a running insertion
}

uint64_t BlockChain::now() const {
  if (opts_.now) return opts_.now();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void BlockChain::log(std::string_view level, std::string_view msg,
                     std::vector<std::pair<std::string, std::string>> fields) const {
  if (opts_.log) {
    opts_.log(level, msg, fields);
    return;
  }
  if (level == "info") return;
  std::string line = std::string(level) + " " + std::string(msg);
  for (auto& [k, v] : fields) line += " " + k + "=" + v;
  std::cerr << line << "\n";
}

// The head is the last block whose head markers were written; should its state be missing (a store that
// lost data), the head moves back to the nearest ancestor that has one.
Result<void> BlockChain::loadHead() {
  Block head = genesis_;
  if (auto hash = rawdb::readHeadBlockHash(db_)) {
    if (auto n = rawdb::readHeaderNumber(db_, *hash)) {
      if (auto b = rawdb::readBlock(db_, *hash, *n)) head = std::move(*b);
    }
  }
  bool repaired = false;
  while (head.number() > 0 && !stateAt(head.header.root)) {
    auto parent = rawdb::readBlock(db_, head.header.parentHash, head.number() - 1);
    if (!parent) {
      head = genesis_;
      break;
    }
    head = std::move(*parent);
    repaired = true;
  }
  if (repaired) {
    log("warn", "Rewound chain head to a block with state", {{"number", std::to_string(head.number())}});
    db::Batch b;
    rawdb::writeHeadBlockHash(b, head.hash());
    rawdb::writeHeadHeaderHash(b, head.hash());
    rawdb::writeHeadFastBlockHash(b, head.hash());
    for (uint64_t n = head.number() + 1; rawdb::readCanonicalHash(db_, n); ++n) rawdb::deleteCanonicalHash(b, n);
    if (auto r = db_.write(b); !r) return r;
  }
  setHead(head);
  return {};
}

void BlockChain::setHead(const Block& b) {
  auto head = std::make_shared<const Block>(b);
  std::unique_lock l(headMu_);
  head_ = std::move(head);
}

Block BlockChain::currentBlock() const { return *headBlock(); }

std::shared_ptr<const Block> BlockChain::headBlock() const {
  std::shared_lock l(headMu_);
  return head_;
}

Header BlockChain::currentHeader() const {
  std::shared_lock l(headMu_);
  return head_->header;
}

std::optional<Header> BlockChain::getHeader(const Hash& hash, uint64_t number) const {
  return rawdb::readHeader(db_, hash, number);
}

std::optional<Hash> BlockChain::canonicalHash(uint64_t number) const {
  std::shared_lock l(headMu_);
  if (number > head_->number()) return std::nullopt;
  return rawdb::readCanonicalHash(db_, number);
}

std::optional<Header> BlockChain::getHeaderByNumber(uint64_t number) const {
  auto hash = canonicalHash(number);
  if (!hash) return std::nullopt;
  return getHeader(*hash, number);
}

std::optional<Header> BlockChain::getHeaderByHash(const Hash& hash) const {
  auto n = rawdb::readHeaderNumber(db_, hash);
  if (!n) return std::nullopt;
  return getHeader(hash, *n);
}

std::optional<Block> BlockChain::getBlock(const Hash& hash, uint64_t number) const {
  return rawdb::readBlock(db_, hash, number);
}

std::optional<Block> BlockChain::getBlockByNumber(uint64_t number) const {
  auto hash = canonicalHash(number);
  if (!hash) return std::nullopt;
  return getBlock(*hash, number);
}

std::optional<Block> BlockChain::getBlockByHash(const Hash& hash) const {
  auto n = rawdb::readHeaderNumber(db_, hash);
  if (!n) return std::nullopt;
  return getBlock(hash, *n);
}

std::optional<uint256> BlockChain::getTd(const Hash& hash, uint64_t number) const {
  return rawdb::readTd(db_, hash, number);
}

std::optional<std::vector<Receipt>> BlockChain::getReceiptsByHash(const Hash& hash) const {
  auto n = rawdb::readHeaderNumber(db_, hash);
  if (!n) return std::nullopt;
  return rawdb::readReceipts(db_, hash, *n);
}

std::optional<Body> BlockChain::getBody(const Hash& hash, uint64_t number) const {
  return rawdb::readBody(db_, hash, number);
}

bool BlockChain::readStoredReceipts(const Hash& hash, uint64_t number,
                                    const std::function<void(BytesView)>& use) const {
  return rawdb::readStoredReceipts(db_, hash, number, use);
}

std::optional<rawdb::TxLookup> BlockChain::getTransactionLookup(const Hash& txHash) const {
  std::shared_lock l(headMu_);
  auto loc = rawdb::readTxLookup(db_, txHash);
  if (loc && loc->blockNumber > head_->number()) return std::nullopt;
  return loc;
}

std::optional<std::pair<rawdb::TxLookup, Transaction>> BlockChain::getTransaction(const Hash& txHash) const {
  std::shared_lock l(headMu_);
  auto t = rawdb::readTransactionByHash(db_, config_, txHash);
  if (t && t->first.blockNumber > head_->number()) return std::nullopt;
  return t;
}

std::optional<rawdb::TxReceipt> BlockChain::getTransactionReceipt(const Hash& txHash) const {
  std::shared_lock l(headMu_);
  auto r = rawdb::readTxReceipt(db_, config_, txHash);
  if (r && r->lookup.blockNumber > head_->number()) return std::nullopt;
  return r;
}

std::shared_ptr<const std::vector<Address>> BlockChain::senders(const Block& block) const {
  const Hash hash = block.hash();
  if (auto s = rawdb::readSenders(db_, hash, block.number(), block.transactions.size()))
    return std::make_shared<const std::vector<Address>>(std::move(*s));
  if (auto s = senders_.get(hash)) return s;
  std::vector<Address> out;
  out.reserve(block.transactions.size());
  for (const auto& a : recoverSenders(config_, block)) out.push_back(a.value_or(Address()));
  auto s = std::make_shared<const std::vector<Address>>(std::move(out));
  senders_.put(hash, s);
  return s;
}

bool BlockChain::hasBlockAndState(const Hash& hash, uint64_t number) const {
  auto h = getHeader(hash, number);
  return h && rawdb::hasBlock(db_, hash, number) && stateAt(h->root).has_value();
}

Result<state::StateDB> BlockChain::stateAt(const Hash& root) const { return state::StateDB::open(&stateStore_, root); }

ChainHashes BlockChain::chainHashes(const Header& header) const {
  ChainHashes out;
  out.ancestor = [this, parent = header.parentHash, number = header.number](uint64_t n) {
    return ancestorBelow(parent, number, n);
  };
  // BLOCKHASH reads the same walk, within the 256 blocks below; each hash found is kept for the run's next ask.
  auto found = std::make_shared<std::vector<std::optional<Hash>>>();  // found[i]: block number - 1 - i
  out.blockHash = [this, parent = header.parentHash, number = header.number, found](uint64_t n) -> Hash {
    if (n >= number || number - n > 256) return Hash();
    if (found->size() < number - n) found->resize(number - n);
    auto& slot = (*found)[number - n - 1];
    if (!slot) {
      auto h = ancestorBelow(parent, number, n);
      if (!h) return Hash();
      slot = *h;
    }
    return *slot;
  };
  return out;
}

ChainHashes BlockChain::callHashes(const Header& header) const {
  ChainHashes out = chainHashes(header);
  // Whether the block is stored is looked up at the first ancestor the call asks for, once: most calls ask for
  // none, and then pay for neither the header's hash nor its read.
  struct Tip {
    explicit Tip(const Header& h) : header(h) {}
    Header header;
    std::once_flag looked;
    std::optional<Hash> stored;  // the block's hash when it is stored
  };
  auto tip = std::make_shared<Tip>(header);
  out.ancestor = [this, tip](uint64_t n) -> Result<Hash> {
    std::call_once(tip->looked, [&] {
      const Hash hash = tip->header.hash();
      if (getHeader(hash, tip->header.number)) tip->stored = hash;
    });
    if (tip->stored) return ancestorHash(*tip->stored, tip->header.number, n);
    return ancestorBelow(tip->header.parentHash, tip->header.number, n);
  };
  return out;
}

namespace {
thread_local std::optional<std::pair<uint64_t, uint64_t>> gPastChain;
}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> pastChainAsked() noexcept { return gPastChain; }
void clearPastChainAsked() noexcept { gPastChain.reset(); }

Result<Hash> BlockChain::ancestorBelow(const Hash& parent, uint64_t blockNumber, uint64_t number) const {
  if (blockNumber == 0)
    return fail(ErrorKind::MachineFault,
                "block " + std::to_string(number) + " is past the chain below the genesis block");
  return ancestorHash(parent, blockNumber - 1, number);
}

Result<Hash> BlockChain::ancestorHash(const Hash& tip, uint64_t tipNumber, uint64_t number) const {
  if (number > tipNumber) {
    gPastChain = std::pair{number, tipNumber};
    return fail(ErrorKind::MachineFault, "block " + std::to_string(number) + " is past block " +
                                             std::to_string(tipNumber) + " of the chain asked");
  }
  Hash at = tip;
  for (uint64_t n = tipNumber;; --n) {
    if (n == number) return at;
    {
      // Canonical here: its ancestors are the canonical blocks below it, read in the same view of the index.
      std::shared_lock l(headMu_);
      if (n <= head_->number())
        if (auto c = rawdb::readCanonicalHash(db_, n); c && *c == at) {
          if (auto below = rawdb::readCanonicalHash(db_, number)) return *below;
          return fail(ErrorKind::MachineFault, "no canonical block " + std::to_string(number));
        }
    }
    if (unitAborted()) return fail(ErrorKind::Stopped, "execution aborted");
    auto h = getHeader(at, n);
    if (!h) return fail(ErrorKind::MachineFault, "missing block " + std::to_string(n) + " [" + at.hex() + "]");
    at = h->parentHash;
  }
}

Result<Address> BlockChain::blockAuthor(const Header& header, bool sealed) const {
  if (!config_.clique) return header.coinbase;
  if (!sealed)
    if (auto s = engine_->sealer()) return *s;
  return engine_->author(header);
}

// The chain and the queued future blocks, for the engine's checks of a block whose parent is queued.
class BlockChain::WithQueued final : public consensus::ChainHeaderReader {
 public:
  explicit WithQueued(const BlockChain& chain) : chain_(chain) {}
  const params::ChainConfig& config() const override { return chain_.config(); }
  Header currentHeader() const override { return chain_.currentHeader(); }
  std::optional<Header> getHeader(const Hash& hash, uint64_t number) const override {
    if (auto h = chain_.getHeader(hash, number)) return h;
    return chain_.future_.header(hash, number);
  }
  std::optional<Header> getHeaderByNumber(uint64_t number) const override { return chain_.getHeaderByNumber(number); }
  std::optional<Header> getHeaderByHash(const Hash& hash) const override {
    if (auto h = chain_.getHeaderByHash(hash)) return h;
    return chain_.future_.header(hash);
  }

 private:
  const BlockChain& chain_;
};

std::unique_lock<std::mutex> BlockChain::lockForImport() {
  for (int w = writersWaiting_.load(); w != 0; w = writersWaiting_.load()) writersWaiting_.wait(w);
  return std::unique_lock(insertMu_);
}

Result<size_t> BlockChain::insertChain(const std::vector<Block>& blocks) {
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].number() != blocks[i - 1].number() + 1 || blocks[i].header.parentHash != blocks[i - 1].hash())
      return fail("non contiguous insert: item " + std::to_string(i - 1) + " is #" +
                  std::to_string(blocks[i - 1].number()) + ", item " + std::to_string(i) + " is #" +
                  std::to_string(blocks[i].number()));
  }
  // Signature recovery is the costliest step of checking a transaction. It runs outside the insertion lock, for
  // a block that passed its checks; while that block is executed, a helper task recovers the senders of the
  // next few whose time has come (blocks behind one that passed are most likely executed too: the helper keeps
  // ahead of the execution on a loaded machine, and a batch that fails wastes no more than those few).
  using Senders = std::vector<std::optional<Address>>;
  std::vector<std::promise<Senders>> promises(blocks.size());
  std::vector<std::future<Senders>> senders;
  for (auto& p : promises) senders.push_back(p.get_future());
  std::mutex allowMu;
  std::condition_variable_any allowCv;
  size_t wanted = 0, allowed = 0;  // the helper recovers the blocks from wanted to before allowed, in order
  std::jthread recoverer;  // started for the first block to execute
  auto recover = [&](std::stop_token st) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      {
        std::unique_lock l(allowMu);
        if (!allowCv.wait(l, st, [&] { return i < allowed; })) return;
        if (i < wanted) continue;  // known, nothing to execute
      }
      promises[i].set_value(recoverSenders(config_, blocks[i]));
    }
  };
  size_t n = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (stopped_) return fail(ErrorKind::Stopped, "blockchain is stopped");
    Result<bool> execute = [&] {
      auto l = lockForImport();
      return checkBlock(blocks[i]);
    }();
    if (!execute) return std::unexpected(execute.error());
    if (*execute) {
      if (!recoverer.joinable() && i + 1 < blocks.size()) recoverer = std::jthread(recover);
      if (recoverer.joinable()) {
        {
          std::lock_guard l(allowMu);
          wanted = i;
          allowed = std::max(allowed, i + 1);
          const uint64_t t = now();
          while (allowed < std::min(blocks.size(), i + 1 + kRecoverAhead) && blocks[allowed].header.time <= t) ++allowed;
        }
        allowCv.notify_all();
      }
      const Senders s = recoverer.joinable() ? senders[i].get() : recoverSenders(config_, blocks[i]);
      auto l = lockForImport();
      if (stopped_) return fail(ErrorKind::Stopped, "blockchain is stopped");
      if (auto r = executeBlock(blocks[i], &s); !r) return std::unexpected(r.error());
    }
    ++n;
  }
  return n;
}

Result<void> BlockChain::insertOne(const Block& block, const std::vector<std::optional<Address>>* senders) {
  auto execute = checkBlock(block);
  if (!execute) return std::unexpected(execute.error());
  if (!*execute) return {};
  return executeBlock(block, senders);
}

Result<bool> BlockChain::checkBlock(const Block& block) {
  const Hash hash = block.hash();
  const Header& h = block.header;
  if (h.number == 0) return fail(kErrKnownBlock);
  if (hasBlockAndState(hash, h.number)) {
    future_.remove(hash);
    return false;
  }
  if (auto bad = badBlock(hash)) return std::unexpected(*bad);
  // The parent is in the chain, or queued: then the block is checked against it and queued behind it.
  auto parent = getHeader(h.parentHash, h.number - 1);
  const bool parentQueued = !parent;
  if (parentQueued) parent = future_.header(h.parentHash, h.number - 1);
  if (!parent) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  // The verdicts of the header checks below are on the block its hash names (the body is checked against the
  // header before the uncles are): the block is recorded as bad with the error. Those of its execution are not:
  // a precompiled contract the node service adds may answer from outside the chain (an ExternalCall endpoint),
  // so the same block may pass once that answer changes, and a node that refused it must be able to take it.
  // The engine looks at the clock last: a block ahead of it has passed all its other checks when it says so.
  auto refuse = [&](Error e) {
    recordBad(hash, e);
    return std::unexpected(std::move(e));
  };
  bool ahead = false;
  WithQueued withQueued(*this);
  if (auto r = engine_->verifyHeader(withQueued, h, true); !r) {
    if (!r.error().is(ErrorKind::FutureBlock)) return refuse(r.error());
    const uint64_t max = now() + opts_.maxFutureSeconds;
    if (h.time > max) return fail("future block timestamp " + std::to_string(h.time) + " > allowed " + std::to_string(max));
    ahead = true;
  }
  if (auto r = validateHeader(config_, h, *parent); !r) return refuse(r.error());
  if (auto r = validateBody(block); !r) return std::unexpected(r.error());  // says nothing of the block
  if (auto r = engine_->verifyUncles(*this, block); !r) return refuse(r.error());
  if (!ahead && !parentQueued) return true;
  if (auto r = future_.add(hash, block); !r) return std::unexpected(r.error());
  return false;
}

Result<void> BlockChain::executeBlock(const Block& block, const std::vector<std::optional<Address>>* senders) {
  const Hash hash = block.hash();
  const Header& h = block.header;
  if (hasBlockAndState(hash, h.number)) {  // imported meanwhile, while the insertion lock was let go
    future_.remove(hash);
    return {};
  }
  auto parent = getHeader(h.parentHash, h.number - 1);
  if (!parent) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  int uses = 0;
  Result<state::StateDB> st = std::unexpected(Error(""));
  if (lastState_ && lastState_->root == parent->root && lastState_->uses < kMaxStateReuse) {
    uses = lastState_->uses + 1;
    st = lastState_->state.reopen();
  } else {
    st = stateAt(parent->root);
  }
  lastState_.reset();
  if (!st) return fail("missing state of parent block: " + st.error().message);
  auto author = blockAuthor(h);
  if (!author) return std::unexpected(author.error());
  Result<ProcessResult> res = [&] {
    // The chain's stop, or that of the work the import serves, cuts the block short (ErrorKind::Stopped).
    StopUnit unit({stopping_.get_token()});
    return processBlock(config_, chainHashes(h), *author, block, *st, senders);
  }();
  if (!res) return std::unexpected(res.error());
  // The engine's end-of-block changes (rewards) belong to the state the header's root commits to.
  Header finalized = h;
  engine_->finalize(*this, finalized, *st, block.transactions, block.uncles);
  if (auto r = validateState(config_, block, *st, res->receipts, res->usedGas); !r) return r;
  auto w = writeLocked(block, res->receipts, res->logs, *st, true);
  if (!w) return std::unexpected(w.error());
  lastState_.emplace(LastState{h.root, st->reopen(), uses});
  future_.remove(hash);  // imported by another way than the queue's retry (a peer served it again when due)
  return {};
}

// A queued block leaves the queue only under insertMu_: when it is imported, or when its import failed. A batch
// checks each of its blocks under that lock, so a block of the batch whose parent was queued (by the batch or
// before it) finds that parent in the queue or in the chain, never in neither (unless that parent was refused).
// Only the blocks due are read, and shared rather than copied; their senders are recovered outside the lock.
void BlockChain::procFutureBlocks() {
  const auto due = future_.due(now());
  if (opts_.futureTaken) opts_.futureTaken();
  for (const auto& [hash, b] : due) {
    if (stopped_) return;
    if (!future_.contains(hash)) continue;  // came in meanwhile, or was dropped
    std::vector<std::optional<Address>> senders;
    if (getHeader(b->header.parentHash, b->number() - 1)) senders = recoverSenders(config_, *b);
    Result<void> r;
    {
      auto l = lockForImport();
      if (stopped_) return;
      if (!future_.contains(hash)) continue;
      r = insertOne(*b, senders.empty() ? nullptr : &senders);  // still ahead, or behind a queued parent: stays
      // A stop or this machine's failure is no verdict: the block stays queued (the stop ends the retry).
      if (r || r.error().is(ErrorKind::MachineFault)) continue;
      if (r.error().is(ErrorKind::Stopped)) return;
      future_.remove(hash);
    }
    log("warn", "Failed to import future block", {{"number", std::to_string(b->number())}, {"error", r.error().message}});
    tellFutureRefused(hash, r.error());
  }
}

void BlockChain::recordBad(const Hash& hash, const Error& err) {
  // No verdict: the block's time, a missing parent, this machine's failure or a stop.
  for (auto k : {ErrorKind::FutureBlock, ErrorKind::UnknownAncestor, ErrorKind::MachineFault, ErrorKind::Stopped,
                 ErrorKind::Timeout})
    if (err.is(k)) return;
  std::lock_guard l(badMu_);
  if (!bad_.emplace(hash, err).second) return;
  badOrder_.push_back(hash);
  if (badOrder_.size() > kMaxBadBlocks) {
    bad_.erase(badOrder_.front());
    badOrder_.pop_front();
  }
}

std::optional<Error> BlockChain::badBlock(const Hash& hash) const {
  std::lock_guard l(badMu_);
  auto it = bad_.find(hash);
  if (it == bad_.end()) return std::nullopt;
  return it->second;
}

Result<WriteStatus> BlockChain::writeBlockWithState(const Block& block, const std::vector<Receipt>& receipts,
                                                    const std::vector<Log>& logs, state::StateDB& st,
                                                    bool emitHeadEvent) {
  // Ahead of an import batch's next block: the writer waits for the block under way at most.
  writersWaiting_.fetch_add(1);
  std::unique_lock l(insertMu_);
  if (writersWaiting_.fetch_sub(1) == 1) writersWaiting_.notify_all();
  if (stopped_) return fail(ErrorKind::Stopped, "blockchain is stopped");
  return writeLocked(block, receipts, logs, st, emitHeadEvent);
}

std::vector<Log> BlockChain::collectLogs(const Block& block, bool removed) const {
  std::vector<Log> out;
  auto receipts = rawdb::readReceipts(db_, block.hash(), block.number());
  if (!receipts) return out;
  for (auto& r : *receipts)
    for (auto& l : r.logs) {
      l.removed = removed;
      out.push_back(l);
    }
  return out;
}

Result<WriteStatus> BlockChain::writeLocked(const Block& block, const std::vector<Receipt>& receipts,
                                            const std::vector<Log>& logs, state::StateDB& st, bool emitHeadEvent) {
  const Hash hash = block.hash();
  const uint64_t number = block.number();
  auto ptd = getTd(block.header.parentHash, number - 1);
  if (!ptd) return fail(ErrorKind::UnknownAncestor, consensus::kErrUnknownAncestor);
  const uint256 externTd = *ptd + block.header.difficulty;

  // Block, receipts, total difficulty and state: one batch.
  auto root = st.commit(config_.isEIP158(number));
  if (!root) return std::unexpected(root.error());
  db::Batch batch;
  stateStore_.takeInto(batch);
  rawdb::writeTd(batch, hash, number, externTd);
  rawdb::writeBlock(batch, block);
  rawdb::writeReceipts(batch, hash, number, receipts);
  rawdb::writeSenders(batch, block, receipts);
  auto written = db_.write(batch);
  stateStore_.release();
  if (!written) return std::unexpected(written.error());

  const std::shared_ptr<const Block> currentHead = headBlock();
  const Block& current = *currentHead;
  const auto localTd = getTd(current.hash(), current.number());
  if (!localTd) return fail("missing total difficulty of the head block");
  auto reorg = engine_->electCanonical(*this, *localTd, externTd, current.header, block.header);
  if (!reorg) {
    log("error", "Failed to decide canonical prioritization", {{"error", reorg.error().message}});
    return std::unexpected(reorg.error());
  }
  if (!*reorg) {
    sideFeed_.send(ChainSideEvent{block});
    return WriteStatus::Side;
  }

  db::Batch head;
  std::vector<Log> removed, reborn;
  std::vector<Block> dropped;
  if (block.header.parentHash != current.hash()) {
    if (auto r = this->reorg(current, block, head, removed, reborn, dropped); !r) return std::unexpected(r.error());
  }
  rawdb::writeCanonicalHash(head, hash, number);
  rawdb::writeTxLookups(head, block, receipts);
  rawdb::writeHeadBlockHash(head, hash);
  rawdb::writeHeadHeaderHash(head, hash);
  rawdb::writeHeadFastBlockHash(head, hash);
  {
    auto newHead = std::make_shared<const Block>(block);
    // Readers of the canonical index hold the head lock: they see the index and the head move together.
    std::unique_lock hl(headMu_);
    if (auto r = db_.write(head); !r) return std::unexpected(r.error());
    head_ = std::move(newHead);
  }

  if (!removed.empty()) rmLogsFeed_.send(RemovedLogsEvent{std::move(removed)});
  if (!reborn.empty()) logsFeed_.send(NewLogsEvent{std::move(reborn)});
  for (auto& b : dropped) sideFeed_.send(ChainSideEvent{std::move(b)});
  std::vector<Log> own = logs;
  for (auto& l : own) l.blockHash = hash;  // a sealed block's hash differs from the one its logs were made with
  chainFeed_.send(ChainEvent{block, hash, own});
  if (!own.empty()) logsFeed_.send(NewLogsEvent{std::move(own)});
  if (emitHeadEvent) headFeed_.send(ChainHeadEvent{block});
  return WriteStatus::Canon;
}

// Moves the canonical chain from oldHead's branch to newHead's (newHead itself is written by the caller):
// canonical hashes and transaction lookups of the new branch, removal of those only the old branch had,
// removed logs of the old branch and the logs of the re-instated blocks.
Result<void> BlockChain::reorg(const Block& oldHead, const Block& newHead, db::Batch& batch, std::vector<Log>& removed,
                               std::vector<Log>& reborn, std::vector<Block>& dropped) {
  std::vector<Block> oldChain, newChain;
  Block oldB = oldHead, newB = newHead;
  auto parentOf = [&](const Block& b) { return getBlock(b.header.parentHash, b.number() - 1); };
  while (oldB.number() > newB.number()) {
    oldChain.push_back(oldB);
    auto p = parentOf(oldB);
    if (!p) return fail("invalid old chain");
    oldB = std::move(*p);
  }
  while (newB.number() > oldB.number()) {
    newChain.push_back(newB);
    auto p = parentOf(newB);
    if (!p) return fail("invalid new chain");
    newB = std::move(*p);
  }
  while (oldB.hash() != newB.hash()) {
    oldChain.push_back(oldB);
    newChain.push_back(newB);
    auto po = parentOf(oldB);
    auto pn = parentOf(newB);
    if (!po) return fail("invalid old chain");
    if (!pn) return fail("invalid new chain");
    oldB = std::move(*po);
    newB = std::move(*pn);
  }
  if (!oldChain.empty())
    log("info", "Chain reorg detected", {{"number", std::to_string(oldB.number())},
                                         {"drop", std::to_string(oldChain.size())},
                                         {"add", std::to_string(newChain.size())}});

  std::unordered_set<Hash> added;
  for (const auto& b : newChain)
    for (const auto& tx : b.transactions) added.insert(tx.hash());
  for (const auto& b : oldChain) {
    for (const auto& tx : b.transactions)
      if (!added.contains(tx.hash())) rawdb::deleteTxLookup(batch, tx.hash());
    auto logs = collectLogs(b, true);
    removed.insert(removed.end(), logs.begin(), logs.end());
  }
  // Oldest first; newChain[0] is newHead.
  for (size_t i = newChain.size(); i-- > 1;) {
    rawdb::writeCanonicalHash(batch, newChain[i].hash(), newChain[i].number());
    rawdb::writeTxLookups(batch, newChain[i],
                          rawdb::readRawReceipts(db_, newChain[i].hash(), newChain[i].number()).value_or(std::vector<Receipt>{}));
    auto logs = collectLogs(newChain[i], false);
    reborn.insert(reborn.end(), logs.begin(), logs.end());
  }
  for (uint64_t n = newHead.number() + 1; n <= oldHead.number(); ++n) rawdb::deleteCanonicalHash(batch, n);
  dropped = std::move(oldChain);
  return {};
}

}  // namespace eth::core
