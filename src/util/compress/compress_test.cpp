/*
 * Exercises both directions together and apart. Round trips pair each format with each level,
 * while fixed byte strings test decompression without relying on Compress. Damaged copies of good
 * streams must fail, and a highly compressible block probes the output limit from both sides.
 */
#include "src/util/compress/compress.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vyn::util::compress {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 1 MiB: above the round-trip inputs, below the 4 MiB block used for the size guard.
constexpr std::size_t kLimit = 1 << 20;

TEST(CompressTest, RoundTripEveryFormatAndLevel) {
  Bytes text;
  // Only 37 distinct lines occur in about 63 KB, so matching repeated strings pays off well.
  for (int i = 0; i < 2000; ++i) {
    auto line = "line " + std::to_string(i % 37) + " of some repetitive text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  const Bytes inputs[] = {{}, bytesOf("x"), text};
  for (Format f : {Format::Gzip, Format::Zlib, Format::Raw}) {
    for (int level = kHuffmanOnly; level <= kBestCompression; ++level) {
      for (const auto& in : inputs) {
        auto c = Compress(in, f, level);
        ASSERT_TRUE(c) << c.error();
        // Level 0 stores the data and Huffman-only coding finds no repeats, so neither is held to
        // the ratio; tiny inputs can grow from the wrapper.
        if (level > 0 && in.size() > 1000) {
          EXPECT_LT(c->size(), in.size() / 4);
        }
        auto d = Decompress(*c, f, kLimit);
        ASSERT_TRUE(d) << d.error() << " level " << level;
        EXPECT_EQ(*d, in);
      }
    }
  }
}

TEST(CompressTest, ReadsStreamsOfOtherWriters) {
  struct Case {
    Format f;
    Bytes in;
    std::string text;
  } cases[] = {
      {Format::Gzip,
       {31, 139, 8, 0, 0, 0, 0, 0, 2, 3, 203, 72, 205, 201, 201, 87, 72, 175, 202, 44, 0, 0, 25, 106, 210, 223, 10, 0, 0, 0},
       "hello gzip"},
      {Format::Zlib, {120, 156, 203, 72, 205, 201, 201, 87, 168, 202, 201, 76, 2, 0, 21, 149, 3, 230}, "hello zlib"},
      {Format::Raw, {203, 72, 205, 201, 201, 87, 40, 74, 44, 7, 0}, "hello raw"},
  };
  for (const auto& c : cases) {
    auto d = Decompress(c.in, c.f, kLimit);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(std::string(d->begin(), d->end()), c.text);
  }
  // concatenated gzip members read as one stream
  Bytes two = cases[0].in;
  two.insert(two.end(), cases[0].in.begin(), cases[0].in.end());
  auto d = Decompress(two, Format::Gzip, kLimit);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(std::string(d->begin(), d->end()), "hello gziphello gzip");
}

TEST(CompressTest, RejectsBadInput) {
  auto good = *Compress(bytesOf("some text to compress, some text to compress"), Format::Gzip, 6);
  Bytes badCrc = good;
  // A gzip member ends with a 4-byte CRC and a 4-byte length, so the sixth byte from the end lies
  // in the CRC.
  badCrc[badCrc.size() - 6] ^= 1;
  // Cuts into the length field: the text itself is complete, yet the stream must still be refused.
  Bytes truncated(good.begin(), good.end() - 3);
  Bytes trailing = good;
  // One byte is too short for another member's header, so reading on ends in an unexpected end of
  // input.
  trailing.push_back(0x42);
  auto zl = *Compress(bytesOf("abc"), Format::Zlib, 6);
  Bytes zlBadSum = zl;
  // The last byte belongs to the Adler-32 checksum that closes a zlib stream.
  zlBadSum.back() ^= 1;
  // The raw case strips the 2-byte zlib header and 4-byte checksum, plus one byte of the deflate
  // data itself.
  struct Case {
    const char* name;
    Bytes in;
    Format f;
  } cases[] = {
      {"gzip checksum", badCrc, Format::Gzip},
      {"gzip truncated", truncated, Format::Gzip},
      {"gzip garbage after member", trailing, Format::Gzip},
      {"zlib read as gzip", zl, Format::Gzip},
      {"zlib checksum", zlBadSum, Format::Zlib},
      {"empty", {}, Format::Zlib},
      {"raw truncated", Bytes(zl.begin() + 2, zl.end() - 5), Format::Raw},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decompress(c.in, c.f, kLimit)) << c.name;
  EXPECT_EQ(Compress(bytesOf("x"), Format::Gzip, 10).error(), "compress: invalid level 10");
  EXPECT_FALSE(Compress(bytesOf("x"), Format::Gzip, -3));
}

TEST(CompressTest, SizeGuard) {
  Bytes zeros(4 << 20, 0);  // 4 MiB of zeros compress to a few KiB
  for (Format f : {Format::Gzip, Format::Zlib, Format::Raw}) {
    auto bomb = *Compress(zeros, f, kBestCompression);
    ASSERT_LT(bomb.size(), 8192u);
    auto d = Decompress(bomb, f, kLimit);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "compress: decompressed data exceeds 1048576 bytes");
    // exactly at the limit is fine
    auto exact = Decompress(bomb, f, zeros.size());
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), zeros.size());
    // One byte under the true size of 4194304 must fail, which pins the limit to the exact byte.
    EXPECT_FALSE(Decompress(bomb, f, zeros.size() - 1));
  }
}

}  // namespace
}  // namespace vyn::util::compress
