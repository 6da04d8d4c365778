// The reader that cuts an IPC or standard-stream byte stream into messages, fed a hostile stream whole and cut
// into pieces. However the stream is cut, the same messages come out, in the same order, up to the same first
// refusal; each is one whole JSON object or array within the bound, and no more than the bound is ever held.
// And the bounds are kept both ways: read from the stream itself, each object or array that scans as one value
// within the depth bound and no longer than the size bound is handed out in turn, and the first one longer is
// refused as too large; so a message at either bound is read and one past it refused.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/rpc/stream_reader.hpp"

namespace {

using eth::rpc::JsonFramer;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> messages;  // up to the first refusal
  std::optional<JsonFramer::Step> refused;
};

// Feeds the stream in pieces of the given sizes (the last piece takes the rest).
Outcome feed(std::string_view s, size_t maxMessage, const std::vector<size_t>& pieces) {
  JsonFramer r(maxMessage);
  Outcome out;
  size_t at = 0, i = 0;
  do {
    const size_t n = i < pieces.size() ? std::min(pieces[i], s.size() - at) : s.size() - at;
    auto step = r.add(s.substr(at, n), [&](std::string_view m) {
      check(!m.empty() && (m.front() == '{' || m.front() == '[') && m.size() <= maxMessage);
      auto whole = eth::rpc::scanValue(m, JsonFramer::kMaxDepth);
      check(whole && *whole == m.size());
      if (!out.refused) out.messages.emplace_back(m);
    });
    check(r.held() <= maxMessage);
    if (step != JsonFramer::Step::Ok && !out.refused) out.refused = step;
    at += n;
    ++i;
  } while (at < s.size());
  return out;
}

// The messages a stream holds by its own text, up to the first one that does not scan (as far as that tells);
// `tooLarge` when what stops them is a whole value longer than the bound.
struct Expected {
  std::vector<std::string> messages;
  bool tooLarge = false;
};
Expected expected(std::string_view s, size_t maxMessage) {
  Expected out;
  for (;;) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    if (s.empty() || (s.front() != '{' && s.front() != '[')) return out;
    auto n = eth::rpc::scanValue(s, JsonFramer::kMaxDepth);
    if (!n) return out;
    if (*n > maxMessage) {
      out.tooLarge = true;
      return out;
    }
    out.messages.emplace_back(s.substr(0, *n));
    s.remove_prefix(*n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte sets the bound, the second how the stream is cut.
  const size_t maxMessage = 8 + size_t(data[0]) * 8;
  const size_t cut = 1 + data[1] % 17;
  const std::string_view s(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = feed(s, maxMessage, {});
  const Expected plain = expected(s, maxMessage);
  check(whole.messages.size() >= plain.messages.size() &&
        std::equal(plain.messages.begin(), plain.messages.end(), whole.messages.begin()));
  if (plain.tooLarge) check(whole.messages.size() == plain.messages.size() && whole.refused == JsonFramer::Step::TooLarge);
  std::vector<size_t> even(s.size() / cut + 1, cut), bytes(s.size(), 1), halves{s.size() / 2};
  for (const auto* pieces : {&even, &bytes, &halves}) {
    const Outcome cutUp = feed(s, maxMessage, *pieces);
    check(cutUp.messages == whole.messages);
    check(cutUp.refused == whole.refused);
  }
  return 0;
}
