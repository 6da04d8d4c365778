#pragma once
// gzip, zlib and raw DEFLATE over zlib. Decompression always takes a limit on the size of its output, so
// that a small hostile input cannot expand without bound.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vyn::util::compress {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

enum class Format {
  Gzip,  // RFC 1952; concatenated members are read as one stream
  Zlib,  // RFC 1950
  Raw,   // RFC 1951, no header or checksum
};

inline constexpr int kHuffmanOnly = -2;
inline constexpr int kDefaultCompression = -1;
inline constexpr int kNoCompression = 0;
inline constexpr int kBestSpeed = 1;
inline constexpr int kBestCompression = 9;

// Compresses at a level from kHuffmanOnly to kBestCompression; other levels fail ("compress: invalid level 10").
std::expected<Bytes, std::string> Compress(BytesView in, Format f, int level = kDefaultCompression);

// Decompresses one stream (gzip: all concatenated members). Fails on a corrupt or truncated stream, and
// with "compress: decompressed data exceeds <maxOutput> bytes" as soon as the output would pass the limit.
// Bytes after the end of a zlib or raw stream are ignored; after a gzip member they must be another member.
std::expected<Bytes, std::string> Decompress(BytesView in, Format f, std::size_t maxOutput);

}  // namespace vyn::util::compress
