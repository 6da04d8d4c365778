/*
 * Merges values into a tree at a path, deletes the node at a path, and copies trees. Merging and
 * deleting both resolve the path to a Slot first, then write through it and return the slot's
 * root. This works because maps and lists are held by shared references: a change in a container
 * deep in the tree is seen from the root. Whether the caller's own containers are changed depends
 * on the copying done along the path and in merge.
 */
#include "src/format/structured/merge.hpp"

#include <algorithm>
#include <memory>

#include "src/format/structured/resolve.hpp"
#include "src/format/structured/typed.hpp"
#include "src/util/sliceutil/sliceutil.hpp"

namespace vyn::format::structured {

namespace {

// A reference to the slot that holds the addressed node: the root itself, an entry of a map, or an element
// of a list (with the slot of that list in its own container, if any).
struct Slot {
  enum Where { Root, InMap, InList } where = Root;
  Tree root;
  MapRef map;
  std::string key;
  ListRef list;
  std::size_t idx = 0;
  std::shared_ptr<Slot> parent;

  // A missing map key reads as an absent node, the same as a key that holds one.
  Tree Get() const {
    switch (where) {
      case InMap: {
        auto it = map->find(key);
        return it == map->end() ? Tree() : it->second;
      }
      case InList:
        return (*list)[idx];
      default:
        return root;
    }
  }

  // Storing an absent value means removal unless evenIfNil is set: a map loses the key, and a list
  // loses the element so that later ones move down by one. The caller must not use an InList slot
  // again after a removal, since its index then names the next element or the end.
  void Set(Tree v, bool evenIfNil) {
    switch (where) {
      case Root:
        root = std::move(v);
        return;
      case InMap:
        if (v.isAbsent() && !evenIfNil) {
          map->erase(key);
        } else {
          (*map)[key] = std::move(v);
        }
        return;
      case InList:
        if (!v.isAbsent() || evenIfNil) {
          (*list)[idx] = std::move(v);
          return;
        }
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(idx));
        // Stores the shortened list back in its container. A list without a parent is the root
        // itself, so the root is set instead.
        if (parent) {
          parent->Set(Tree(list), false);
        } else {
          root = Tree(list);
        }
        return;
    }
  }

