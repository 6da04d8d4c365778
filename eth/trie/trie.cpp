/*
 * Implements a Merkle Patricia trie over a key-value store, a variant that hashes its keys, and
 * the root of an indexed list. An update or removal builds new nodes along the key's path and
 * shares the rest, so copies of a trie stay independent. Subtrees not yet loaded appear as hash
 * references and are fetched when a path reaches them. hash() works out node references from the
 * bottom up and caches them, and commit() puts the nodes not yet stored into a batch that the
 * caller has to write.
 */
#include "eth/trie/trie.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::trie {

// 0x80 is the RLP of an empty string, which is how an empty trie is encoded.
const Hash kEmptyRoot = keccak256(BytesView(std::array<uint8_t, 1>{0x80}));

enum class Kind : uint8_t { Short, Full, HashRef, Value };

// Nodes are shared between tries, so key, child, children and data must not change once a node is
// part of one; the mutable members are caches beside that content. A leaf is a Short over a Value,
// an extension a Short over another node.
struct Node {
  Kind kind;
  Bytes key;                         // Short: nibbles; a leaf's key ends with the terminator 16
  NodePtr child;                     // Short
  std::array<NodePtr, 17> children;  // Full: 16 branches and the value at 16
  Bytes data;                        // Value: the value; HashRef: the 32-byte hash

  // Cached reference of the node in its parent (raw RLP below 32 bytes, else the RLP of its hash).
  mutable std::atomic<bool> refReady{false};  // ref and hash are set (published under refMu)
  mutable Bytes ref;
  mutable Hash hash;             // Keccak of the encoding, valid when the encoding is 32 bytes or more
  // commitNode stops at a node with this flag, so it also speaks for everything below the node.
  mutable std::atomic<bool> stored{false};  // known to be in the store

  explicit Node(Kind k) : kind(k) {}
};

