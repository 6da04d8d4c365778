/*
 * Converts whole JSON documents to trees and back by recursion, one call for each nested value.
 * Both directions move to a larger stack when the current one runs low, so the depth of a document
 * is not bound by the caller's stack. JSON null and an absent node stand for each other.
 */
#include "src/format/structured/tree.hpp"

#include "eth/common/stack.hpp"
#include "src/format/structured/typed.hpp"

namespace vyn::format::structured {

namespace {

template <class J>
Tree fromJSON(const J& j) {
  // Checked on entry to each level, since nested input decides how deep the recursion goes;
  // without it a deep document would overflow the stack.
  if (eth::stackLow()) return eth::onLargeStack([&] { return fromJSON(j); });
  switch (j.type()) {
    case J::value_t::object: {
      MapRef m(new Map, eth::StackSafeDelete{});  // trees as deep as the document are released safely
      for (auto it = j.begin(); it != j.end(); ++it) (*m)[it.key()] = fromJSON(it.value());
      return Tree(std::move(m));
    }
    case J::value_t::array: {
      ListRef l(new List, eth::StackSafeDelete{});
      l->reserve(j.size());
      for (const auto& e : j) l->push_back(fromJSON(e));
      return Tree(std::move(l));
    }
    case J::value_t::string:
      return Tree(j.template get<std::string>());
    case J::value_t::boolean:
      return Tree(j.template get<bool>());
    // The parser stores a negative integer as signed and any other as unsigned, so -1 becomes an
    // int64_t leaf and 1 a uint64_t leaf.
    case J::value_t::number_integer:
      return Tree(j.template get<int64_t>());
    case J::value_t::number_unsigned:
      return Tree(j.template get<uint64_t>());
    case J::value_t::number_float:
      return Tree(j.template get<double>());
    // Null ends up here and becomes the absent node.
    default:
      return Tree();
  }
}

}  // namespace

Tree FromJSON(const nlohmann::ordered_json& j) { return fromJSON(j); }
Tree FromJSON(const nlohmann::json& j) { return fromJSON(j); }

nlohmann::ordered_json ToJSON(const Tree& t) {
  using J = nlohmann::ordered_json;
  if (eth::stackLow()) return eth::onLargeStack([&] { return ToJSON(t); });
  return std::visit(
      [](const auto& x) -> J {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, MapRef>) {
          // A nil map is written as null, an empty one as {}; lists keep the same distinction.
          if (!x) return nullptr;
          J o = J::object();
          for (const auto& [k, v] : *x) o[k] = ToJSON(v);
          return o;
        } else if constexpr (std::is_same_v<T, ListRef>) {
          if (!x) return nullptr;
          J a = J::array();
          for (const auto& v : *x) a.push_back(ToJSON(v));
          return a;
        } else if constexpr (std::is_same_v<T, errors::CustomPtr>) {
          J out;
          if (x) x->toJson(out);
          return out;
        } else if constexpr (std::is_same_v<T, errors::Err>) {
          J out;
          // An error that does not write its own JSON is given as its message text; a null error
          // stays null.
          if (x && !x->MarshalJSONTo(out)) out = x->Message();
          return out;
        } else if constexpr (std::is_same_v<T, errors::Kind> || std::is_same_v<T, errors::DefaultKind>) {
          return J(x.text);
        } else {
          return J(x);
        }
      },
      t.storage());
}

}  // namespace vyn::format::structured
