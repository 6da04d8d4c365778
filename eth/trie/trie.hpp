#pragma once
// Merkle-Patricia trie: short (extension and leaf), full (branch) and hash (not yet loaded) nodes.
//
// Nodes are immutable and shared: an update builds new nodes along its path and leaves the rest shared, so
// copying a Trie is cheap and copies never affect one another. A trie opened at a root over a key-value
// store loads nodes from it as they are needed; commit writes the nodes that are not stored yet.
// A Trie object (and its copies) may be used from one thread at a time each.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/db/kv.hpp"

namespace eth::trie {

// Root of the empty trie: Keccak-256 of the RLP empty string.
extern const Hash kEmptyRoot;

struct Node;
using NodePtr = std::shared_ptr<const Node>;

class Trie {
 public:
  // An empty trie, optionally over a store (for commit).
  explicit Trie(db::KeyValueStore* store = nullptr);
  // The trie with the given root in store ("missing trie node <hash>" when the root is not there).
  static Result<Trie> open(db::KeyValueStore* store, const Hash& root);

  // Errors come only from loading nodes ("missing trie node ...").
  Result<std::optional<Bytes>> get(BytesView key) const;
  // An empty value deletes the key.
  Result<void> update(BytesView key, BytesView value);
  Result<void> remove(BytesView key);

  // Visits every entry in ascending key order until fn returns false.
  Result<void> forEach(const std::function<bool(BytesView key, BytesView value)>& fn) const;

  Hash hash() const;
  // Puts every node not yet in the store into batch and returns the root.
  Hash commit(db::Batch& batch);

  db::KeyValueStore* store() const { return store_; }

 private:
  db::KeyValueStore* store_ = nullptr;
  NodePtr root_;
};

// A trie whose keys are Keccak-256 of the given keys (state and storage tries).
class SecureTrie {
 public:
  explicit SecureTrie(db::KeyValueStore* store = nullptr) : trie_(store) {}
  static Result<SecureTrie> open(db::KeyValueStore* store, const Hash& root);
  Result<std::optional<Bytes>> get(BytesView key) const;
  Result<void> update(BytesView key, BytesView value);
  Result<void> remove(BytesView key);
  Hash hash() const { return trie_.hash(); }
  Hash commit(db::Batch& batch) { return trie_.commit(batch); }

 private:
  Trie trie_;
};

// Root of a list (transactions, receipts): the trie keyed by RLP of each item's index.
Hash listRoot(const std::vector<Bytes>& encodedItems);

}  // namespace eth::trie
