// The JSON scanner that splits requests: whole values, streams of concatenated values, arrays and objects
// split into raw member texts, and string literals. Every text it hands out scans again as one whole value;
// quote and unquote are inverse.
//
// The depth bound is checked from the text itself: a value the scanner takes nests no deeper than the bound,
// counted as plainly as it can be (below), and text within the bound is read the same with the bound as
// without; so a value at the bound is taken and one a level past it refused. Text nested far past the bound
// (a kept input opens 65,536 brackets) is refused at the bound, the scanner never going down that far.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "eth/rpc/json_scan.hpp"

namespace {

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "json_scan_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

// The deepest a value in `s` stands: the number of arrays and objects open around it (the outermost value
// stands at 0), counted at each character that begins a value or a key outside strings. Keys count as deep as
// the member's value, which stands beside them.
size_t depthOf(std::string_view s) {
  size_t open = 0, deepest = 0;
  bool inString = false, escape = false;
  for (char c : s) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') continue;
    if (c == ']' || c == '}') {
      if (open > 0) --open;
      continue;
    }
    deepest = std::max(deepest, open);
    if (c == '[' || c == '{') ++open;
    else if (c == '"') inString = true;
  }
  return deepest;
}

constexpr int kBound = 128;  // the scanner's default bound

// The bound kept: what the scanner takes nests within it, and text within it reads the same with the bound as
// without (only text past the bound can be refused for its depth).
void checkDepth(std::string_view s) {
  auto n = eth::rpc::scanValue(s);
  if (n) check(depthOf(s.substr(0, *n)) <= size_t(kBound));
  size_t streamed = 0;
  const auto state = eth::rpc::scanStream(s, streamed);
  if (state == eth::rpc::ScanState::Complete) check(depthOf(s.substr(0, streamed)) <= size_t(kBound));
  if (depthOf(s) > size_t(kBound)) return;
  constexpr int kNone = 1 << 20;
  auto unbounded = eth::rpc::scanValue(s, kNone);
  check(n.has_value() == unbounded.has_value() && (!n || *n == *unbounded));
  size_t streamedUnbounded = 0;
  check(eth::rpc::scanStream(s, streamedUnbounded, kNone) == state);
  if (state == eth::rpc::ScanState::Complete) check(streamed == streamedUnbounded);
}

// A raw member text is exactly one value.
void whole(std::string_view raw) {
  auto n = eth::rpc::scanValue(raw);
  check(n && *n == raw.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  checkDepth(s);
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
