/*
 * Wraps C++ values as tree leaves that can be read by path, turned into JSON and compared. Field
 * builds a description entry whose get and set close over a member pointer; ToTree picks a holder
 * class by the value's static type. Each holder keeps its own copy of the value and makes child
 * nodes on demand by calling ToTree again, so nested data is converted one level at a time as it
 * is read. The JSON methods walk the same way down to plain values.
 */
#pragma once
// The field-description layer for C++ records. A record type takes part in reading by path and in
// map decoding once it describes its fields, in declaration order, with Go-style tags:
//
//   template <> struct vyn::format::structured::Describe<Person> {
//     static auto Fields() {
//       using namespace vyn::format::structured;
//       return FieldList<Person>{Field("ID", &Person::id, R"(json:"id")"),
//                                Field("Base", &Person::base, R"(json:",squash")").Embed(),
//                                Field("secret", &Person::secret).Private()};
//     }
//   };
//
// ToTree turns a C++ value into a tree node: text, booleans and numbers become leaves of those kinds, Tree,
// Map, List, MapRef and ListRef stay generic, and records, vectors, arrays, maps, optionals and pointers become
// typed leaves that read resolution can enter.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "src/format/structured/tree.hpp"
#include "src/format/structured/typed.hpp"

namespace vyn::format::structured {

template <class T>
struct Describe;  // specialise with: static FieldList<T> Fields();

// Describe is incomplete until specialised, which makes this false. The specialisation must be
// visible before the type is first passed to ToTree; an undescribed record would become a leaf
// that paths cannot enter.
template <class T>
concept Described = requires { Describe<T>::Fields(); };

// A decoding step's failure: where it happened (a dotted field path) and why. codecutil turns it into an
// Error record.
struct DecodeFailure {
  std::string where;
  std::string reason;
  errors::Err cause;  // set when a type's own UnmarshalMap/UnmarshalText failed
};
using DecodeStatus = std::optional<DecodeFailure>;

template <class T>
struct FieldInfo {
  std::string name;
  // No value means the tag has no json key, which differs from a json key with empty text.
  std::optional<std::string> json;
  // Set by any tag text, even one without a json key. Path resolution then stops accepting the
  // declared name unless the JSON name equals it.
  bool tagged = false;
  bool exported = true;
  bool embedded = false;
  std::function<Tree(const T&)> get;
  std::function<DecodeStatus(T&, const Tree&, const std::string& where)> set;

  // Works on the temporary that Field returns and hands back a reference to it, so the result must
  // be used or moved from within the same expression.
  FieldInfo&& Private() && {
    exported = false;
    return std::move(*this);
  }
  FieldInfo&& Embed() && {
    embedded = true;
    return std::move(*this);
  }
  // The part before the first comma: "id,omitempty" gives "id", and ",squash" gives empty text,
  // meaning that no JSON name was set.
  std::string JSONName() const { return json ? json->substr(0, json->find(',')) : std::string(); }
  bool Squash() const {
    FieldView v;
    v.json = json;
    return v.HasOption("squash");
  }
};

template <class T>
using FieldList = std::vector<FieldInfo<T>>;

// The value of key in a Go-style struct tag (`json:"id,omitempty" yaml:"x"`), if present.
std::optional<std::string> TagLookup(std::string_view tag, std::string_view key);

// Declared ahead because the closures in Field call both, and ToTree is defined only after the
// holders that call it in turn.
template <class V>
Tree ToTree(const V& v);
template <class V>
DecodeStatus DecodeInto(const Tree& src, V& out, const std::string& where);

template <class T, class V>
FieldInfo<T> Field(std::string name, V T::*member, std::string_view tag = {}) {
  FieldInfo<T> f;
  f.name = std::move(name);
  f.json = TagLookup(tag, "json");
  f.tagged = !tag.empty();
  f.get = [member](const T& t) { return ToTree(t.*member); };
  f.set = [member](T& t, const Tree& src, const std::string& where) { return DecodeInto(src, t.*member, where); };
  return f;
}

namespace detail {

template <class V>
std::string typeName() {
  // A description may carry a static Name, which then replaces the demangled C++ name in messages.
  if constexpr (requires { Describe<V>::Name; }) {
    return std::string(Describe<V>::Name);
  } else {
    return DemangledName(typeid(V));
  }
}

template <class V>
bool equalValues(const V& a, const V& b) {
  if constexpr (requires { a == b; }) {
    return a == b;
  } else {
    // Without an equality operator only the very same object counts as equal, so two holders of
    // such a type differ even when their contents match.
    return &a == &b;
  }
}

// Owns the value and supplies what the kinds share: type identity, equality and the way into JSON.
// Subclasses add the kind and the access to children.
template <class V>
class Holder : public Typed {
 public:
  explicit Holder(V v) : v_(std::move(v)) {}
  std::string TypeName() const override { return typeName<V>(); }
  const std::type_info& type() const override { return typeid(V); }
  bool equals(const errors::Custom& o) const override {
    // The cast fails for a holder of another value type, so an int vector never equals a long
    // vector with the same numbers.
    auto* p = dynamic_cast<const Holder<V>*>(&o);
    return p && (p == this || equalValues(v_, p->v_));
  }
  void toJson(nlohmann::ordered_json& out) const override { out = ToJSON(); }
  // Kinds without a JSON form of their own, such as OtherTyped, come out as null.
  virtual nlohmann::ordered_json ToJSON() const { return nullptr; }
  const V& value() const { return v_; }

