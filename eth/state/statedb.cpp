/*
 * Keeps accounts in memory over a secure trie and journals how to undo a change before making it.
 * Reads go through getObject, which loads an account from the trie and caches it, absent ones
 * included; a failed load is kept in error_ and reads as absent or zero. Storage writes move from
 * dirty to pending in finalise(), and from pending into the storage trie in intermediateRoot(),
 * which then rewrites the changed accounts. commit() runs both steps before it writes to the
 * store. Snapshots hold only until the next finalise(), which empties the journal.
 */
#include "eth/state/statedb.hpp"

#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::state {

const Hash kEmptyCodeHash = keccak256(std::string_view(""));

// The field order is part of what the state root hashes, and decodeAccount reads the fields back
// in the same order.
Bytes encodeAccount(const Account& a) {
  rlp::Encoder e(80);
  size_t m = e.beginList();
  e.uint(a.nonce).uint(a.balance).hash(a.root).hash(a.codeHash);
  e.endList(m);
  return e.take();
}

// The account is filled only after finish() succeeds, so a malformed encoding gives an error and
// not a half-filled account.
Result<Account> decodeAccount(BytesView in) {
  auto lr = rlp::ListReader::open(in);
  if (!lr) return std::unexpected(lr.error());
  Account a;
  auto n = lr->uint64();
  if (!n) return std::unexpected(n.error());
  auto b = lr->uint256v();
  if (!b) return std::unexpected(b.error());
  auto r = lr->hash();
  if (!r) return std::unexpected(r.error());
  auto c = lr->hash();
  if (!c) return std::unexpected(c.error());
  if (auto f = lr->finish(); !f) return std::unexpected(f.error());
  a.nonce = *n;
  a.balance = *b;
  a.root = *r;
  a.codeHash = *c;
  return a;
}

// The prefix makes a 33-byte key, which cannot collide with the bare 32-byte hashes under which
// the trie stores its nodes.
Bytes codeKey(const Hash& codeHash) {
  Bytes k{'c'};
  k.insert(k.end(), codeHash.begin(), codeHash.end());
  return k;
}

// An account held in memory. A slot's current value is the first hit in dirty, pending, origin and
// then the trie, so a newer write hides an older one. In objects_ a null pointer stands for an
// account known to be absent, while deleted marks one that finalise() removed but the trie may
// still hold.
struct StateDB::Object {
  Address address;
  Account data;
  std::shared_ptr<const Bytes> code;  // null until loaded
  bool dirtyCode = false;
  std::optional<trie::SecureTrie> storage;  // opened on first use
  std::unordered_map<uint256, uint256> origin;   // committed values read from the trie
  std::unordered_map<uint256, uint256> pending;  // written by earlier transactions, not yet in the trie
  std::unordered_map<uint256, uint256> dirty;    // written by the current transaction
  bool suicided = false;
  bool deleted = false;

  bool empty() const { return data.nonce == 0 && data.balance.isZero() && data.codeHash == kEmptyCodeHash; }
};

StateDB::StateDB(db::KeyValueStore* store, trie::SecureTrie trie) : store_(store), trie_(std::move(trie)) {}
// Defined here and not in the header because destroying a unique_ptr<Object> needs the complete
// type.
StateDB::StateDB(StateDB&&) noexcept = default;
StateDB& StateDB::operator=(StateDB&&) noexcept = default;
StateDB::~StateDB() = default;

Result<StateDB> StateDB::open(db::KeyValueStore* store, const Hash& root) {
  auto t = trie::SecureTrie::open(store, root);
  if (!t) return std::unexpected(t.error());
  return StateDB(store, std::move(*t));
}

// Each cached account is duplicated, so a write in one state does not show in the other. Both go
// on using the same store.
StateDB StateDB::copy() const {
  StateDB c(store_, trie_);
  for (const auto& [a, o] : objects_) {
    if (!o) {
      c.objects_.emplace(a, nullptr);
      continue;
    }
    c.objects_.emplace(a, std::make_unique<Object>(*o));
  }
  c.pending_ = pending_;
  c.dirties_ = dirties_;
  c.logs_ = logs_;
  c.refund_ = refund_;
  c.error_ = error_;
  // The journal is not copied: the copy starts a fresh history (its snapshots begin at zero). Accounts with
  // journal records are kept dirty so finalise() still sees them.
  return c;
}

