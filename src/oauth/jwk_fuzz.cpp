// Provider key sets (JWKS): every key that reads is usable for a signature check (which fails on made-up
// data and does not crash).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/oauth/jwk.hpp"

namespace detail = vyn::oauth::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = detail::ParseKeySet(text);
  if (!set) return 0;
  const uint8_t sig[256] = {1};
  for (const auto& [kid, key] : *set) {
    if (kid.empty() || !key.pkey) std::abort();
    if (detail::VerifySignature(key, "RS256", "header.payload", sig)) std::abort();
    (void)detail::VerifySignature(key, "ES256", "header.payload", sig);
  }
  return 0;
}
