// The JSON scanner that splits requests: whole values, streams of concatenated values, arrays and objects
// split into raw member texts, and string literals. Every text it hands out scans again as one whole value;
// quote and unquote are inverse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eth/rpc/json_scan.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A raw member text is exactly one value.
void whole(std::string_view raw) {
  auto n = eth::rpc::scanValue(raw);
  check(n && *n == raw.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  auto n = eth::rpc::scanValue(s);
  if (n) check(*n <= s.size());
  size_t streamed = 0;
  auto state = eth::rpc::scanStream(s, streamed);
  if (state == eth::rpc::ScanState::Complete) check(streamed <= s.size() && n && *n == streamed);
  // A whole value that opens with a bracket ends where its brackets say, fed at once or in two parts.
  size_t lead = 0;
  while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t' || s[lead] == '\n' || s[lead] == '\r')) ++lead;
  const std::string_view value = s.substr(lead);
  if (n && !value.empty() && (value.front() == '{' || value.front() == '[')) {
    eth::rpc::BracketExtent whole, split;
    check(whole.find(value) == *n - lead);
    auto first = split.find(value.substr(0, value.size() / 2));
    check(first ? *first == *n - lead : split.find(value) == *n - lead);
  }

  if (auto items = eth::rpc::splitArray(s, 64)) {
    for (auto item : *items) whole(item);
  }
  if (auto members = eth::rpc::splitObject(s)) {
    for (auto& [key, raw] : *members) {
      whole(raw);
      check(eth::rpc::unquote(eth::rpc::quote(key)) == key);
    }
  }
  if (auto text = eth::rpc::unquote(s)) {
    const std::string again = eth::rpc::quote(*text);
    whole(again);
    check(eth::rpc::unquote(again) == *text);
  }

  const std::string quoted = eth::rpc::quote(s);
  whole(quoted);
  check(eth::rpc::unquote(quoted) == std::string(s));
  (void)eth::rpc::validUtf8(s);
  return 0;
}
