#pragma once
// The chain: blocks, receipts, total difficulties and state in the chain database, the canonical chain and
// its head, block import and the chain writer.
//
// Import (insertChain) verifies each block with the engine and the validator, processes it on its parent's
// state and hands it to the writer. A block ahead of the local clock goes through every check that needs no
// clock first (the engine's, the seal's signer among them, the validator's, its body against its header), and
// is then queued and retried when the earliest queued block is due (at least every few seconds); a queued
// block is not in the chain: getHeaderByHash does not know it until it is imported. The queue is bounded over
// all senders in blocks and bytes (future_queue.hpp); a block that finds it full is refused with
// ErrorKind::FutureBlock. A block whose parent is unknown fails with "unknown ancestor"; one whose parent is
// queued is checked against that parent and queued behind it. A queued block leaves the queue only under the
// insertion lock (imported, or its import failed: onFutureRefused tells who asked), so a batch finds the
// parents it queued, or that were queued before it, all along. A block whose header checks refused it is
// remembered with the error and refused with it again without being checked again; one refused by its
// execution is executed again when it comes again (what a contract answers may depend on more than the chain).
//
// A batch takes the insertion lock block by block: its senders are recovered outside the lock, only for
// blocks that passed their checks and will be executed, and a writer of a sealed block (writeBlockWithState)
// goes ahead of the batch's next block, so it waits for one block's import at most.
//
// The writer stores a block, its receipts, its total difficulty and its state in one atomic batch, then asks
// the engine's electCanonical whether it becomes the head. On an error the block stays stored and nothing
// else happens; on true the chain is reorganised onto the block when its parent is not the head, the head
// moves and the chain, logs and head events go out; on false it is a side block (side event). Insertions
// are serialised; reads may come from any task. A kill at any moment leaves a consistent head: a block and
// its state are written together, and the head markers move with the canonical hashes in one batch.
//
// Readers never see a block ahead of its state: the canonical hashes and transaction lookups change in
// the same step as the in-memory head (one lock), and reads by number or transaction answer only for
// blocks at or below that head. A receipt, a log or a block by number is visible only once the state,
// calls and estimates of "latest" and "pending" stand on that block.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "eth/consensus/engine.hpp"
#include "eth/params/chain_config.hpp"
#include "eth/core/events.hpp"
#include "eth/core/future_queue.hpp"
#include "eth/core/rawdb.hpp"
#include "eth/core/sender_cache.hpp"
#include "eth/core/staging_store.hpp"
#include "eth/core/state_processor.hpp"
#include "eth/event/feed.hpp"

namespace eth::core {

enum class WriteStatus { Canon, Side };

// Diagnostic output of the chain: level ("info", "warn", "error"), message, then key and value pairs.
using LogFn = std::function<void(std::string_view level, std::string_view msg,
                                 const std::vector<std::pair<std::string, std::string>>& fields)>;

struct BlockChainOptions {
  std::function<uint64_t()> now;      // seconds since the epoch (default: system clock)
  uint64_t maxFutureSeconds = 30;     // blocks further ahead are refused, nearer ones queued
  size_t maxFutureBlocks = 256;       // the queue of blocks ahead of the clock holds this many at most,
  size_t maxFutureBytes = 32 << 20;   // and their encodings this many bytes together
  bool retryFutureBlocks = true;      // a task retries queued future blocks every few seconds
  LogFn log;                          // default: warnings and errors on standard error
  // Tests: runs in procFutureBlocks after it has read the queue and before it imports what it read.
  std::function<void()> futureTaken;
};

class BlockChain final : public consensus::ChainReader {
 public:
  // The chain in db, which must have been set up with a genesis (setupGenesisBlock).
  static Result<std::unique_ptr<BlockChain>> open(db::KeyValueStore& db, std::shared_ptr<consensus::Engine> engine,
                                                  BlockChainOptions opts = {});
  ~BlockChain() override;
  BlockChain(const BlockChain&) = delete;
  BlockChain& operator=(const BlockChain&) = delete;
  // Ends the future-block task and the import under way (ErrorKind::Stopped, no verdict on its block);
  // insertions after stop fail.
  void stop();