  const Tree& Root_() const { return root; }
};

// Counts null map and list references and nil typed pointers as nil, besides absent nodes.
// resolveSub uses this to start from a new map when the target has no content.
bool isNilRef(const Tree& t) {
  if (t.isAbsent()) return true;
  if (auto* m = t.getIf<MapRef>()) return !*m;
  if (auto* l = t.getIf<ListRef>()) return !*l;
  if (const Typed* ty = AsTyped(t)) return ty->Kind() == TypedKind::Pointer && ty->IsNil();
  return false;
}

// Copies the container but shares its children. resolveSub repeats this at each step, so only the
// containers along the path are duplicated and their siblings stay shared with the original.
Tree copyOneLevel(const Tree& t) {
  if (auto* m = t.getIf<MapRef>(); m && *m) return Tree(std::make_shared<Map>(**m));
  if (auto* l = t.getIf<ListRef>(); l && *l) return Tree(std::make_shared<List>(**l));
  return t;
}

// Walks the path and returns the slot of its last segment. With create, missing map entries are
// made on the way: for an absent target and the path a, b, the root becomes {a: {}}, then b is
// added with an absent value, and the slot is key b in the inner map. Lists are not extended, so
// an index past the end is an error even with create.
errors::Result<Slot> resolveSub(const Path& path, const Tree& target, bool create, bool copyStruct) {
  auto copyFn = [copyStruct](const Tree& t) { return copyStruct ? copyOneLevel(t) : t; };
  // An empty path addresses the root, which is not copied here.
  if (path.IsEmpty()) {
    Slot s;
    s.root = target;
    return s;
  }
  auto fail = [&](const errors::Kind& kind, const char* reason, std::size_t i) -> errors::Err {
    if (reason == nullptr)
      return errors::E("resolve", kind, "full_path", path, "create", create, "copy", copyStruct, "path",
                       path.Prefix(i + 1));
    return errors::E("resolve", kind, "full_path", path, "create", create, "copy", copyStruct, "reason", reason,
                     "path", path.Prefix(i + 1));
  };
  Tree root = isNilRef(target) ? NewMap() : target;
  root = copyFn(root);
  Tree node = root;
  std::shared_ptr<Slot> container;  // the slot of node in its container; none for the root
  const std::size_t n = path.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    const std::string& seg = path[i];
    if (node.isAbsent()) return std::unexpected(fail(errors::K::NotExist, "element is nil", i));
    if (auto* mp = node.getIf<MapRef>()) {
      if (!*mp) return std::unexpected(fail(errors::K::NotExist, "element is nil", i));
      MapRef m = *mp;
      auto it = m->find(seg);
      // An entry holding an absent node blocks the way only when more segments follow. As the last
      // segment it is a valid slot, so Delete can remove a key whose value is null.
      if (it == m->end() || (it->second.isAbsent() && !last)) {
        if (!create) return std::unexpected(fail(errors::K::NotExist, nullptr, i));
        (*m)[seg] = last ? Tree() : NewMap();
      }
      if (last) {
        Slot s;
        s.where = Slot::InMap;
        s.root = root;
        s.map = m;
        s.key = seg;
        return s;
      }
      // The copied child is stored back into its parent, which is itself a copy by then. Without
      // that, writes further down would go to a container that the root does not reach.
      Tree child = copyFn((*m)[seg]);
      (*m)[seg] = child;
      auto c = std::make_shared<Slot>();
      c->where = Slot::InMap;
      c->root = root;
      c->map = m;
      c->key = seg;
      container = std::move(c);
      node = std::move(child);
      continue;
    }
    if (auto* lp = node.getIf<ListRef>()) {
      if (!*lp) return std::unexpected(fail(errors::K::NotExist, "array index out of range", i));
      ListRef l = *lp;
      auto idx = ParseIndex(seg);
      if (!idx) return std::unexpected(fail(errors::K::Invalid, "invalid array index", i));
      if (*idx < 0 || static_cast<std::size_t>(*idx) >= l->size())
        return std::unexpected(fail(errors::K::NotExist, "array index out of range", i));
      auto k = static_cast<std::size_t>(*idx);
      if (last) {
        Slot s;
        s.where = Slot::InList;
        s.root = root;
        s.list = l;
        s.idx = k;
        // The slot of the list itself is kept because removing an element also writes the list
        // back there.
        s.parent = container;
        return s;
      }
      Tree child = copyFn((*l)[k]);
      (*l)[k] = child;
      auto c = std::make_shared<Slot>();
      c->where = Slot::InList;
      c->root = root;
      c->list = l;
      c->idx = k;
      container = std::move(c);
      node = std::move(child);
      continue;
    }
    // Segments remain, but the node is neither a map nor a list, so there is nothing to descend
    // into.
    return std::unexpected(fail(errors::K::Invalid, "element is leaf", i));
  }
  return std::unexpected(fail(errors::K::Internal, "unreachable", n - 1));
}

