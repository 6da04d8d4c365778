#pragma once
// The transaction pool: transactions waiting for a block, per account in two nonce-ordered lists. Pending
// transactions are executable now (their nonces follow the account's nonce without a gap); queued ones wait
// for a gap to close. A transaction with the nonce of one already held replaces it only when its gas price is
// higher by at least the price bump. Limits cap what one account and the whole pool hold. When the chain
// head moves, included transactions leave the pool, transactions of blocks that left the canonical chain
// come back, and what became executable is promoted.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "eth/core/blockchain.hpp"
#include "eth/core/events.hpp"
#include "eth/core/tx_journal.hpp"
#include "eth/event/feed.hpp"

namespace eth::core {

inline constexpr const char* kErrAlreadyKnown = "already known";
inline constexpr const char* kErrReplaceUnderpriced = "replacement transaction underpriced";
inline constexpr const char* kErrUnderpriced = "transaction underpriced";
inline constexpr const char* kErrTxGasLimit = "exceeds block gas limit";
inline constexpr const char* kErrOversizedData = "oversized data";
inline constexpr const char* kErrInvalidSender = "invalid sender";
inline constexpr const char* kErrTxPoolOverflow = "txpool is full";

inline constexpr size_t kTxMaxSize = 128 * 1024;
inline constexpr std::chrono::seconds kRefuseFor{3600};
inline constexpr size_t kMaxRefused = 4096;

// A transaction the pool holds, with the sender it recovered when it took the transaction in.
struct PooledTx {
  Transaction tx;
  Address from;
};

struct TxPoolConfig {
  uint256 priceLimit = 1;    // lowest gas price accepted (local transactions are exempt)
  uint64_t priceBump = 10;   // percent a replacement must add to the gas price
  size_t accountSlots = 16;  // pending transactions an account keeps when the pool is over globalSlots
  size_t globalSlots = 4096;
  size_t accountQueue = 64;  // queued transactions per account (those that cannot run yet: after a nonce gap)
  size_t globalQueue = 1024;
  size_t globalQueueBytes = 32 << 20;  // encoded bytes of all queued transactions
  bool followChain = true;   // a task resets the pool on every chain head event
  // Senders whose local transactions are exempt from the pending limits and from eviction (the node's own
  // keystore accounts). Every other transaction, local or not, is held to the limits; the queue limits hold
  // for all.
  std::function<bool(const Address&)> exempt;
  // Where local transactions (those of the node's own clients) are journaled, to be added again at start:
  // none is lost when the process dies. Empty: no journal.
  std::filesystem::path journal;
};

class TxPool {
 public:
  TxPool(TxPoolConfig config, BlockChain& chain);
  ~TxPool();
  TxPool(const TxPool&) = delete;
  TxPool& operator=(const TxPool&) = delete;
  void stop();

  // Adds one transaction. Local transactions (those of the node's own clients) skip the price floor; with a
  // journal they are in it when this returns. Those of exempt senders are also never evicted for others.
  Result<void> add(const Transaction& tx, bool local = false);
  std::vector<Result<void>> addRemotes(const std::vector<Transaction>& txs);

  // Executable transactions of each account, sorted by nonce.
  std::map<Address, std::vector<Transaction>> pending() const;
  std::map<Address, std::vector<Transaction>> queued() const;
  std::optional<PooledTx> find(const Hash& hash) const;
  std::optional<Transaction> get(const Hash& hash) const {
    auto p = find(hash);
    return p ? std::optional<Transaction>(std::move(p->tx)) : std::nullopt;
  }
  bool has(const Hash& hash) const { return find(hash).has_value(); }
  // The nonce the account's next transaction gets (after its pending ones).
  uint64_t nonce(const Address& a) const;
  std::pair<size_t, size_t> stats() const;  // pending, queued