  const params::ChainConfig& config() const override { return config_; }
  Header currentHeader() const override;
  std::optional<Header> getHeader(const Hash& hash, uint64_t number) const override;
  std::optional<Header> getHeaderByNumber(uint64_t number) const override;
  std::optional<Header> getHeaderByHash(const Hash& hash) const override;
  std::optional<Block> getBlock(const Hash& hash, uint64_t number) const override;

  // The head block. currentBlock copies it with its transactions; readers that need only part of it take
  // currentHeader or share the head itself (headBlock: never changed, replaced when the head moves).
  Block currentBlock() const;
  std::shared_ptr<const Block> headBlock() const;
  const Block& genesis() const { return genesis_; }
  std::optional<Block> getBlockByNumber(uint64_t number) const;
  std::optional<Block> getBlockByHash(const Hash& hash) const;
  std::optional<uint256> getTd(const Hash& hash, uint64_t number) const;
  std::optional<std::vector<Receipt>> getReceiptsByHash(const Hash& hash) const;
  // A block's body and its receipts as stored, for readers that walk them in place.
  std::optional<Body> getBody(const Hash& hash, uint64_t number) const;
  bool readStoredReceipts(const Hash& hash, uint64_t number, const std::function<void(BytesView)>& use) const;
  std::optional<rawdb::TxLookup> getTransactionLookup(const Hash& txHash) const;
  // A canonical transaction with its place and sender, read without decoding the block's other transactions.
  std::optional<std::pair<rawdb::TxLookup, Transaction>> getTransaction(const Hash& txHash) const;
  // A canonical transaction's receipt read alone (see rawdb::readTxReceipt): its cost does not grow with the
  // block's transactions.
  std::optional<rawdb::TxReceipt> getTransactionReceipt(const Hash& txHash) const;
  bool hasBlockAndState(const Hash& hash, uint64_t number) const;
  // The senders of a block's transactions (the zero address where a signature does not recover): as the block
  // was stored with them, else recovered once and kept in a bounded cache (blocks stored by older versions).
  std::shared_ptr<const std::vector<Address>> senders(const Block& block) const;

  Result<state::StateDB> stateAt(const Hash& root) const;
  Result<state::StateDB> state() const { return stateAt(currentHeader().root); }
  // What the execution of a block with this header reads of the chain below it: any ancestor (ancestorHash from
  // its parent), and BLOCKHASH, the same within the 256 blocks below (a missing one reads as zero).
  ChainHashes chainHashes(const Header& header) const;
  // The same for a read-only call on the state after the block with this header: a stored block is itself the
  // newest block of the call's chain (ancestorHash from it); a block being assembled (not stored) is not, its
  // parent is. Which of the two it is is looked up once, when the call first asks for an ancestor: a call that
  // asks for none reads nothing of the chain.
  ChainHashes callHashes(const Header& header) const;
  // The hash of the block at number on the chain that ends in the stored block tip (at tipNumber): parent
  // hashes are walked down from tip over blocks that are not canonical; once the walk stands on a canonical
  // block, the canonical index answers for the blocks below it, read under the head lock with the check that
  // the block is canonical (so it is never asked for a block off tip's chain). The walk is bounded by the
  // distance to number and to the canonical chain, and ends with ErrorKind::Stopped on the abort of the unit
  // the calling thread runs. ErrorKind::MachineFault when number is past tip or a block of the chain is
  // missing: no verdict on whoever asks.
  Result<Hash> ancestorHash(const Hash& tip, uint64_t tipNumber, uint64_t number) const;
  // The same on the chain below the block at blockNumber whose parent is parent (none below block 0).
  Result<Hash> ancestorBelow(const Hash& parent, uint64_t blockNumber, uint64_t number) const;
  // Who receives the fees of a block: the signer in Clique chains, else the coinbase. Import asks it of the
  // sealed header; block building of the header it assembles (sealed false), which in a Clique chain is the
  // account the engine will sign it with (Engine::sealer), so that a block built here credits what its import
  // will, whatever the miner's etherbase says.
  Result<Address> blockAuthor(const Header& header, bool sealed = true) const;