namespace {

using Nibbles = Bytes;
constexpr uint8_t kTerm = 16;

NodePtr makeValue(BytesView v) {
  auto n = std::make_shared<Node>(Kind::Value);
  n->data.assign(v.begin(), v.end());
  return n;
}
NodePtr makeShort(Nibbles key, NodePtr child) {
  auto n = std::make_shared<Node>(Kind::Short);
  n->key = std::move(key);
  n->child = std::move(child);
  return n;
}
NodePtr makeHashRef(BytesView h) {
  auto n = std::make_shared<Node>(Kind::HashRef);
  n->data.assign(h.begin(), h.end());
  n->stored = true;
  return n;
}

// Splits each byte into two nibbles, high one first, and adds the terminator: 0xab becomes {10,
// 11, 16}. The terminator keeps a key from being a prefix of a different one, so insertAt can
// count on a position where the two part.
Nibbles keyToNibbles(BytesView key) {
  Nibbles n(key.size() * 2 + 1);
  for (size_t i = 0; i < key.size(); ++i) {
    n[2 * i] = key[i] >> 4;
    n[2 * i + 1] = key[i] & 15;
  }
  n.back() = kTerm;
  return n;
}

// Hex-prefix (compact) encoding of a nibble key.
Bytes compactKey(const Nibbles& k) {
  // The high nibble of the first byte holds two flags, 2 for a leaf and 1 for an odd length. The
  // leaf key {1, 2, 3, 16} gives 0x31 0x23, and the extension key {1, 2} gives 0x00 0x12.
  bool leaf = !k.empty() && k.back() == kTerm;
  size_t len = k.size() - (leaf ? 1 : 0);
  Bytes out(len / 2 + 1);
  out[0] = uint8_t((leaf ? 2 : 0) << 4);
  size_t i = 0;
  if (len % 2 == 1) {
    out[0] |= uint8_t((1 << 4) | k[0]);
    i = 1;
  }
  for (size_t o = 1; i < len; i += 2, ++o) out[o] = uint8_t((k[i] << 4) | k[i + 1]);
  return out;
}
// Reverses compactKey: 0x31 0x23 has flag 3, so the low nibble 1 is kept and the terminator added,
// giving {1, 2, 3, 16}.
Result<Nibbles> compactToNibbles(BytesView c) {
  if (c.empty()) return fail("invalid compact key");
  uint8_t flag = c[0] >> 4;
  if (flag > 3) return fail("invalid compact key");
  Nibbles n;
  if (flag & 1) n.push_back(c[0] & 15);
  for (size_t i = 1; i < c.size(); ++i) {
    n.push_back(c[i] >> 4);
    n.push_back(c[i] & 15);
  }
  if (flag & 2) n.push_back(kTerm);
  return n;
}

size_t prefixLen(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  size_t i = 0;
  while (i < na && i < nb && a[i] == b[i]) ++i;
  return i;
}

void appendRef(rlp::Encoder& e, const NodePtr& n);

// Takes only Short and Full nodes, as whatever is not Short is written as a branch. Values are
// written in place and child nodes by reference, so encoding a node first works out the references
// below it.
Bytes encodeNode(const Node& n) {
  rlp::Encoder e;
  size_t m = e.beginList();
  if (n.kind == Kind::Short) {
    e.bytes(compactKey(n.key));
    if (n.child->kind == Kind::Value)
      e.bytes(n.child->data);
    else
      appendRef(e, n.child);
  } else {
    for (int i = 0; i < 16; ++i) {
      if (n.children[size_t(i)])
        appendRef(e, n.children[size_t(i)]);
      else
        e.bytes({});
    }
    e.bytes(n.children[16] ? BytesView(n.children[16]->data) : BytesView());
  }
  e.endList(m);
  return e.take();
}

// Guards the first publication of a node's cached reference; nodes may be shared by tries on other threads.
std::mutex refMu;

// Gives what a parent holds for n: the encoding itself below 32 bytes, otherwise the 33-byte RLP
// of its hash. Once refReady is set, ref and hash do not change again, so the returned reference
// lasts as long as the node.
const Bytes& nodeRef(const Node& n) {
  if (n.refReady.load(std::memory_order_acquire)) return n.ref;
  // Computed outside the lock (encoding a node computes its children's references); a thread that loses
  // the race to publish simply drops its identical result.
  Bytes ref;
  Hash hash;
  if (n.kind == Kind::HashRef) {
    ref = rlp::encodeBytes(n.data);
    std::memcpy(hash.data(), n.data.data(), 32);
  } else {
    Bytes enc = encodeNode(n);
    if (enc.size() < 32) {
      ref = std::move(enc);
    } else {
      hash = keccak256(enc);
      ref = rlp::encodeBytes(hash.view());
    }
  }
  std::lock_guard l(refMu);
  // Relaxed is enough under the lock. The release store below pairs with the acquire load at the
  // top, so a thread that sees the flag also sees ref and hash.
  if (!n.refReady.load(std::memory_order_relaxed)) {
    n.ref = std::move(ref);
    n.hash = hash;
    n.refReady.store(true, std::memory_order_release);
  }
  return n.ref;
}

void appendRef(rlp::Encoder& e, const NodePtr& n) { e.raw(nodeRef(*n)); }

Result<NodePtr> decodeNode(BytesView enc, bool fromStore);

// A child slot holds a small node embedded as a list, an empty string for no child, or a 32-byte
// hash, which stays unresolved until a path needs it.
Result<NodePtr> decodeRef(const rlp::Item& it) {
  if (it.isList()) return decodeNode(it.raw, false);
  if (it.payload.empty()) return NodePtr();
  if (it.payload.size() == 32) return makeHashRef(it.payload);
  return fail("invalid trie node reference");
}

// The item count tells the kinds apart: 2 for a leaf or extension, which the terminator then
// separates, and 17 for a branch.
Result<NodePtr> decodeNode(BytesView enc, bool fromStore) {
  auto lr = rlp::ListReader::open(enc);
  if (!lr) return std::unexpected(lr.error());
  auto count = rlp::countItems(rlp::decode(enc)->payload);
  if (!count) return std::unexpected(count.error());
  std::shared_ptr<Node> n;
  if (*count == 2) {
    auto k = lr->bytes();
    if (!k) return std::unexpected(k.error());
    auto nib = compactToNibbles(*k);
    if (!nib) return std::unexpected(nib.error());
    auto v = lr->next();
    if (!v) return std::unexpected(v.error());
    NodePtr child;
    if (!nib->empty() && nib->back() == kTerm) {
      if (v->isList()) return fail("invalid leaf value");
      child = makeValue(v->payload);
    } else {
      auto c = decodeRef(*v);
      if (!c) return std::unexpected(c.error());
      if (!*c) return fail("invalid extension node");
      child = *c;
    }
    auto s = std::make_shared<Node>(Kind::Short);
    s->key = std::move(*nib);
    s->child = std::move(child);
    n = s;
  } else if (*count == 17) {
    n = std::make_shared<Node>(Kind::Full);
    for (int i = 0; i < 16; ++i) {
      auto v = lr->next();
      auto c = decodeRef(*v);
      if (!c) return std::unexpected(c.error());
      n->children[size_t(i)] = *c;
    }
    auto v = lr->next();
    if (v->isList()) return fail("invalid branch value");
    if (!v->payload.empty()) n->children[16] = makeValue(v->payload);
  } else {
    return fail("invalid number of list elements in trie node");
  }
  // An embedded node has no store entry of its own, so only one read under its hash is marked.
  if (fromStore) n->stored = true;
  return NodePtr(n);
}

// Loads the target of a HashRef and returns other nodes, null included, as they are. The reference
// in the parent is not replaced, since the parent may be shared. With a null store each reference
// counts as missing.
Result<NodePtr> resolve(db::KeyValueStore* store, const NodePtr& n) {
  if (!n || n->kind != Kind::HashRef) return n;
  Result<std::optional<Bytes>> enc = store ? store->get(n->data) : Result<std::optional<Bytes>>(std::nullopt);
  if (!enc) return std::unexpected(enc.error());
  if (!enc->has_value()) return fail("missing trie node " + toHex0x(n->data));
  auto d = decodeNode(**enc, true);
  if (!d) return fail("missing trie node " + toHex0x(n->data) + ": " + d.error().message);
  return d;
}

// Follows the key downwards, with k and nk as the part not yet matched; at a branch the terminator
// 16 picks the value slot. An empty optional means the key is absent, an error that a node on the
// path could not be loaded.
Result<std::optional<Bytes>> getAt(db::KeyValueStore* store, NodePtr n, const uint8_t* k, size_t nk) {
  for (;;) {
    if (!n) return std::optional<Bytes>();
    switch (n->kind) {
      case Kind::Value:
        if (nk == 0) return std::optional<Bytes>(n->data);
        return std::optional<Bytes>();
      case Kind::Short: {
        if (nk < n->key.size() || std::memcmp(k, n->key.data(), n->key.size()) != 0) return std::optional<Bytes>();
        k += n->key.size();
        nk -= n->key.size();
        n = n->child;
        break;
      }
      case Kind::Full:
        if (nk == 0) return std::optional<Bytes>();
        n = n->children[k[0]];
        ++k;
        --nk;
        break;
      case Kind::HashRef: {
        auto r = resolve(store, n);
        if (!r) return std::unexpected(r.error());
        n = *r;
        break;
      }
    }
  }
}

// Returns a new subtree and leaves node as it was. Inserting {1, 2, 4, 16} into the leaf {1, 2, 3,
// 16} finds m = 2, makes a branch with the old leaf's rest at 3 and the new leaf at 4, and puts a
// short node {1, 2} above it.
Result<NodePtr> insertAt(db::KeyValueStore* store, const NodePtr& node, const uint8_t* k, size_t nk, NodePtr value) {
  if (nk == 0) return value;
  if (!node) return makeShort(Nibbles(k, k + nk), std::move(value));
  switch (node->kind) {
    case Kind::Short: {
      const Nibbles& nkey = node->key;
      size_t m = prefixLen(k, nk, nkey.data(), nkey.size());
      if (m == nkey.size()) {
        auto c = insertAt(store, node->child, k + m, nk - m, std::move(value));
        if (!c) return c;
        return makeShort(nkey, std::move(*c));
      }
      auto branch = std::make_shared<Node>(Kind::Full);
      // The old node's remainder after the diverging nibble.
      NodePtr oldRest = m + 1 == nkey.size() ? node->child : makeShort(Nibbles(nkey.begin() + ptrdiff_t(m) + 1, nkey.end()), node->child);
      // When the old key ends at the diverging nibble, its child hangs directly in the branch; if
      // that nibble is the terminator, this puts the old value at index 16.
      branch->children[nkey[m]] = std::move(oldRest);
      auto c = insertAt(store, nullptr, k + m + 1, nk - m - 1, std::move(value));
      if (!c) return c;
      branch->children[k[m]] = std::move(*c);
      // Nothing is shared, so there is no prefix for a short node above the branch.
      if (m == 0) return NodePtr(branch);
      return makeShort(Nibbles(k, k + m), branch);
    }
    case Kind::Full: {
      auto c = insertAt(store, node->children[k[0]], k + 1, nk - 1, std::move(value));
      if (!c) return c;
      auto n = std::make_shared<Node>(Kind::Full);
      // Copies the pointers only, so the other subtrees stay shared with the old branch.
      n->children = node->children;
      n->children[k[0]] = std::move(*c);
      return NodePtr(n);
    }
    case Kind::Value:
      return fail("invalid trie: value node above a longer key");
    case Kind::HashRef: {
      auto r = resolve(store, node);
      if (!r) return r;
      return insertAt(store, *r, k, nk, std::move(value));
    }
  }
  return fail("unreachable");
}

// Result: the new node (null when the subtree became empty); `changed` false when the key was absent.
Result<NodePtr> deleteAt(db::KeyValueStore* store, const NodePtr& node, const uint8_t* k, size_t nk, bool& changed) {
  changed = false;
  if (!node) return node;
  switch (node->kind) {
    case Kind::Value:
      if (nk == 0) {
        changed = true;
        return NodePtr();
      }
      return node;
    case Kind::Short: {
      const Nibbles& nkey = node->key;
      if (nk < nkey.size() || std::memcmp(k, nkey.data(), nkey.size()) != 0) return node;
      auto c = deleteAt(store, node->child, k + nkey.size(), nk - nkey.size(), changed);
      // For an absent key the original node is returned, so nothing is rebuilt and its cached
      // reference stays in use.
      if (!c || !changed) return c ? Result<NodePtr>(node) : c;
      if (!*c) return NodePtr();
      // The same contents must give the same root whatever the order of edits, so no short node
      // may sit directly on another: {1, 2} over {3, 16} becomes {1, 2, 3, 16}.
      if ((*c)->kind == Kind::Short) {  // merge the two short nodes
        Nibbles merged = nkey;
        merged.insert(merged.end(), (*c)->key.begin(), (*c)->key.end());
        return makeShort(std::move(merged), (*c)->child);
      }
      return makeShort(nkey, std::move(*c));
    }
    case Kind::Full: {
      if (nk == 0) return node;
      auto c = deleteAt(store, node->children[k[0]], k + 1, nk - 1, changed);
      if (!c || !changed) return c ? Result<NodePtr>(node) : c;
      auto n = std::make_shared<Node>(Kind::Full);
      n->children = node->children;
      n->children[k[0]] = std::move(*c);
      int pos = -1, count = 0;
      for (int i = 0; i < 17; ++i)
        if (n->children[size_t(i)]) {
          ++count;
          pos = i;
        }
      if (count > 1) return NodePtr(n);
      if (count == 0) return NodePtr();
      // One child left: the branch collapses into a short node.
      if (pos == 16) return makeShort(Nibbles{kTerm}, n->children[16]);
      // The remaining child is loaded even though the key does not lead to it, because its kind
      // decides whether its nibbles join the new short node. A removal can therefore fail on a
      // missing node beside the key's own path.
      auto only = resolve(store, n->children[size_t(pos)]);
      if (!only) return only;
      if ((*only)->kind == Kind::Short) {
        Nibbles merged{uint8_t(pos)};
        merged.insert(merged.end(), (*only)->key.begin(), (*only)->key.end());
        return makeShort(std::move(merged), (*only)->child);
      }
      return makeShort(Nibbles{uint8_t(pos)}, *only);
    }
    case Kind::HashRef: {
      auto r = resolve(store, node);
      if (!r) return r;
      return deleteAt(store, *r, k, nk, changed);
    }
  }
  return fail("unreachable");
}

// Depth-first walk in key order; false from fn stops it (the function then returns false).
Result<bool> walk(db::KeyValueStore* store, const NodePtr& node, Nibbles& path,
                  const std::function<bool(BytesView, BytesView)>& fn) {
  if (!node) return true;
  switch (node->kind) {
    case Kind::Value: {
      // A value under a leaf leaves the terminator at the end of path, while one in a branch's
      // slot 16 does not, as the loop below pushes nothing for it.
      size_t n = path.size() - (!path.empty() && path.back() == kTerm ? 1 : 0);
      Bytes key(n / 2);
      for (size_t i = 0; i + 1 < n; i += 2) key[i / 2] = uint8_t((path[i] << 4) | path[i + 1]);
      return fn(key, node->data);
    }
    case Kind::Short: {
      size_t mark = path.size();
      path.insert(path.end(), node->key.begin(), node->key.end());
      auto r = walk(store, node->child, path, fn);
      // The whole walk shares one path buffer, so each level must put it back as it was.
      path.resize(mark);
      return r;
    }
    case Kind::Full: {
      // The value at the branch has the shortest key, so it comes first.
      for (int i : {16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
        if (!node->children[size_t(i)]) continue;
        if (i != 16) path.push_back(uint8_t(i));
        auto r = walk(store, node->children[size_t(i)], path, fn);
        if (i != 16) path.pop_back();
        if (!r || !*r) return r;
      }
      return true;
    }
    case Kind::HashRef: {
      auto r = resolve(store, node);
      if (!r) return std::unexpected(r.error());
      return walk(store, *r, path, fn);
    }
  }
  return true;
}

void commitNode(const NodePtr& n, db::Batch& batch, bool isRoot) {
  // A stored node is skipped with its whole subtree; this holds because children are handled
  // before their parent is marked.
  if (!n || n->kind == Kind::Value || n->kind == Kind::HashRef || n->stored.load()) return;
  if (n->kind == Kind::Short) {
    commitNode(n->child, batch, false);
  } else {
    for (int i = 0; i < 16; ++i) commitNode(n->children[size_t(i)], batch, false);
  }
  const Bytes& ref = nodeRef(*n);
  // Only a hashed node gets an entry of its own: 33 bytes starting with 0xa0 are the RLP of a
  // hash, while embedded encodings stay below 32 bytes.
  if (ref.size() == 33 && ref[0] == 0xa0) {
    batch.put(n->hash.view(), encodeNode(*n));
  } else if (isRoot) {
    // A small root has no parent to embed it, so it is stored under its hash, where open() looks
    // for it.
    Bytes enc = encodeNode(*n);
    batch.put(keccak256(enc), enc);
  }
  n->stored = true;
}

}  // namespace

Trie::Trie(db::KeyValueStore* store) : store_(store) {}

Result<Trie> Trie::open(db::KeyValueStore* store, const Hash& root) {
  Trie t(store);
  if (root == kEmptyRoot || root.isZero()) return t;
  // The root is loaded at once, so a missing one fails here; a node further down is found missing
  // only when a call reaches it.
  auto r = resolve(store, makeHashRef(root.view()));
  if (!r) return std::unexpected(r.error());
  t.root_ = *r;
  return t;
}

Result<std::optional<Bytes>> Trie::get(BytesView key) const {
  Nibbles k = keyToNibbles(key);
  return getAt(store_, root_, k.data(), k.size());
}

Result<void> Trie::update(BytesView key, BytesView value) {
  // An empty value would look the same as no value in an encoded branch, so it means removal.
  if (value.empty()) return remove(key);
  Nibbles k = keyToNibbles(key);
  auto r = insertAt(store_, root_, k.data(), k.size(), makeValue(value));
  // root_ is replaced only on success, so a failed update leaves the trie as it was.
  if (!r) return std::unexpected(r.error());
  root_ = std::move(*r);
  return {};
}

Result<void> Trie::remove(BytesView key) {
  Nibbles k = keyToNibbles(key);
  bool changed = false;
  auto r = deleteAt(store_, root_, k.data(), k.size(), changed);
  if (!r) return std::unexpected(r.error());
  root_ = std::move(*r);
  return {};
}

Result<void> Trie::forEach(const std::function<bool(BytesView key, BytesView value)>& fn) const {
  Nibbles path;
  auto r = walk(store_, root_, path, fn);
  // A stop asked for by fn counts as success; only a failed load is an error.
  if (!r) return std::unexpected(r.error());
  return {};
}

Hash Trie::hash() const {
  if (!root_) return kEmptyRoot;
  const Bytes& ref = nodeRef(*root_);
  if (ref.size() == 33 && ref[0] == 0xa0) return root_->hash;
  return keccak256(ref);  // a small root is hashed all the same
}

Hash Trie::commit(db::Batch& batch) {
  commitNode(root_, batch, true);
  return hash();
}

Result<SecureTrie> SecureTrie::open(db::KeyValueStore* store, const Hash& root) {
  auto t = Trie::open(store, root);
  if (!t) return std::unexpected(t.error());
  SecureTrie s;
  s.trie_ = std::move(*t);
  return s;
}
// The three calls hash the key in the same way, so a path is 64 nibbles long whatever the length
// of the caller's key.
Result<std::optional<Bytes>> SecureTrie::get(BytesView key) const { return trie_.get(keccak256(key)); }
Result<void> SecureTrie::update(BytesView key, BytesView value) { return trie_.update(keccak256(key), value); }
Result<void> SecureTrie::remove(BytesView key) { return trie_.remove(keccak256(key)); }

namespace {

// The nodes of a list's trie built from its keys in order, encoded as they are made: no node is kept, shared or
// looked up. keys holds the nibbles (with the terminator) of the entries, in ascending order.
class ListTrie {
 public:
  // Only references are kept, so both vectors must outlive this object; values[i] belongs to
  // keys[i].
  ListTrie(const std::vector<Nibbles>& keys, const std::vector<const Bytes*>& values) : keys_(keys), values_(values) {}