 protected:
  V v_;
};

template <class V>
class RecordTyped : public Holder<V> {
 public:
  using Holder<V>::Holder;
  TypedKind Kind() const override { return TypedKind::Record; }
  // Reads each member through its getter on each call. The views are a snapshot: assigning to a
  // view does not reach the held record.
  std::vector<FieldView> Fields() const override {
    std::vector<FieldView> out;
    for (const auto& f : Describe<V>::Fields()) {
      out.push_back(FieldView{f.name, f.json, f.tagged, f.exported, f.embedded, f.get(this->v_)});
    }
    return out;
  }
  nlohmann::ordered_json ToJSON() const override {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& f : Fields()) {
      // Private fields and those named "-" are left out of the JSON, though Fields still lists
      // them.
      if (!f.exported) continue;
      std::string n = f.JSONName();
      if (n == "-") continue;
      // The squash option flattens; Embed alone leaves the value nested under its name. The inner
      // keys are assigned into the same object, so on a clash the field described later wins.
      if (f.HasOption("squash")) {
        // The namespace must be spelled out, since the member ToJSON hides the free function of
        // that name.
        auto inner = structured::ToJSON(f.value);
        // A squashed value that is not an object, such as a nil pointer giving null, adds nothing.
        if (inner.is_object()) {
          for (auto it = inner.begin(); it != inner.end(); ++it) o[it.key()] = it.value();
        }
        continue;
      }
      o[n.empty() ? f.name : n] = structured::ToJSON(f.value);
    }
    return o;
  }
};

template <class V>
class SeqTyped : public Holder<V> {
 public:
  SeqTyped(V v, bool array) : Holder<V>(std::move(v)), array_(array) {}
  TypedKind Kind() const override { return array_ ? TypedKind::Array : TypedKind::List; }
  std::size_t Len() const override { return this->v_.size(); }
  // No range check here: the caller must keep i below Len().
  Tree Index(std::size_t i) const override { return ToTree(this->v_[i]); }
  nlohmann::ordered_json ToJSON() const override {
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : this->v_) a.push_back(structured::ToJSON(ToTree(e)));
    return a;
  }

 private:
  bool array_;
};

template <class V>
class TextMapTyped : public Holder<V> {
 public:
  using Holder<V>::Holder;
  TypedKind Kind() const override { return TypedKind::TextMap; }
  std::optional<Tree> MapIndex(const std::string& k) const override {
    auto it = this->v_.find(k);
    // A missing key gives no value at all, which keeps it apart from a key whose value is null.
    if (it == this->v_.end()) return std::nullopt;
    return ToTree(it->second);
  }
  nlohmann::ordered_json ToJSON() const override {
    auto o = nlohmann::ordered_json::object();
    // Keys follow the container's iteration order: sorted by its comparator for std::map,
    // unspecified for std::unordered_map.
    for (const auto& [k, e] : this->v_) o[k] = structured::ToJSON(ToTree(e));
    return o;
  }
};

