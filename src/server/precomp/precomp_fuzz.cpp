// MakeIDString (0x..ff) on arbitrary input, on a node past the legacy blocks and on one before them. An
// answer is always the fixed layout: the legacy word, or a text word pair holding an identifier text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "src/server/precomp/precomp.hpp"

namespace precomp = vyn::server::precomp;

namespace {

struct Context final : precomp::IChainContext {
  int64_t block;
  uint64_t network;
  Context(int64_t b, uint64_t n) : block(b), network(n) {}
  int64_t CurrentBlock() const override { return block; }
  uint64_t NetworkId() const override { return network; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const precomp::MakeIDString current(std::make_shared<Context>(100000, precomp::kLegacyNetworkId));
  static const precomp::MakeIDString legacy(std::make_shared<Context>(10, precomp::kLegacyNetworkId));
  static const precomp::MakeIDString none(nullptr);
  if (size == 0) return 0;
  // The first byte, when odd, puts the contract's own selector in front, so that the rest is what varies.
  eth::Bytes in;
  if (data[0] & 1) {
    const auto& s = precomp::selectors().makeId;
    in.assign(s.begin(), s.end());
  }
  in.insert(in.end(), data + 1, data + size);
  for (const auto* c : {&current, &none}) {
    auto out = c->Run(in);
    if (out && (out->size() != 64 || (*out)[31] > 32)) std::abort();
  }
  auto old = legacy.Run(in);
  if (old && old->size() != 32) std::abort();
  return 0;
}