  // The node of the entries [lo, hi), which share their first depth nibbles.
  Bytes encode(size_t lo, size_t hi, size_t depth) const {
    // The keys are sorted, so whatever the first and last share is shared by those between, and
    // entries with the same next nibble lie side by side. One comparison therefore finds an
    // extension, and one pass over the range fills a branch.
    rlp::Encoder e;
    const size_t m = e.beginList();
    const Nibbles& first = keys_[lo];
    if (hi - lo == 1) {  // a leaf
      e.bytes(compactKey(Nibbles(first.begin() + long(depth), first.end())));
      e.bytes(*values_[lo]);
    } else if (const Nibbles& last = keys_[hi - 1];
               size_t common = prefixLen(first.data() + depth, first.size() - depth, last.data() + depth, last.size() - depth)) {
      // An extension over the nibbles they all share, to the branch where they part.
      e.bytes(compactKey(Nibbles(first.begin() + long(depth), first.begin() + long(depth + common))));
      // At the new depth the first and last keys differ at once, so this call produces a branch.
      appendRef(e, encode(lo, hi, depth + common));
    } else {
      const Bytes* value = nullptr;  // an entry whose key ends here
      for (uint8_t nibble = 0; nibble < 16; ++nibble) {
        size_t end = lo;
        while (end < hi && keys_[end][depth] == nibble) ++end;
        if (end == lo) {
          e.bytes({});
          continue;
        }
        appendRef(e, encode(lo, end, depth + 1));
        lo = end;
      }
      // The terminator 16 sorts after the nibbles 0 to 15, so an entry whose key ends here is the
      // one left over at the end of the range.
      if (lo < hi) value = values_[lo];
      e.bytes(value ? BytesView(*value) : BytesView());
    }
    e.endList(m);
    return e.take();
  }

