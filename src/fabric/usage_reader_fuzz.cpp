// Usage parts as content nodes write them. The first byte holds the reader's flags (seekable, removeRec,
// convertRec) and whether the rest is the part itself (a zlib stream) or the decompressed bytes of one,
// which the target compresses so that the CBOR rows and their records are what varies. Limits are those of
// the node scaled down, so that every input stays quick; a part over them fails cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/fabric/usage_reader.hpp"
#include "src/util/compress/compress.hpp"

namespace fabric = vyn::fabric;
namespace compress = vyn::util::compress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  eth::BytesView rest(data + 1, size - 1);
  eth::Bytes part;
  if (flags & 8) {
    auto z = compress::Compress(rest, compress::Format::Zlib);
    if (!z) std::abort();
    part = std::move(*z);
  } else {
    part.assign(rest.begin(), rest.end());
  }
  fabric::UsageReadLimits lim;
  lim.maxPartSize = 1 << 20;
  lim.minDecompressed = 1 << 16;
  lim.maxDecompressed = 1 << 20;
  lim.maxItems = 1 << 14;
  auto rows = fabric::readUnpackPart(part, flags & 1, flags & 2, flags & 4, lim);
  if (rows)
    for (const auto& r : *rows)
      if (r.empty()) std::abort();  // empty rows are dropped

  fabric::RecMapConverter rec;
  (void)fabric::ReadPart(part, flags & 1, rec, lim);
  return 0;
}
