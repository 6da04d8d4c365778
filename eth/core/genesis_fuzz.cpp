// A genesis file as an operator hands it to the node. One that reads must build its block, and written
// back as JSON it must read as the same genesis with the same block hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eth/core/genesis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto g = eth::core::Genesis::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!g) return 0;
  auto block = g->toBlock();
  auto again = eth::core::Genesis::parse(g->toJson().dump());
  if (!again || !(*again == *g)) std::abort();
  auto hash = g->hash();
  auto hashAgain = again->hash();
  if (bool(hash) != bool(block) || bool(hashAgain) != bool(hash)) std::abort();
  if (hash && *hash != *hashAgain) std::abort();
  return 0;
}