// Only the first error is kept. Callers get a plain zero or null from a failed load, so error() is
// the way to tell it from a real one.
void StateDB::noteError(const Error& e) {
  if (!error_) error_ = e;
}

// Copying the error may throw when memory is short; the fallback still leaves error_ set, which is
// what makes commit() refuse.
void StateDB::markLost(const Error& e) noexcept {
  try {
    noteError(e);
  } catch (...) {
    error_.emplace();  // without its text: there is no memory for it
  }
}

// Returns null when the account is absent, deleted or could not be loaded. A failure is not
// cached, so the next call tries the trie again.
StateDB::Object* StateDB::getObject(const Address& a) {
  auto it = objects_.find(a);
  if (it != objects_.end()) {
    // A deleted object has to answer here: until intermediateRoot() runs, the trie still has the
    // old account and would bring it back.
    if (!it->second || it->second->deleted) return nullptr;
    return it->second.get();
  }
  auto enc = trie_.get(a.view());
  if (!enc) {
    noteError(enc.error());
    return nullptr;
  }
  if (!enc->has_value()) {
    objects_.emplace(a, nullptr);  // remembered as absent
    return nullptr;
  }
  auto acc = decodeAccount(**enc);
  if (!acc) {
    noteError(acc.error());
    return nullptr;
  }
  auto o = std::make_unique<Object>();
  o->address = a;
  o->data = *acc;
  Object* p = o.get();
  objects_[a] = std::move(o);
  return p;
}

// Puts an empty object at a. An object it replaces moves into the journal, so an undo brings it
// back with its code and storage maps.
StateDB::Object* StateDB::createObject(const Address& a) {
  Object* prev = getObject(a);
  auto o = std::make_unique<Object>();
  o->address = a;
  Object* p = o.get();
  auto it = objects_.find(a);
  if (prev) {
    // This record marks no address dirty; createAccount, which can meet an existing account, adds
    // a JBalance record that does.
    append(JReset{std::move(it->second)}, std::nullopt);
    it->second = std::move(o);
  } else {
    // If a deleted object sits at a, this record is turned into a JReset below, because an undo
    // that merely erased the entry would let getObject read the old account from the trie.
    append(JCreate{a}, a);
    if (it != objects_.end() && it->second) {
      // A deleted object is replaced; keep it for the undo.
      journal_.back().e = JReset{std::move(it->second)};
      journal_.back().dirty = a;
    }
    objects_[a] = std::move(o);
  }
  return p;
}

StateDB::Object* StateDB::getOrNewObject(const Address& a) {
  Object* o = getObject(a);
  return o ? o : createObject(a);
}

// dirties_ counts the journal records per address, so a revert can tell when the last one is gone:
// two setBalance calls on a loaded account give 2, undoing one leaves 1, and undoing the other
// drops the address.
void StateDB::append(Entry e, std::optional<Address> dirty) {
  if (dirty) ++dirties_[*dirty];
  journal_.push_back(Record{std::move(e), dirty});
}