// Covers shared_ptr and optional. Copying a shared_ptr shares its target, so later changes to the
// target are seen by Elem; an optional is copied with its value.
template <class V>
class PointerTyped : public Holder<V> {
 public:
  using Holder<V>::Holder;
  TypedKind Kind() const override { return TypedKind::Pointer; }
  bool IsNil() const override { return !static_cast<bool>(this->v_); }
  Tree Elem() const override { return this->v_ ? ToTree(*this->v_) : Tree(); }
  nlohmann::ordered_json ToJSON() const override { return structured::ToJSON(Elem()); }
  // The pointee's name with a star in front, so an optional int reads "*int". The decay drops the
  // reference and const that dereferencing adds.
  std::string TypeName() const override { return "*" + typeName<std::decay_t<decltype(*this->v_)>>(); }
};

template <class V>
class OtherTyped : public Holder<V> {
 public:
  OtherTyped(V v, TypedKind k) : Holder<V>(std::move(v)), kind_(k) {}
  TypedKind Kind() const override { return kind_; }

 private:
  TypedKind kind_;
};

template <class V>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};
template <class V>
struct isArray : std::false_type {};
template <class E, std::size_t N>
struct isArray<std::array<E, N>> : std::true_type {};
template <class V>
struct isMapLike : std::false_type {};
template <class K, class E, class C, class A>
struct isMapLike<std::map<K, E, C, A>> : std::true_type {};
template <class K, class E, class H, class Q, class A>
struct isMapLike<std::unordered_map<K, E, H, Q, A>> : std::true_type {};
template <class V>
constexpr bool isTextMap() {
  if constexpr (isMapLike<V>::value) {
    return std::is_same_v<typename V::key_type, std::string>;
  } else {
    return false;
  }
}
template <class V>
struct isPointerLike : std::false_type {};
template <class E>
struct isPointerLike<std::shared_ptr<E>> : std::true_type {};
template <class E>
struct isPointerLike<std::unique_ptr<E>> : std::false_type {};
template <class E>
struct isPointerLike<std::optional<E>> : std::true_type {};

}  // namespace detail

// The order of the branches matters: the first match wins. The value must be copyable wherever a
// holder is made.
template <class V>
Tree ToTree(const V& v) {
  using namespace detail;
  if constexpr (std::is_same_v<V, Tree> || std::is_same_v<V, MapRef> || std::is_same_v<V, ListRef> ||
                std::is_same_v<V, std::string> || std::is_same_v<V, bool> || std::is_arithmetic_v<V> ||
                std::is_same_v<V, errors::CustomPtr>) {
    return Tree(v);
  } else if constexpr (std::is_same_v<V, Map>) {
    // Copied into a new map, so edits of the tree do not add or remove keys in v. A MapRef, taken
    // by the branch above, keeps sharing its map.
    return Tree(std::make_shared<Map>(v));
  } else if constexpr (std::is_same_v<V, List>) {
    return Tree(std::make_shared<List>(v));
  } else if constexpr (std::is_convertible_v<V, std::string_view>) {
    // This comes before the record test, so a described type that converts to string_view becomes
    // plain text and its fields cannot be entered.
    return Tree(std::string(std::string_view(v)));
  } else if constexpr (Described<V>) {
    return Tree(errors::CustomPtr(std::make_shared<RecordTyped<V>>(v)));
  } else if constexpr (isVector<V>::value) {
    return Tree(errors::CustomPtr(std::make_shared<SeqTyped<V>>(v, false)));
  } else if constexpr (isArray<V>::value) {
    return Tree(errors::CustomPtr(std::make_shared<SeqTyped<V>>(v, true)));
  } else if constexpr (isMapLike<V>::value) {
    // Path segments are text, so only string keys can be looked up. A map with int keys becomes a
    // Map-kind leaf, where resolution stops.
    if constexpr (std::is_same_v<typename V::key_type, std::string>) {
      return Tree(errors::CustomPtr(std::make_shared<TextMapTyped<V>>(v)));
    } else {
      return Tree(errors::CustomPtr(std::make_shared<OtherTyped<V>>(v, TypedKind::Map)));
    }
  } else if constexpr (isPointerLike<V>::value) {
    return Tree(errors::CustomPtr(std::make_shared<PointerTyped<V>>(v)));
  } else {
    return Tree(errors::CustomPtr(std::make_shared<OtherTyped<V>>(v, TypedKind::Other)));
  }
}

}  // namespace vyn::format::structured
