#pragma once
// The system's CBOR form of tree values: canonical (map keys in ascending byte order), with extension tags
// that keep the system's own types when they travel inside free-form maps:
//   40 ID    byte string of the ID's raw bytes (code byte + payload)
//   41 Hash  byte string of the hash's text ("" for no hash)
//   42 Link  the link's CBOR map
//   43 UTC   byte string of the 9-byte binary form ("" for the zero time)
// Maps read back as text-keyed maps, byte strings as link::ByteString, integers as signed 64-bit values
// (unsigned above the signed range). Decoding is bounded in depth.
#include <cstdint>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"
#include "src/format/structured/tree.hpp"

namespace vyn::format::codecs {

inline constexpr uint64_t CBORCustomTagsStart = 40;
inline constexpr uint64_t TagID = CBORCustomTagsStart + 0;
inline constexpr uint64_t TagHash = CBORCustomTagsStart + 1;
inline constexpr uint64_t TagLink = CBORCustomTagsStart + 2;
inline constexpr uint64_t TagUTC = CBORCustomTagsStart + 3;

errors::Result<eth::Bytes> EncodeCBOR(const structured::Tree& v);
void appendCBOR(const structured::Tree& v, eth::Bytes& out, errors::Err& err);
// Reads one value from the front of data; `used` receives the bytes it took (bytes after it are the
// caller's concern).
errors::Result<structured::Tree> DecodeCBOR(eth::BytesView data, size_t* used = nullptr);

}  // namespace vyn::format::codecs