// Records must be undone newest first, since each holds the value from just before its own change.
// A balance of 100 set to 150 and then to 0 saves 100 and 150; undoing the older record first
// would end at 150.
void StateDB::undo(Record& r) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, JCreate>) {
          objects_.erase(e.a);
        } else if constexpr (std::is_same_v<T, JReset>) {
          Address a = e.prev->address;
          objects_[a] = std::move(e.prev);
        } else if constexpr (std::is_same_v<T, JSuicide>) {
          if (Object* o = getObject(e.a)) {
            o->suicided = e.prev;
            o->data.balance = e.prevBalance;
          }
        } else if constexpr (std::is_same_v<T, JBalance>) {
          if (Object* o = getObject(e.a)) o->data.balance = e.prev;
        } else if constexpr (std::is_same_v<T, JNonce>) {
          if (Object* o = getObject(e.a)) o->data.nonce = e.prev;
        } else if constexpr (std::is_same_v<T, JStorage>) {
          // The old value is written into dirty and the slot stays listed there; it reads the same
          // as before the change.
          if (Object* o = getObject(e.a)) o->dirty[e.key] = e.prev;
        } else if constexpr (std::is_same_v<T, JCode>) {
          if (Object* o = getObject(e.a)) {
            o->code = e.prevCode;
            o->data.codeHash = e.prevHash;
          }
        } else if constexpr (std::is_same_v<T, JRefund>) {
          refund_ = e.prev;
        } else if constexpr (std::is_same_v<T, JLog>) {
          logs_.pop_back();
        } else if constexpr (std::is_same_v<T, JTouch>) {
        }
      },
      r.e);
}

// An id is a journal length, so reverting to 3 with 7 records undoes the last four. An id at or
// above the current length does nothing.
void StateDB::revertToSnapshot(int id) {
  static const Address kRipemd = [] {
    Address a;
    a[19] = 3;
    return a;
  }();
  while (int(journal_.size()) > id) {
    Record& r = journal_.back();
    undo(r);
    if (r.dirty) {
      // The touch of precompile 3 survives a revert: the empty-account rules delete it all the same, as the
      // chain's history (and every client) has it.
      bool keep = std::holds_alternative<JTouch>(r.e) && *r.dirty == kRipemd;
      if (!keep) {
        auto it = dirties_.find(*r.dirty);
        if (it != dirties_.end() && --it->second == 0) dirties_.erase(it);
      }
    }
    journal_.pop_back();
  }
}

bool StateDB::exist(const Address& a) { return getObject(a) != nullptr; }

bool StateDB::empty(const Address& a) {
  Object* o = getObject(a);
  return !o || o->empty();
}

uint256 StateDB::getBalance(const Address& a) {
  Object* o = getObject(a);
  return o ? o->data.balance : uint256();
}

uint64_t StateDB::getNonce(const Address& a) {
  Object* o = getObject(a);
  return o ? o->data.nonce : 0;
}

// Loads the code on first use and shares the buffer. A later setCode installs a new buffer, so one
// already handed out does not change. Code missing for a non-empty hash is noted as an error and
// read as empty, without being cached.
std::shared_ptr<const Bytes> StateDB::getCodeShared(const Address& a) {
  static const auto kNone = std::make_shared<const Bytes>();
  Object* o = getObject(a);
  if (!o) return kNone;
  if (!o->code) {
    if (o->data.codeHash == kEmptyCodeHash) {
      o->code = kNone;
    } else {
      auto c = store_ ? store_->get(codeKey(o->data.codeHash)) : Result<std::optional<Bytes>>(std::nullopt);
      if (!c || !c->has_value()) {
        noteError(c ? Error("missing code " + o->data.codeHash.hex()) : c.error());
        return kNone;
      }
      o->code = std::make_shared<const Bytes>(std::move(**c));
    }
  }
  return o->code;
}

Bytes StateDB::getCode(const Address& a) { return *getCodeShared(a); }
size_t StateDB::getCodeSize(const Address& a) { return getCodeShared(a)->size(); }

Hash StateDB::getCodeHash(const Address& a) {
  Object* o = getObject(a);
  return o ? o->data.codeHash : Hash();
}

Hash StateDB::getStorageRoot(const Address& a) {
  Object* o = getObject(a);
  return o ? o->data.root : trie::kEmptyRoot;
}