// Combines two nodes: maps key by key, lists by the chosen mode, and for other pairs the incoming
// node wins. Without MakeCopy the existing map is changed in place.
Tree merge(const MergeOptions& opts, const Tree& existing, const Tree& incoming) {
  if (existing.isAbsent()) return incoming;
  auto* em = existing.getIf<MapRef>();
  auto* im = incoming.getIf<MapRef>();
  if (em && im && *em) {
    MapRef result = opts.MakeCopy ? std::make_shared<Map>(**em) : *em;
    if (*im) {
      for (const auto& [k, v] : **im) {
        // A null entry deletes the key: {a:1, b:2} merged with {b:null, c:3} gives {a:1, c:3}.
        if (v.isAbsent()) {
          result->erase(k);
          continue;
        }
        auto it = result->find(k);
        if (it != result->end()) {
          it->second = merge(opts, it->second, v);
        } else {
          result->emplace(k, v);
        }
      }
    }
    return Tree(result);
  }
  auto* el = existing.getIf<ListRef>();
  auto* il = incoming.getIf<ListRef>();
  if (el && il) {
    const auto& mode = opts.ArrayMergeMode;
    if (mode == kReplace) return incoming;
    if (mode == kAppend) {
      ListRef result = *el;
      // A new list is also needed when the existing reference is null, since there is nothing to
      // append to. Otherwise the elements go straight into the existing list: [1,2] and [3] give
      // [1,2,3].
      if (opts.MakeCopy || !result) {
        result = std::make_shared<List>();
        result->reserve((*el ? (*el)->size() : 0) + (*il ? (*il)->size() : 0));
        if (*el) result->insert(result->end(), (*el)->begin(), (*el)->end());
      }
      if (*il) result->insert(result->end(), (*il)->begin(), (*il)->end());
      return Tree(result);
    }
    if (mode == kDedupe) return Tree(util::sliceutil::SquashAndDedupe(*il, *el, opts.MakeCopy));
    return Tree(util::sliceutil::Squash(*il, *el, opts.MakeCopy));
  }
  // Reached for scalars, for nodes of different kinds and for an absent incoming node. In the last
  // case the absent result makes Set remove the target entry.
  return incoming;
}

}  // namespace

errors::Result<Tree> MergeWithOptions(const MergeOptions& opts, const Tree& target, const Path& path,
                                      const std::vector<Tree>& sources) {
  // Resolving comes before the check for empty sources, so a path that cannot be resolved is an
  // error even when there is nothing to merge.
  auto slot = resolveSub(path, target, true, opts.MakeCopy);
  if (!slot) return std::unexpected(slot.error());
  if (sources.empty()) return opts.MakeCopy ? Copy(target) : target;
  Tree acc = sources.front();
  // The sources are folded from left to right before the target is touched, so {x:1} followed by
  // {x:2} stores x as 2.
  for (std::size_t i = 1; i < sources.size(); ++i) acc = merge(opts, acc, sources[i]);
  slot->Set(merge(opts, slot->Get(), acc), false);
  return slot->Root_();
}

errors::Result<Tree> Merge(const Tree& target, const Path& path, const std::vector<Tree>& sources) {
  return MergeWithOptions(MergeOptions{}, target, path, sources);
}

// Works in place: containers on the path are not copied, so others that share them see the
// deletion. The flag is false when the target is absent or the path does not resolve, and the
// target then comes back unchanged. An empty path removes the root and returns an absent tree with
// true.
std::pair<Tree, bool> Delete(const Tree& target, const Path& path) {
  if (target.isAbsent()) return {Tree(), false};
  auto slot = resolveSub(path, target, false, false);
  if (!slot) return {target, false};
  slot->Set(Tree(), false);
  return {slot->Root_(), true};
}

// Copies maps and lists at every depth and returns other nodes as they are. The callback sees each
// node before its children, and when it overrides, its result is used without descending further.
Tree Copy(const Tree& value, const CopyFn& fn) {
  if (fn) {
    auto [override, copy] = fn(value);
    if (override) return copy;
  }
  if (auto* m = value.getIf<MapRef>(); m && *m) {
    auto out = std::make_shared<Map>();
    for (const auto& [k, v] : **m) out->emplace(k, Copy(v, fn));
    return Tree(out);
  }
  if (auto* l = value.getIf<ListRef>(); l && *l) {
    auto out = std::make_shared<List>();
    out->reserve((*l)->size());
    for (const auto& v : **l) out->push_back(Copy(v, fn));
    return Tree(out);
  }
  return value;
}

}  // namespace vyn::format::structured
