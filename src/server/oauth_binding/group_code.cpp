/*
 * Recovers the runtime code held inside the creation bytecode of two access-group contracts and
 * compares code from the chain with it, byte for byte. The first IsKnownGroupCode call decodes the
 * creation hex and fills a static table, which later calls only read.
 */
#include "src/server/oauth_binding/group_code.hpp"

#include <algorithm>
#include <vector>

#include "eth/common/hex.hpp"
#include "src/contracts/build/20190331/BaseAccessControlGroup.hpp"
#include "src/contracts/build/BaseAccessControlGroup.hpp"

namespace vyn::server::oauth_binding {

namespace {

// The value of a PUSH1..PUSH4 that ends right before position end, and where the push starts.
std::optional<std::pair<size_t, size_t>> pushBefore(eth::BytesView c, size_t end) {
  for (size_t n = 1; n <= 4; ++n) {
    if (end < n + 1) break;
    // A push of n bytes takes n + 1, its opcode first, and the shortest match wins. For 61 01 2c
    // the byte at width 1 is 01, no push; width 2 finds 61, PUSH2, and gives 300.
    const size_t at = end - n - 1;
    if (c[at] != 0x60 + (n - 1)) continue;
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | c[at + 1 + i];
    return std::pair{v, at};
  }
  return std::nullopt;
}

struct KnownCodes {
  std::vector<eth::Bytes> creations;
  std::vector<eth::BytesView> runtimes;
  KnownCodes() {
    for (std::string_view hex : {contracts::build::BaseAccessControlGroupBin,
                                 contracts::build::v20190331::BaseAccessControlGroupBin}) {
      auto b = eth::fromHex0x(hex);
      if (b && !b->empty()) creations.push_back(std::move(*b));
    }
    // The runtimes are views into creations, so that list must be complete first and stay
    // unchanged afterwards.
    for (const auto& c : creations)
      if (auto r = RuntimeOfCreation(c)) runtimes.push_back(*r);
  }
};

}  // namespace

std::optional<eth::BytesView> RuntimeOfCreation(eth::BytesView c) {
  // PUSH1 0 CODECOPY PUSH1 0 RETURN
  static constexpr uint8_t tail[] = {0x60, 0x00, 0x39, 0x60, 0x00, 0xf3};
  auto it = c.begin();
  while (true) {
    it = std::search(it, c.end(), std::begin(tail), std::end(tail));
    if (it == c.end()) return std::nullopt;
    const size_t pos = size_t(it - c.begin());
    // Moves past this match before any check, so that a rejected tail cannot be found again
    // forever.
    ++it;
    auto offset = pushBefore(c, pos);
    if (!offset || offset->second == 0 || c[offset->second - 1] != 0x80) continue;  // DUP1
    auto length = pushBefore(c, offset->second - 1);
    if (!length) continue;
    if (offset->first > pos && offset->first + length->first == c.size() && length->first > 0)
      return c.subspan(offset->first, length->first);
  }
}

bool IsKnownGroupCode(eth::BytesView code) {
  static const KnownCodes known;
  return std::any_of(known.runtimes.begin(), known.runtimes.end(),
                     [&](eth::BytesView r) { return std::ranges::equal(r, code); });
}

}  // namespace vyn::server::oauth_binding
