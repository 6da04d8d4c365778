// Address texts as callers give them (an identifier of any code, or 40 hexadecimal digits with or without
// "0x"), and bytes32 call results as text: an address that reads prints as an identifier and as hex that
// read back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eth/common/hex.hpp"
#include "src/ethutils/conversions.hpp"

namespace ethutils = vyn::ethutils;
namespace id = vyn::format::id;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // address texts are short; longer ones are only Base58 work
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = ethutils::UnkStringToAddress(text)) {
    auto viaHex = ethutils::UnkStringToAddress(eth::toHex0x(a->view()));
    auto viaId = ethutils::IdStringToAddress(id::NewID(id::Q, a->view()).String());
    if (!viaHex || *viaHex != *a || !viaId || *viaId != *a) std::abort();
  }
  (void)ethutils::IdStringToAddress(text);
  if (size >= 32) {
    std::array<uint8_t, 32> word;
    std::copy(data, data + 32, word.begin());
    (void)ethutils::Bytes32ToString(word);
  }
  return 0;
}
