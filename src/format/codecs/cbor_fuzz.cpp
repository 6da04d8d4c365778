// CBOR of arbitrary bytes, through the item reader and through the typed reader with the system's tags.
// What reads writes back to bytes that read to the same thing: the second writing equals the first (bytes
// are compared rather than items, as NaN is not equal to itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/format/codecs/cbor_raw.hpp"
#include "src/format/codecs/codecs.hpp"

namespace codecs = vyn::format::codecs;
namespace cbor = vyn::format::codecs::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eth::BytesView in(data, size);

  size_t used = 0;
  if (auto item = cbor::read(in, &used)) {
    if (used == 0 || used > size) std::abort();
    const eth::Bytes once = cbor::write(*item);
    auto again = cbor::read(once);
    if (!again || cbor::write(*again) != once) std::abort();
  }

  used = 0;
  if (auto tree = codecs::DecodeCBOR(in, &used)) {
    if (used == 0 || used > size) std::abort();
    if (auto once = codecs::EncodeCBOR(*tree)) {
      auto back = codecs::DecodeCBOR(*once);
      if (!back) std::abort();
      auto twice = codecs::EncodeCBOR(*back);
      if (!twice || *twice != *once) std::abort();
    }
  }
  return 0;
}