  // A node in its parent: itself below 32 bytes, else its hash.
  static void appendRef(rlp::Encoder& e, const Bytes& node) {
    // A small node goes in as raw RLP and reads back as a nested list, while a hash goes in as a
    // 32-byte string; decodeRef tells them apart that way.
    if (node.size() < 32) {
      e.raw(node);
    } else {
      const Hash hash = keccak256(node);
      e.bytes(hash.view());
    }
  }

 private:
  const std::vector<Nibbles>& keys_;
  const std::vector<const Bytes*>& values_;
};

}  // namespace

Hash listRoot(const std::vector<Bytes>& encodedItems) {
  // Keyed by the RLP of each index; an empty item is no entry, as in a trie.
  std::vector<std::pair<Nibbles, const Bytes*>> entries;
  entries.reserve(encodedItems.size());
  for (size_t i = 0; i < encodedItems.size(); ++i)
    if (!encodedItems[i].empty()) entries.emplace_back(keyToNibbles(rlp::encodeUint(uint64_t(i))), &encodedItems[i]);
  if (entries.empty()) return kEmptyRoot;
  // RLP keys do not sort by index: 1 has the key 0x01 and 0 has the key 0x80, so the order is 1 to
  // 127, then 0, then 128 and up.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Nibbles> keys;
  std::vector<const Bytes*> values;
  keys.reserve(entries.size());
  values.reserve(entries.size());
  for (auto& [k, v] : entries) {
    keys.push_back(std::move(k));
    // These pointers refer to encodedItems, so the item bytes are not copied.
    values.push_back(v);
  }
  return Hash(keccak256(ListTrie(keys, values).encode(0, keys.size(), 0)));  // the root is hashed whatever its size
}

}  // namespace eth::trie
