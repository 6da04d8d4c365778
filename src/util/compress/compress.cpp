/*
 * Runs zlib's streaming calls over a whole buffer held in memory. Both directions feed input in
 * pieces, write into a vector that grows when full, and trim it to the bytes used at the end.
 * Compress loops until deflate reports the end of the stream; Decompress loops until inflate does,
 * checking the output limit after each step. Once a stream is initialised, each way out has to
 * release the zlib state.
 */
#include "src/util/compress/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vyn::util::compress {

namespace {

// In zlib's convention 15 is the largest window (32 KiB), adding 16 selects the gzip wrapper, and
// a negative value means no wrapper.
int windowBits(Format f) {
  switch (f) {
    case Format::Gzip: return 15 + 16;
    case Format::Zlib: return 15;
    case Format::Raw: return -15;
  }
  return 15;
}

const char* name(Format f) {
  switch (f) {
    case Format::Gzip: return "gzip";
    case Format::Zlib: return "zlib";
    case Format::Raw: return "flate";
  }
  return "";
}

std::string zerr(Format f, const z_stream& zs, int rc) {
  std::string s = name(f);
  s += ": ";
  if (rc == Z_DATA_ERROR && zs.msg != nullptr) {
    s += zs.msg;
  } else if (rc == Z_BUF_ERROR) {
    s += "unexpected EOF";
  } else if (zs.msg != nullptr) {
    s += zs.msg;
  } else {
    s += "error " + std::to_string(rc);
  }
  return s;
}

// Input of any size, fed in pieces zlib's 32-bit counters can take.
constexpr std::size_t kPiece = UINT_MAX / 2;

}  // namespace

std::expected<Bytes, std::string> Compress(BytesView in, Format f, int level) {
  if (level < kHuffmanOnly || level > kBestCompression)
    return std::unexpected("compress: invalid level " + std::to_string(level));
  z_stream zs{};
  // In zlib Huffman-only coding is a strategy, not a level, so -2 is turned into that strategy
  // with the default level.
  int strategy = level == kHuffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  int zlevel = level == kHuffmanOnly ? Z_DEFAULT_COMPRESSION : level;
  if (int rc = deflateInit2(&zs, zlevel, Z_DEFLATED, windowBits(f), 8, strategy); rc != Z_OK)
    return std::unexpected(zerr(f, zs, rc));
  // The bound covers the first piece only; a longer input relies on the doubling below.
  Bytes out(deflateBound(&zs, static_cast<uLong>(std::min(in.size(), kPiece))) + 64);
  std::size_t used = 0;
  std::size_t pos = 0;
  int rc;
  // The body runs once even for empty input, which still needs Z_FINISH to produce a valid empty
  // stream.
  do {
    std::size_t take = std::min(in.size() - pos, kPiece);
    zs.next_in = const_cast<Bytef*>(in.data() + pos);
    zs.avail_in = static_cast<uInt>(take);
    pos += take;
    int flush = pos == in.size() ? Z_FINISH : Z_NO_FLUSH;
    // A filled output window may mean more is pending, so deflate is called again before the next
    // piece. The last piece goes on until Z_STREAM_END.
    do {
      if (used == out.size()) out.resize(out.size() * 2);
      std::size_t room = std::min(out.size() - used, kPiece);
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      used += room - zs.avail_out;
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return std::unexpected(zerr(f, zs, rc));
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (pos < in.size());
  deflateEnd(&zs);
  out.resize(used);
  return out;
}

std::expected<Bytes, std::string> Decompress(BytesView in, Format f, std::size_t maxOutput) {
  z_stream zs{};
  if (int rc = inflateInit2(&zs, windowBits(f)); rc != Z_OK) return std::unexpected(zerr(f, zs, rc));
  Bytes out;
  // Starts from a guess of four times the input. With 100 bytes in and a limit of 1000, the buffer
  // goes 400, 800, 1001.
  out.resize(std::min<std::size_t>(std::max<std::size_t>(in.size() * 4, 256), maxOutput + 1));
  std::size_t used = 0;
  std::size_t pos = 0;
  // The message is built before this runs, so zlib's error text is read before the state is
  // released.
  auto fail = [&](std::string msg) {
    inflateEnd(&zs);
    return std::unexpected(std::move(msg));
  };
  if (in.empty()) return fail(std::string(name(f)) + ": unexpected EOF");
  for (;;) {
    std::size_t take = std::min(in.size() - pos, kPiece);
    zs.next_in = const_cast<Bytef*>(in.data() + pos);
    zs.avail_in = static_cast<uInt>(take);
    // room for one byte past the limit tells an output of exactly maxOutput from a larger one
    if (used == out.size()) {
      if (out.size() > maxOutput) return fail("compress: decompressed data exceeds " + std::to_string(maxOutput) + " bytes");
      out.resize(std::min(out.size() * 2, maxOutput + 1));
    }
    std::size_t room = std::min(out.size() - used, kPiece);
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used += room - zs.avail_out;
    // Inflate can stop with input left when the output is full; counting only what it consumed
    // offers the rest again next round.
    pos += take - zs.avail_in;
    if (used > maxOutput) return fail("compress: decompressed data exceeds " + std::to_string(maxOutput) + " bytes");
    if (rc == Z_STREAM_END) {
      if (f != Format::Gzip || pos == in.size()) break;
      // another gzip member follows
      if (int r = inflateReset(&zs); r != Z_OK) return fail(zerr(f, zs, r));
      continue;
    }
    if (rc == Z_NEED_DICT) return fail(std::string(name(f)) + ": preset dictionary not supported");
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) return fail(zerr(f, zs, rc));
    // Spare output room with no input left means the stream is cut short. Without spare room the
    // loop goes on and grows the buffer first.
    if (rc == Z_BUF_ERROR && pos == in.size() && zs.avail_out != 0)
      return fail(std::string(name(f)) + ": unexpected EOF");
    if (pos == in.size() && zs.avail_out != 0 && rc == Z_OK) {
      // all input consumed without reaching the end of the stream
      return fail(std::string(name(f)) + ": unexpected EOF");
    }
  }
  inflateEnd(&zs);
  out.resize(used);
  return out;
}

}  // namespace vyn::util::compress