// Gives the slot's value at the start of the current transaction: pending has what earlier
// transactions wrote, origin what the trie holds. It does not look in dirty, which getState checks
// first.
uint256 StateDB::loadStorage(Object& o, const uint256& key) {
  if (auto it = o.pending.find(key); it != o.pending.end()) return it->second;
  if (auto it = o.origin.find(key); it != o.origin.end()) return it->second;
  uint256 v;
  if (o.data.root != trie::kEmptyRoot) {
    if (!o.storage) {
      auto t = trie::SecureTrie::open(store_, o.data.root);
      if (!t) {
        noteError(t.error());
        return v;
      }
      o.storage = std::move(*t);
    }
    auto k = key.toBytes32();
    auto enc = o.storage->get(BytesView(k.data(), 32));
    if (!enc) {
      noteError(enc.error());
      return v;
    }
    if (enc->has_value()) {
      auto item = rlp::decode(**enc);
      if (item && !item->isList()) v = uint256::fromBigEndian(item->payload);
    }
  }
  // Zero is cached too, so an unset slot is not looked up again. A failed open or get returns
  // before this line and is tried anew next time.
  o.origin.emplace(key, v);
  return v;
}

uint256 StateDB::getState(const Address& a, const uint256& key) {
  Object* o = getObject(a);
  if (!o) return {};
  if (auto it = o->dirty.find(key); it != o->dirty.end()) return it->second;
  return loadStorage(*o, key);
}

uint256 StateDB::getCommittedState(const Address& a, const uint256& key) {
  Object* o = getObject(a);
  return o ? loadStorage(*o, key) : uint256();
}

bool StateDB::hasSuicided(const Address& a) {
  Object* o = getObject(a);
  return o && o->suicided;
}

void StateDB::addBalance(const Address& a, const uint256& v) {
  // Runs before the zero test, so adding zero to an absent account creates it, and finalise(true)
  // removes it again if it is still empty.
  Object* o = getOrNewObject(a);
  if (v.isZero()) {
    // A zero transfer still touches the account, which matters when it is empty.
    if (o->empty()) append(JTouch{a}, a);
    return;
  }
  append(JBalance{a, o->data.balance}, a);
  o->data.balance = o->data.balance + v;
}

void StateDB::subBalance(const Address& a, const uint256& v) {
  // Unlike in addBalance, a zero amount neither creates nor touches the account.
  if (v.isZero()) return;
  Object* o = getOrNewObject(a);
  append(JBalance{a, o->data.balance}, a);
  o->data.balance = o->data.balance - v;
}

void StateDB::setBalance(const Address& a, const uint256& v) {
  Object* o = getOrNewObject(a);
  append(JBalance{a, o->data.balance}, a);
  o->data.balance = v;
}

void StateDB::setNonce(const Address& a, uint64_t n) {
  Object* o = getOrNewObject(a);
  append(JNonce{a, o->data.nonce}, a);
  o->data.nonce = n;
}

void StateDB::setCode(const Address& a, Bytes code) {
  Object* o = getOrNewObject(a);
  // The old code is loaded first so that the journal record can restore it together with its hash.
  auto prev = getCodeShared(a);
  append(JCode{a, prev, o->data.codeHash}, a);
  o->data.codeHash = code.empty() ? kEmptyCodeHash : Hash(keccak256(code));
  o->code = std::make_shared<const Bytes>(std::move(code));
  o->dirtyCode = true;
}

void StateDB::setState(const Address& a, const uint256& key, const uint256& value) {
  // The object is made before the comparison, so even writing zero to a slot of an absent account
  // creates that account.
  Object* o = getOrNewObject(a);
  uint256 prev = getState(a, key);
  if (prev == value) return;
  append(JStorage{a, key, prev}, a);
  o->dirty[key] = value;
}

void StateDB::createAccount(const Address& a) {
  Object* prev = getObject(a);
  uint256 balance = prev ? prev->data.balance : uint256();
  Object* o = createObject(a);
  if (prev) {
    // The new object starts at zero. This record restores that on undo and also marks a dirty,
    // which the JReset record before it does not.
    append(JBalance{a, uint256()}, a);
    o->data.balance = balance;
  }
}

