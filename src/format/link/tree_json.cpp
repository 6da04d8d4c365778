#include "src/format/link/tree_json.hpp"

#include <nlohmann/json.hpp>

#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::format::link {
namespace {

using J = nlohmann::json;

errors::Result<structured::Tree> convert(const J& j, int depth) {
  if (depth > kMaxJSONDepth)
    return std::unexpected(errors::E("parse json", errors::K::Invalid, "reason", "nesting too deep", "max_depth",
                                     kMaxJSONDepth));
  switch (j.type()) {
    case J::value_t::null: return structured::Tree();
    case J::value_t::boolean: return structured::Tree(j.get<bool>());
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return structured::Tree(j.get<double>());
    case J::value_t::string: return structured::Tree(j.get<std::string>());
    case J::value_t::array: {
      auto l = std::make_shared<structured::List>();
      l->reserve(j.size());
      for (const auto& x : j) {
        auto v = convert(x, depth + 1);
        if (!v) return v;
        l->push_back(std::move(*v));
      }
      return structured::Tree(std::move(l));
    }
    case J::value_t::object: {
      auto m = std::make_shared<structured::Map>();
      for (const auto& [k, x] : j.items()) {
        auto v = convert(x, depth + 1);
        if (!v) return v;
        (*m)[k] = std::move(*v);
      }
      return structured::Tree(std::move(m));
    }
    default: return structured::Tree();
  }
}

}  // namespace

errors::Result<structured::Tree> ParseJSONTree(std::string_view text) {
  J j = J::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(errors::E("parse json", errors::K::Invalid, "reason", "invalid JSON"));
  return convert(j, 0);
}

errors::Result<structured::Tree> TreeFromJSON(const nlohmann::json& j) { return convert(j, 0); }

errors::Result<std::string> WriteJSONTree(const structured::Tree& t, bool htmlEscape) {
  util::jsonutil::WriteOptions opts;
  opts.htmlEscape = htmlEscape;
  auto s = util::jsonutil::Marshal(structured::ToJSON(t), opts);
  if (!s) return std::unexpected(errors::E("write json", errors::K::Invalid, errors::Str(s.error())));
  return *s;
}

}  // namespace vyn::format::link