  // Imports blocks in order; returns how many were imported, queued or already known. An import cut short by
  // the chain's stop or by the abort of the unit the calling thread runs (eth::UnitScope: the stop of the task
  // that imports) fails with ErrorKind::Stopped, which is no verdict on the block; ErrorKind::MachineFault is
  // none either.
  Result<size_t> insertChain(const std::vector<Block>& blocks);
  // Writes a processed block with its state (see the file comment).
  Result<WriteStatus> writeBlockWithState(const Block& block, const std::vector<Receipt>& receipts,
                                          const std::vector<Log>& logs, state::StateDB& st, bool emitHeadEvent);
  // Retries the queued future blocks that are due now.
  void procFutureBlocks();
  size_t futureBlockCount() const { return future_.size(); }
  size_t futureBlockBytes() const { return future_.bytes(); }
  bool isFutureBlock(const Hash& hash) const { return future_.contains(hash); }
  // Tells fn of each queued block whose import failed when it was retried (its hash and the error; it has left
  // the queue), on the retrying thread, as long as the returned hook is kept.
  class FutureRefusedHook;
  using FutureRefusedFn = std::function<void(const Hash&, const Error&)>;
  [[nodiscard]] std::unique_ptr<FutureRefusedHook> onFutureRefused(FutureRefusedFn fn);
  // The error of a block whose header checks found it invalid (nullopt: none recorded). Such a block is refused
  // again with that error without being checked again; the most recent kMaxBadBlocks are kept.
  std::optional<Error> badBlock(const Hash& hash) const;
  static constexpr size_t kMaxBadBlocks = 128;
  // Seconds since the epoch by the chain's clock (BlockChainOptions::now): what decides when a queued future
  // block is due.
  uint64_t now() const;

  std::shared_ptr<event::Subscription> subscribeChainEvent(std::shared_ptr<event::Chan<ChainEvent>> ch) { return chainFeed_.subscribe(std::move(ch)); }
  std::shared_ptr<event::Subscription> subscribeChainSideEvent(std::shared_ptr<event::Chan<ChainSideEvent>> ch) { return sideFeed_.subscribe(std::move(ch)); }
  std::shared_ptr<event::Subscription> subscribeChainHeadEvent(std::shared_ptr<event::Chan<ChainHeadEvent>> ch) { return headFeed_.subscribe(std::move(ch)); }
  std::shared_ptr<event::Subscription> subscribeLogsEvent(std::shared_ptr<event::Chan<NewLogsEvent>> ch) { return logsFeed_.subscribe(std::move(ch)); }
  std::shared_ptr<event::Subscription> subscribeRemovedLogsEvent(std::shared_ptr<event::Chan<RemovedLogsEvent>> ch) { return rmLogsFeed_.subscribe(std::move(ch)); }

  db::KeyValueStore& db() const { return db_; }
  consensus::Engine& engine() const { return *engine_; }

