/*
 * Reads the tag texts that describe record fields and makes type names readable. TagLookup takes
 * the value of one key out of a whole tag, and FieldView splits a JSON tag into its name and
 * options.
 */
#include "src/format/structured/typed.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vyn::format::structured {

std::string FieldView::JSONName() const {
  if (!json) return {};
  // Without a comma the whole tag is the name; ",squash" gives an empty name.
  return json->substr(0, json->find(','));
}

bool FieldView::HasOption(std::string_view opt) const {
  if (!json) return false;
  std::string_view rest(*json);
  auto c = rest.find(',');
  if (c == std::string_view::npos) return false;
  // Skips the name, so "id,omitempty" has the option omitempty but not id.
  rest.remove_prefix(c + 1);
  while (!rest.empty()) {
    auto n = rest.find(',');
    if (rest.substr(0, n) == opt) return true;
    if (n == std::string_view::npos) break;
    rest.remove_prefix(n + 1);
  }
  return false;
}

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  // The demangler allocates its result with malloc, so it has to be released with free.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(t.name());
}

}  // namespace vyn::format::structured

#include "src/format/structured/record.hpp"

namespace vyn::format::structured {

std::optional<std::string> TagLookup(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    auto colon = tag.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"') return std::nullopt;
    std::string_view name = tag.substr(0, colon);
    tag.remove_prefix(colon + 2);
    std::string value;
    std::size_t i = 0;
    for (; i < tag.size() && tag[i] != '"'; ++i) {
      // A backslash is dropped and the character after it kept as it is, so an escaped quote does
      // not end the value.
      if (tag[i] == '\\' && i + 1 < tag.size()) ++i;
      value += tag[i];
    }
    if (i >= tag.size()) return std::nullopt;
    tag.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace vyn::format::structured
