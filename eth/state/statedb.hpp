#pragma once
// The world state: accounts (nonce, balance, code, storage) kept in a secure trie over a key-value store,
// with a journal of every change so that a call's changes can be undone.
//
// A checkpoint is the journal's length (snapshot()); revertToSnapshot pops records back to it. finalise()
// ends a transaction: self-destructed accounts and, under the empty-account rules, touched empty accounts
// are removed, and storage written by the transaction becomes the "original" value for the next one.
// intermediateRoot() hashes the state; commit() also writes the changed nodes and code to the store.
// A StateDB is used by one thread at a time; copy() gives an independent state for another.
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/uint256.hpp"
#include "eth/db/kv.hpp"
#include "eth/trie/trie.hpp"

namespace eth::state {

// Keccak-256 of no bytes: the code hash of an account without code.
extern const Hash kEmptyCodeHash;

struct Account {
  uint64_t nonce = 0;
  uint256 balance;
  Hash root = trie::kEmptyRoot;
  Hash codeHash = kEmptyCodeHash;
};
Bytes encodeAccount(const Account& a);
Result<Account> decodeAccount(BytesView rlp);

struct LogEntry {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
  bool operator==(const LogEntry&) const = default;
};

// Store key of contract code: "c" followed by the code hash.
Bytes codeKey(const Hash& codeHash);

class StateDB {
 public:
  // The state with the given root in store (an error when the root is not there).
  static Result<StateDB> open(db::KeyValueStore* store, const Hash& root = trie::kEmptyRoot);

  StateDB(StateDB&&) noexcept;
  StateDB& operator=(StateDB&&) noexcept;
  ~StateDB();
  StateDB copy() const;
  // A new state at the root of the last commit() that shares the trie nodes this one has already loaded or
  // built, so the next block's state need not read them from the store again. It starts without cached
  // accounts or history. Only meaningful after a successful commit().
  StateDB reopen() const { return StateDB(store_, trie_); }

  // A load failure of the store (a missing node) is remembered: the first one is reported here, and the
  // state must not be committed after one.
  const std::optional<Error>& error() const { return error_; }
  // Marks the state as lost (a change was cut off midway and the journal cannot take it back): error() then
  // tells so, and the state must not be committed.
  void markLost(const Error& e) noexcept;

  bool exist(const Address& a);
  bool empty(const Address& a);  // absent, or zero nonce, zero balance and no code
  uint256 getBalance(const Address& a);
  uint64_t getNonce(const Address& a);
  Bytes getCode(const Address& a);
  std::shared_ptr<const Bytes> getCodeShared(const Address& a);
  size_t getCodeSize(const Address& a);
  Hash getCodeHash(const Address& a);  // zero for an absent account
  // Storage root as of the last intermediateRoot (the empty root for an absent account).
  Hash getStorageRoot(const Address& a);
  uint256 getState(const Address& a, const uint256& key);
  uint256 getCommittedState(const Address& a, const uint256& key);  // value at the start of the transaction
  bool hasSuicided(const Address& a);

  void addBalance(const Address& a, const uint256& v);
  void subBalance(const Address& a, const uint256& v);
  void setBalance(const Address& a, const uint256& v);
  void setNonce(const Address& a, uint64_t n);
  void setCode(const Address& a, Bytes code);
  void setState(const Address& a, const uint256& key, const uint256& value);
  // Creates a new account at a (keeping the balance an existing one had), as contract creation does.
  void createAccount(const Address& a);
  // Marks a as self-destructed and clears its balance; false when a does not exist.
  bool suicide(const Address& a);

  void addRefund(uint64_t v);
  void subRefund(uint64_t v);  // clamps at zero
  uint64_t getRefund() const { return refund_; }

  void addLog(LogEntry log);
  const std::vector<LogEntry>& logs() const { return logs_; }
  void clearLogs() { logs_.clear(); }

  int snapshot() const { return int(journal_.size()); }
  void revertToSnapshot(int id);

  void finalise(bool deleteEmptyObjects);
  Hash intermediateRoot(bool deleteEmptyObjects);
  // Writes the changed trie nodes and code into the store; fails on an earlier load failure.
  Result<Hash> commit(bool deleteEmptyObjects);

 private:
  struct Object;
  struct JCreate { Address a; };
  struct JReset { std::unique_ptr<Object> prev; };
  struct JSuicide { Address a; bool prev; uint256 prevBalance; };
  struct JBalance { Address a; uint256 prev; };
  struct JNonce { Address a; uint64_t prev; };
  struct JStorage { Address a; uint256 key; uint256 prev; };
  struct JCode { Address a; std::shared_ptr<const Bytes> prevCode; Hash prevHash; };
  struct JRefund { uint64_t prev; };
  struct JLog {};
  struct JTouch { Address a; };
  using Entry = std::variant<JCreate, JReset, JSuicide, JBalance, JNonce, JStorage, JCode, JRefund, JLog, JTouch>;
  struct Record {
    Entry e;
    std::optional<Address> dirty;  // the account the record made dirty
  };

  StateDB(db::KeyValueStore* store, trie::SecureTrie trie);
  Object* getObject(const Address& a);
  Object* getOrNewObject(const Address& a);
  Object* createObject(const Address& a);
  void append(Entry e, std::optional<Address> dirty);
  void undo(Record& r);
  uint256 loadStorage(Object& o, const uint256& key);
  void noteError(const Error& e);

  db::KeyValueStore* store_;
  trie::SecureTrie trie_;
  std::unordered_map<Address, std::unique_ptr<Object>> objects_;
  std::unordered_set<Address> pending_;  // changed since the last intermediateRoot
  std::unordered_map<Address, int> dirties_;
  std::vector<Record> journal_;
  std::vector<LogEntry> logs_;
  uint64_t refund_ = 0;
  std::optional<Error> error_;
};

}  // namespace eth::state
