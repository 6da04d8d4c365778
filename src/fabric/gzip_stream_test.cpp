/*
 * Sends text and noise through the gzip writer and the pipe between two threads, and gives
 * malformed input to the gzip reader. The writer's sink is the pipe's Write, so its output moves
 * only as the test thread reads, and both sides have to run at once. The results cover a full
 * round trip, a reader that leaves early, and streams that are no gzip or are cut short.
 */
#include "src/fabric/gzip_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/util/compress/compress.hpp"

namespace vyn::fabric {
namespace {

TEST(GzipStream, RoundTripThroughThePipe) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\n";
  Pipe pipe;
  std::jthread writer([&] {
    GzipWriter gz([&](eth::BytesView b) { return pipe.Write(b); });
    for (size_t off = 0; off < data.size(); off += 1000)
      if (auto e = gz.Write(eth::asBytes(std::string_view(data).substr(off, 1000)))) return pipe.CloseWrite(e);
    if (auto e = gz.Close()) return pipe.CloseWrite(e);
    pipe.CloseWrite();
  });
  eth::Bytes compressed;
  uint8_t buf[333];
  for (;;) {
    auto n = pipe.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    compressed.insert(compressed.end(), buf, buf + *n);
  }
  writer.join();
  // Standard gzip, readable by the one-shot decompressor and by the streaming reader.
  auto whole = util::compress::Decompress(compressed, util::compress::Format::Gzip, data.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), data);
  auto r = GzipReader::Open(compressed);
  ASSERT_TRUE(r);
  std::string back;
  for (;;) {
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(back, data);
}

TEST(GzipStream, WriterTaskEndsWhenTheReaderCloses) {
  Pipe pipe;
  errors::Err writeErr;
  std::jthread writer([&] {
    GzipWriter gz([&](eth::BytesView b) { return pipe.Write(b); });
    eth::Bytes noise(1000);
    for (uint32_t i = 0;; ++i) {  // an endless source of poorly compressible data
      // i is also the state of a linear congruential generator; its unsigned overflow is well
      // defined, and bits 16 to 23 vary better than the lowest ones.
      for (auto& x : noise) x = uint8_t((i = i * 1103515245 + 12345) >> 16);
      if (auto e = gz.Write(noise)) {
        writeErr = e;
        return pipe.CloseWrite(e);
      }
    }
  });
  uint8_t buf[64];
  ASSERT_TRUE(pipe.Read(buf));
  pipe.CloseRead();
  writer.join();  // would hang if the blocked write were not released
  ASSERT_TRUE(writeErr);
  // The pipe's error has to come back through the sink and gz.Write with its text intact.
  EXPECT_EQ(writeErr->Message(), "io: read/write on closed pipe");
  EXPECT_FALSE(pipe.Read(buf));
}

TEST(GzipStream, ReaderRefusesBadStreams) {
  EXPECT_FALSE(GzipReader::Open(eth::Bytes{'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', '!', '!', '!'}));
  EXPECT_FALSE(GzipReader::Open(eth::Bytes{0x1f, 0x8b}));
  auto full = util::compress::Compress(eth::Bytes(5000, 'a'), util::compress::Format::Gzip);
  ASSERT_TRUE(full);
  // Half the stream still holds the whole header, so Open succeeds and the cut has to surface in
  // Read.
  eth::Bytes cut(full->begin(), full->begin() + long(full->size() / 2));
  auto r = GzipReader::Open(cut);
  ASSERT_TRUE(r);
  uint8_t buf[10000];
  // Starts at 1 so that Read runs at least once; ending on 0 would mean the cut went unnoticed.
  errors::Result<size_t> n = size_t(1);
  while (n && *n > 0) n = (*r)->Read(buf);
  EXPECT_FALSE(n);
}

}  // namespace
}  // namespace vyn::fabric
