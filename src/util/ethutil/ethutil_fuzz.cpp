// Hexadecimal and identifier texts to chain addresses: an address that reads from hex reads the same from
// its own hex text, and from the identifier that holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eth/common/hex.hpp"
#include "src/util/ethutil/ethutil.hpp"

namespace ethutil = vyn::util::ethutil;
namespace id = vyn::format::id;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // address texts are short; longer ones are only Base58 work
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = ethutil::HexToAddress(text)) {
    auto back = ethutil::HexToAddress(eth::toHex0x(a->view()));
    if (!back || *back != *a) std::abort();
    if (ethutil::IDToAddress(ethutil::AddressToID(*a, id::Tenant)) != *a) std::abort();
  }
  if (auto a = ethutil::IDStringToAddress(text)) {
    auto again = ethutil::IDStringToAddress(ethutil::AddressToID(*a, id::Q).String());
    if (!again || *again != *a) std::abort();
  }
  return 0;
}