  // A transaction that left the pool by drop().
  struct Removed {
    Hash hash;
    Address from;
    uint64_t nonce = 0;
  };
  // Removes a transaction, pending or queued, and rewrites the journal without it (outside the pool's lock);
  // the sender's later ones wait for the gap to close, or with withLater leave with it (they are not refused:
  // the sender may send them again). With a reason, the pool refuses the transaction with that error for
  // kRefuseFor after (the last kMaxRefused such). What left, the transaction first and then its sender's later
  // ones by nonce, so that the caller names each; empty when the pool does not hold it. The journal holds
  // exactly the local transactions the pool holds once it returns: a local transaction being added meanwhile
  // is journaled before the drop reads the pool, or after the rewrite only if the pool still holds it.
  std::vector<Removed> drop(const Hash& hash, std::string refuseReason = {}, bool withLater = false);

  // Moves the pool from the chain head oldHead to newHead (done by the follow task for every head event).
  void reset(const Header& oldHead, const Header& newHead);

  std::shared_ptr<event::Subscription> subscribeNewTxsEvent(std::shared_ptr<event::Chan<NewTxsEvent>> ch) {
    return txFeed_.subscribe(std::move(ch));
  }

 private:
  struct Entry {
    Transaction tx;
    Address from;
    Hash hash;
    bool local = false;
    bool exempt = false;
    size_t size = 0;  // encoded bytes
  };
  using List = std::map<uint64_t, Entry>;  // by nonce

  // A transaction's sender as recovered under the signing rule of a block (EIP-155 or not): each transaction's
  // signature is recovered once on its way into the pool.
  struct Sender {
    Result<Address> from;
    bool eip155 = false;
  };
  Sender recover(const Transaction& tx, uint64_t number) const;
  Result<Entry> validate(const Transaction& tx, bool local, const Sender* known);
  Result<void> addLocked(const Transaction& tx, bool local, std::vector<Transaction>& promoted, bool exempt = false,
                         const Sender* known = nullptr);
  // The sender of a local transaction when the pool has exempt senders (nullopt: no exemption to check).
  std::optional<Sender> exemptionSender(const Transaction& tx, bool local) const;
  bool isExempt(const std::optional<Sender>& s) const;
  void promoteLocked(const std::vector<Address>& accounts, std::vector<Transaction>& promoted);
  void demoteLocked();
  void enforceLimitsLocked();
  void removeLocked(List& list, List::iterator it);
  bool replaceOk(const Entry& old, const Transaction& tx) const;
  uint64_t stateNonce(const Address& a) const;
  std::vector<Transaction> reinjectable(const Header& oldHead, const Header& newHead) const;
  std::vector<Transaction> localsLocked() const;
  void loadJournal();
  void rotateJournal();
  void rotateJournalLocked();  // with journalMu_ held

  TxPoolConfig config_;
  BlockChain& chain_;
  mutable std::mutex mu_;
  mutable std::optional<state::StateDB> state_;
  Header head_;
  std::map<Address, List> pending_, queue_;
  std::unordered_map<Hash, Address> all_;
  std::set<Address> locals_;  // journaled
  std::set<Address> exempt_;
  const Hash* arriving_ = nullptr;  // guarded by mu_: the transaction being added (the first to go on a tie)
  // The journal has a lock of its own, so its file is written while the pool serves. Taken before mu_ where
  // both are held: a rotation reads what to write under mu_ while it holds journalMu_, so a transaction added
  // meanwhile is either in what it writes or appended after it.
  std::mutex journalMu_;
  std::optional<TxJournal> journal_;  // set once at construction
  struct Refused {
    std::string reason;
    std::chrono::steady_clock::time_point until;
  };
  std::unordered_map<Hash, Refused> refused_;  // guarded by mu_
  std::deque<Hash> refusedOrder_;              // guarded by mu_: oldest first
  event::Feed<NewTxsEvent> txFeed_;
  std::shared_ptr<event::Subscription> headSub_;
  std::jthread loop_;
};

}  // namespace eth::core
