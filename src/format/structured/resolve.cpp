/*
 * Reads a node by path through generic maps and lists and through typed C++ leaves. One loop takes
 * a segment per round: it offers the current node to the transformer, then looks up the segment,
 * leaving typed nodes to helpers that return the next node or an error. Squashed record fields
 * call the loop again with the remaining path, and that result is final. The rest of the code
 * reads indexes, names node types and gives Value its lookups with defaults.
 */
#include "src/format/structured/resolve.hpp"

#include <charconv>
#include <deque>

#include "src/format/structured/merge.hpp"
#include "src/format/structured/typed.hpp"

namespace vyn::format::structured {

namespace {

const char* const kOp = "resolveTransform";

errors::Err fail(const Path& full, const errors::Kind& kind, const char* reason, const Path& path) {
  // Without a reason the field is left out altogether; a key missing from a generic map is
  // reported this way.
  if (reason == nullptr) return errors::E(kOp, kind, "full_path", full, "path", path);
  return errors::E(kOp, kind, "full_path", full, "reason", reason, "path", path);
}

struct Step {
  bool done = false;  // result is final (the rest of the path was resolved elsewhere)
  Tree node;
};
using StepResult = errors::Result<Step>;

// Declared ahead because record and the main loop call each other.
errors::Result<Tree> resolveTransform(const Path& path, const Tree& target, const TransformerFn& tf);

// Enters a generic or typed list at segment i.
StepResult index(std::size_t len, const std::function<Tree(std::size_t)>& at, const Path& full, std::size_t i) {
  auto idx = ParseIndex(full[i]);
  if (!idx) return std::unexpected(fail(full, errors::K::Invalid, "invalid array index", full.Prefix(i + 1)));
  int64_t k = *idx;
  // Negative indexes count from the end: with three elements "-1" becomes 2, while "-4" becomes -1
  // and fails below. The 64-bit type keeps the sum from overflowing.
  if (k < 0) k += static_cast<int64_t>(len);
  // Runs before the accessor is called, so the accessor sees only valid positions and is not
  // called for an empty list.
  if (k < 0 || k >= static_cast<int64_t>(len))
    return std::unexpected(fail(full, errors::K::NotExist, "array index out of range", full.Prefix(i + 1)));
  return Step{false, at(static_cast<std::size_t>(k))};
}

// Finds a field by declared name, own fields first, then those of embedded records, shallowest first.
std::optional<FieldView> byDeclaredName(const std::vector<FieldView>& own, const std::string& name) {
  std::vector<FieldView> level = own;
  // Each round is one level of embedding, at most 16. Within a level the first match in
  // declaration order wins.
  for (int depth = 0; depth < 16 && !level.empty(); ++depth) {
    for (const auto& f : level) {
      if (f.name == name) return f;
    }
    std::vector<FieldView> next;
    for (const auto& f : level) {
      if (!f.embedded) continue;
      // Only embedded records held by value are opened; an embedded pointer has another kind and
      // is passed over.
      if (const Typed* t = AsTyped(f.value); t && t->Kind() == TypedKind::Record) {
        auto inner = t->Fields();
        next.insert(next.end(), inner.begin(), inner.end());
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// Tries the declared name first, then the JSON names of the record's own fields, then the squashed
// fields with the rest of the path.
StepResult record(const Typed& rec, const std::string& typeName, const Path& full, std::size_t i,
                  const TransformerFn& tf) {
  const std::string& seg = full[i];
  auto fields = rec.Fields();
  std::optional<FieldView> taken;
  // A tag that renames a field hides its declared name. With ID tagged json "id", the segment "ID"
  // is refused here, and "id" is found by the loop below.
  if (auto f = byDeclaredName(fields, seg); f && (!f->tagged || (!f->JSONName().empty() && f->JSONName() == seg))) {
    taken = std::move(f);
  }
  // These pointers refer into fields, which must stay unchanged until the last loop is done.
  std::vector<const FieldView*> squashed;
  if (!taken) {
    for (const auto& f : fields) {
      std::string jn = f.JSONName();
      if (!jn.empty() && jn == seg) {
        taken = f;
        break;
      }
      if (f.HasOption("squash")) squashed.push_back(&f);
    }
  }
  if (taken) {
    // Record errors name the path of the record itself, Prefix(i), while list and map errors
    // include the failing segment.
    if (!taken->exported)
      return std::unexpected(fail(full, errors::K::Invalid, "struct field is not accessible", full.Prefix(i)));
    return Step{false, taken->value};
  }
  // The current segment stays in the rest, because a squashed field uses up no segment: for /p/x/y
  // at position 1 the rest is /x/y. The transformer therefore gets paths relative to the squashed
  // value.
  std::vector<std::string> rest(full.Segments().begin() + static_cast<std::ptrdiff_t>(i), full.Segments().end());
  for (const FieldView* f : squashed) {
    // A failure in one squashed field, the transformer's included, is dropped and the next field
    // is tried. If none succeeds, the error below is reported.
    if (auto r = resolveTransform(Path(rest), f->value, tf)) return Step{true, *r};
  }
  return std::unexpected(errors::E(kOp, errors::K::Invalid, "full_path", full, "reason", "struct field not found",
                                   "path", full.Prefix(i), "type", typeName));
}

StepResult typed(const Tree& node, const Path& full, std::size_t i, const TransformerFn& tf) {
  const Typed* t = AsTyped(node);
  if (t == nullptr) {
    return std::unexpected(errors::E(kOp, errors::K::Invalid, "full_path", full, "reason", "element is leaf", "path",
                                     full.Prefix(i), "node_type", NodeTypeName(node)));
  }
  if (t->IsNil()) {
    return std::unexpected(errors::E(kOp, errors::K::NotExist, "full_path", full, "reason", "element is nil", "path",
                                     full.Prefix(i), "node_type", t->TypeName()));
  }
  std::string typeName = t->TypeName();
  // The pointers t, m and l may point into this node, so it has to live until the function
  // returns.
  Tree held;  // keeps a followed reference's value alive
  // One reference is followed per step. A pointer to a pointer is still of the pointer kind
  // afterwards and ends in the default branch as a leaf.
  if (t->Kind() == TypedKind::Pointer) {
    held = t->Elem();
    typeName = NodeTypeName(held);
    if (Map* m = AsMap(held)) {  // a reference to a generic map or list is entered as a typed one
      auto it = m->find(full[i]);
      if (it == m->end())
        return std::unexpected(fail(full, errors::K::NotExist, "map field not found", full.Prefix(i + 1)));
      return Step{false, it->second};
    }
    if (List* l = AsList(held)) return index(l->size(), [l](std::size_t k) { return (*l)[k]; }, full, i);
    t = AsTyped(held);
    if (t == nullptr) {
      return std::unexpected(errors::E(kOp, errors::K::Invalid, "full_path", full, "reason", "element is leaf", "path",
                                       full.Prefix(i), "node_type", typeName));
    }
  }
  switch (t->Kind()) {
    case TypedKind::TextMap: {
      auto v = t->MapIndex(full[i]);
      if (!v) return std::unexpected(fail(full, errors::K::NotExist, "map field not found", full.Prefix(i + 1)));
      return Step{false, *v};
    }
    case TypedKind::List:
    case TypedKind::Array:
      return index(t->Len(), [t](std::size_t k) { return t->Index(k); }, full, i);
    case TypedKind::Record:
      return record(*t, typeName, full, i, tf);
    // Reached by maps with keys other than text, by other opaque values and by a second level of
    // pointer.
    default:
      return std::unexpected(errors::E(kOp, errors::K::Invalid, "full_path", full, "reason", "element is leaf", "path",
                                       full.Prefix(i), "node_type", typeName));
  }
}

errors::Result<Tree> resolveTransform(const Path& path, const Tree& target, const TransformerFn& tf) {
  const std::size_t n = path.size();
  Tree node = target;
  // The loop runs once more than there are segments, so the transformer sees the root and also the
  // node at the end of the path.
  for (std::size_t i = 0;; ++i) {
    if (tf) {
      auto r = tf(node, path.Prefix(i), path);
      if (!r) return std::unexpected(errors::E(kOp, "full_path", path, "path", path.Prefix(i), r.error()));
      // Without cont, the transformer's node is the answer and the remaining segments are not
      // looked at.
      if (!r->cont) return r->node;
      // With cont, the returned node takes the place of the current one, and the next segment is
      // looked up in it.
      node = std::move(r->node);
    }
    if (i == n) return node;
    const std::string& seg = path[i];
    if (node.isAbsent()) return std::unexpected(fail(path, errors::K::NotExist, "element is nil", path.Prefix(i)));
    if (auto* m = node.getIf<MapRef>()) {
      // A null map handle reads like an empty map: the key does not exist.
      if (!*m) return std::unexpected(fail(path, errors::K::NotExist, nullptr, path.Prefix(i + 1)));
      auto it = (*m)->find(seg);
      if (it == (*m)->end()) return std::unexpected(fail(path, errors::K::NotExist, nullptr, path.Prefix(i + 1)));
      // Copied out before node is overwritten. The old node may hold the last reference to the
      // map, and assigning straight from the entry could free it during the copy.
      Tree next = it->second;
      node = std::move(next);
      continue;
    }
    if (auto* l = node.getIf<ListRef>()) {
      List* list = l->get();
      // A null list has length 0, so index rejects it before the accessor can dereference the
      // pointer.
      std::size_t len = list ? list->size() : 0;
      auto s = index(len, [list](std::size_t k) { return (*list)[k]; }, path, i);
      if (!s) return std::unexpected(s.error());
      node = std::move(s->node);
      continue;
    }
    auto s = typed(node, path, i, tf);
    if (!s) return std::unexpected(s.error());
    // A squashed field has already resolved the whole remaining path, so going on would apply the
    // segments twice.
    if (s->done) return s->node;
    node = std::move(s->node);
  }
}

}  // namespace

std::optional<int32_t> ParseIndex(std::string_view s) {
  // One optional sign: from_chars takes a "-" but no "+", so a "+" is taken off first and must not be
  // followed by another sign.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be a number that fits 32 bits: "7x" and "2147483648" give nothing, while
  // "007" gives 7.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Generic nodes get Go spellings, and a null map or list handle still gets its type's name. A null
// custom pointer is "nil".
std::string NodeTypeName(const Tree& t) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "nil";
        else if constexpr (std::is_same_v<T, bool>) return "bool";
        else if constexpr (std::is_same_v<T, int64_t>) return "int64";
        else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
        else if constexpr (std::is_same_v<T, double>) return "float64";
        else if constexpr (std::is_same_v<T, std::string>) return "string";
        else if constexpr (std::is_same_v<T, errors::Kind> || std::is_same_v<T, errors::DefaultKind>) return "errors.Kind";
        else if constexpr (std::is_same_v<T, errors::Err>) return "error";
        else if constexpr (std::is_same_v<T, ListRef>) return "[]interface {}";
        else if constexpr (std::is_same_v<T, MapRef>) return "map[string]interface {}";
        else {
          if (!x) return "nil";
          if (auto* ty = dynamic_cast<const Typed*>(x.get())) return ty->TypeName();
          return DemangledName(x->type());
        }
      },
      t.storage());
}

errors::Result<Tree> Resolve(const Path& path, const Tree& target, const TransformerFn& transformer) {
  return resolveTransform(path, target, transformer);
}

errors::Err DecodeError(const DecodeFailure& f) {
  // An error from the type's own unmarshalling is passed on as it is, without the field path and
  // reason.
  if (f.cause) return f.cause;
  return errors::E("map decode", errors::K::Invalid, "reason", f.reason, "field", f.where);
}

Value Value::getPath(const Path& p) const {
  auto r = Resolve(p, Data);
  if (!r) return Value(Tree(), r.error());
  return Value(std::move(*r), nullptr);
}

errors::Err Value::Error() const {
  // A stored error takes precedence over the nil state.
  if (err_) return err_;
  if (nil_) return errors::E("", errors::K::Invalid, "reason", "nil value");
  return nullptr;
}

// Nothing is converted: a number leaf gives the default, not its digits.
std::string Value::String(std::string def) const {
  if (!IsError()) {
    if (auto* s = Data.getIf<std::string>()) return *s;
  }
  return def;
}

// The result is never null. A map found in Data is returned by its shared handle, so writes
// through it change the tree, whereas the last fallback is a new empty map.
MapRef Value::Map(MapRef def) const {
  if (!IsError()) {
    if (auto* m = Data.getIf<MapRef>(); m && *m) return *m;
  }
  return def ? def : std::make_shared<structured::Map>();
}

bool Value::deletePath(const Path& p) {
  auto [root, deleted] = structured::Delete(Data, p);
  // Data must take the returned root, as deleting at the empty path replaces it with null. After a
  // failed removal the same root comes back.
  Data = std::move(root);
  return deleted;
}

}  // namespace vyn::format::structured