// The account stays visible with its code and storage until finalise(); only the balance goes at
// once.
bool StateDB::suicide(const Address& a) {
  Object* o = getObject(a);
  if (!o) return false;
  append(JSuicide{a, o->suicided, o->data.balance}, a);
  o->suicided = true;
  o->data.balance = uint256();
  return true;
}

void StateDB::addRefund(uint64_t v) {
  append(JRefund{refund_}, std::nullopt);
  refund_ += v;
}

void StateDB::subRefund(uint64_t v) {
  append(JRefund{refund_}, std::nullopt);
  refund_ = v > refund_ ? 0 : refund_ - v;
}

void StateDB::addLog(LogEntry log) {
  append(JLog{}, std::nullopt);
  logs_.push_back(std::move(log));
}

void StateDB::finalise(bool deleteEmptyObjects) {
  for (const auto& [a, count] : dirties_) {
    auto it = objects_.find(a);
    // An address can be dirty without an object (a touch that was reverted keeps precompile 3 dirty).
    if (it == objects_.end() || !it->second) continue;
    Object& o = *it->second;
    if (o.suicided || (deleteEmptyObjects && o.empty())) {
      // Only flagged here, because intermediateRoot() needs the entry to remove the account from
      // the trie.
      o.deleted = true;
    } else {
      for (auto& [k, v] : o.dirty) o.pending[k] = v;
      o.dirty.clear();
    }
    pending_.insert(a);
  }
  // With the journal empty, snapshot ids taken before this call no longer mean anything. logs_ is
  // left alone until clearLogs().
  dirties_.clear();
  journal_.clear();
  refund_ = 0;
}

Hash StateDB::intermediateRoot(bool deleteEmptyObjects) {
  finalise(deleteEmptyObjects);
  for (const Address& a : pending_) {
    auto it = objects_.find(a);
    if (it == objects_.end() || !it->second) continue;
    Object& o = *it->second;
    if (o.deleted) {
      if (auto r = trie_.remove(a.view()); !r) noteError(r.error());
      continue;
    }
    // Storage comes before the account, whose encoding contains the storage root set here.
    if (!o.pending.empty()) {
      if (!o.storage) {
        auto t = trie::SecureTrie::open(store_, o.data.root);
        if (!t) {
          noteError(t.error());
          continue;
        }
        o.storage = std::move(*t);
      }
      for (auto& [k, v] : o.pending) {
        auto kb = k.toBytes32();
        // A zero slot reads like an unset one, so it is removed and not stored; otherwise states
        // with equal contents could have different roots.
        Result<void> r = v.isZero() ? o.storage->remove(BytesView(kb.data(), 32))
                                    : o.storage->update(BytesView(kb.data(), 32), rlp::encodeBytes(v.toMinimalBytes()));
        if (!r) noteError(r.error());
        // origin has to follow the trie, or reads would return the old value once pending is
        // cleared.
        o.origin[k] = v;
      }
      o.pending.clear();
      o.data.root = o.storage->hash();
    }
    if (auto r = trie_.update(a.view(), encodeAccount(o.data)); !r) noteError(r.error());
  }
  pending_.clear();
  // Deleted objects are dropped now that the trie no longer has them.
  std::erase_if(objects_, [](const auto& kv) { return kv.second && kv.second->deleted; });
  return trie_.hash();
}

Result<Hash> StateDB::commit(bool deleteEmptyObjects) {
  intermediateRoot(deleteEmptyObjects);
  // Checked after hashing, since that step opens and changes tries and can note errors of its own.
  if (error_) return std::unexpected(*error_);
  db::Batch batch;
  for (auto& [a, o] : objects_) {
    if (!o) continue;
    if (o->dirtyCode && o->code) {
      batch.put(codeKey(o->data.codeHash), *o->code);
      o->dirtyCode = false;
    }
    if (o->storage) o->storage->commit(batch);
  }
  Hash root = trie_.commit(batch);
  // With a null store_ the root is still returned and nothing is written.
  if (store_) {
    if (auto r = store_->write(batch); !r) return std::unexpected(r.error());
  }
  return root;
}

}  // namespace eth::state