 private:
  BlockChain(db::KeyValueStore& db, std::shared_ptr<consensus::Engine> engine, params::ChainConfig config, Block genesis,
             BlockChainOptions opts);
  Result<void> loadHead();
  // The future-block task: retries the queue when its earliest block is due, at least every kFutureRetry.
  void futureLoop(std::stop_token st);
  void tellFutureRefused(const Hash& hash, const Error& err);
  class WithQueued;
  // Records a block found invalid, unless the error is no verdict on it (its time, a missing parent, this
  // machine's failure, a stop).
  void recordBad(const Hash& hash, const Error& err);
  void log(std::string_view level, std::string_view msg, std::vector<std::pair<std::string, std::string>> fields = {}) const;
  // The insertion lock for an import: after the writers of sealed blocks that wait for it.
  std::unique_lock<std::mutex> lockForImport();
  // insertMu_ held. Checks a block with all that needs no state: true when it is to be executed, false when
  // there is nothing more to do (known, or queued for its time or behind its queued parent).
  Result<bool> checkBlock(const Block& block);
  // insertMu_ held: executes a block checkBlock passed and writes it; senders: recovered beforehand, or null.
  Result<void> executeBlock(const Block& block, const std::vector<std::optional<Address>>* senders);
  // insertMu_ held: checkBlock, then executeBlock for what it passed.
  Result<void> insertOne(const Block& block, const std::vector<std::optional<Address>>* senders = nullptr);
  Result<WriteStatus> writeLocked(const Block& block, const std::vector<Receipt>& receipts,
                                  const std::vector<Log>& logs, state::StateDB& st, bool emitHeadEvent);
  Result<void> reorg(const Block& oldHead, const Block& newHead, db::Batch& batch, std::vector<Log>& removed,
                     std::vector<Log>& reborn, std::vector<Block>& dropped);
  std::vector<Log> collectLogs(const Block& block, bool removed) const;
  void setHead(const Block& b);
  // The canonical hash at number, when number is at or below the head (read under the head lock).
  std::optional<Hash> canonicalHash(uint64_t number) const;

  db::KeyValueStore& db_;
  mutable StagingStore stateStore_;
  std::shared_ptr<consensus::Engine> engine_;
  params::ChainConfig config_;
  Block genesis_;
  BlockChainOptions opts_;

  // How many blocks of a batch beyond the one that passed its checks may have their senders recovered ahead.
  static constexpr size_t kRecoverAhead = 3;
  std::mutex insertMu_;
  std::atomic<int> writersWaiting_{0};  // writers of sealed blocks waiting for insertMu_
  // The state written by the last inserted block (insertMu_ held): the next block on top of it starts from
  // the trie nodes already in memory instead of reading them from the store. It is dropped after
  // kMaxStateReuse blocks in a row so that the nodes it has gathered do not grow without bound.
  static constexpr int kMaxStateReuse = 128;
  struct LastState {
    Hash root;
    state::StateDB state;
    int uses = 0;
  };
  std::optional<LastState> lastState_;
  mutable std::shared_mutex headMu_;
  std::shared_ptr<const Block> head_;
  std::atomic<bool> stopped_{false};
  std::stop_source stopping_;  // raised by stop(): the import under way ends

  static constexpr std::chrono::seconds kFutureRetry{5};
  FutureQueue future_;
  std::mutex refusedMu_;  // held while a refusal is told: a hook that goes waits for it
  std::unordered_map<uint64_t, FutureRefusedFn> refusedFns_;  // guarded by refusedMu_
  uint64_t refusedIds_ = 0;                                   // guarded by refusedMu_
  std::jthread futureTask_;

  mutable SenderCache senders_;

  mutable std::mutex badMu_;
  std::unordered_map<Hash, Error> bad_;  // guarded by badMu_
  std::deque<Hash> badOrder_;            // guarded by badMu_: oldest first

  event::Feed<ChainEvent> chainFeed_;
  event::Feed<ChainSideEvent> sideFeed_;
  event::Feed<ChainHeadEvent> headFeed_;
  event::Feed<NewLogsEvent> logsFeed_;
  event::Feed<RemovedLogsEvent> rmLogsFeed_;
};

// Keeps a callback of onFutureRefused; when it goes, the callback is not called again (a call under way ends
// first).
class BlockChain::FutureRefusedHook {
 public:
  FutureRefusedHook(BlockChain& chain, uint64_t id) : chain_(chain), id_(id) {}
  ~FutureRefusedHook();
  FutureRefusedHook(const FutureRefusedHook&) = delete;
  FutureRefusedHook& operator=(const FutureRefusedHook&) = delete;

 private:
  BlockChain& chain_;
  uint64_t id_;
};

}  // namespace eth::core
