#include "eth/common/keccak.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "eth/common/hex.hpp"

namespace eth {

TEST(Keccak256, KnownVectorsAndStreaming) {
  EXPECT_EQ(toHex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(toHex(keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Lengths around the 136-byte rate, hashed whole and in uneven pieces, must agree.
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
  for (size_t len : {135u, 136u, 137u, 272u, 1000u}) {
    auto whole = keccak256(std::string_view(data).substr(0, len));
    Keccak256 k;
    for (size_t off = 0; off < len;) {
      size_t step = std::min<size_t>(len - off, 1 + off % 61);
      k.update(asBytes(std::string_view(data).substr(off, step)));
      off += step;
    }
    EXPECT_EQ(k.finish(), whole) << len;
  }
  EXPECT_EQ(toHex(keccak256(std::string(200, 'a'))),
            toHex(Keccak256().update(asBytes(std::string(100, 'a'))).update(asBytes(std::string(100, 'a'))).finish()));
  // An empty update (a view with a null pointer) after a partial block changes nothing.
  EXPECT_EQ(Keccak256().update(asBytes("ab")).update(BytesView()).update(asBytes("c")).finish(), keccak256("abc"));
}

namespace {
// Keccak-256 straight from the plain textbook loops (rotation offsets from the (t+1)(t+2)/2 rule, round
// constants from the LFSR, byte-wise absorption): slow, but sharing nothing with the unrolled code.
Hash32 referenceKeccak256(BytesView in) {
  uint64_t a[5][5] = {};
  auto lfsr = [state = uint8_t(1)]() mutable {
    const bool bit = state & 1;
    state = uint8_t((state << 1) ^ ((state & 0x80) ? 0x71 : 0));
    return bit;
  };
  uint64_t rc[24] = {};
  for (auto& c : rc)
    for (int j = 0; j < 7; ++j)
      if (lfsr()) c |= uint64_t(1) << ((1 << j) - 1);
  int rot[5][5] = {};
  for (int t = 0, x = 1, y = 0; t < 24; ++t) {
    rot[x][y] = ((t + 1) * (t + 2) / 2) % 64;
    const int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx, y = ny;
  }
  auto rol = [](uint64_t v, int n) { return n ? (v << n) | (v >> (64 - n)) : v; };
  auto permute = [&] {
    for (int r = 0; r < 24; ++r) {
      uint64_t c[5], b[5][5];
      for (int x = 0; x < 5; ++x) c[x] = a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4];
      for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y) a[x][y] ^= c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
      for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y) b[y][(2 * x + 3 * y) % 5] = rol(a[x][y], rot[x][y]);
      for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y) a[x][y] = b[x][y] ^ (~b[(x + 1) % 5][y] & b[(x + 2) % 5][y]);
      a[0][0] ^= rc[r];
    }
  };
  Bytes msg(in.begin(), in.end());
  msg.push_back(0x01);
  while (msg.size() % 136) msg.push_back(0);
  msg.back() |= 0x80;
  for (size_t off = 0; off < msg.size(); off += 136) {
    for (size_t i = 0; i < 136; ++i) a[(i / 8) % 5][(i / 8) / 5] ^= uint64_t(msg[off + i]) << (8 * (i % 8));
    permute();
  }
  Hash32 out;
  for (size_t i = 0; i < 32; ++i) out[i] = uint8_t(a[(i / 8) % 5][(i / 8) / 5] >> (8 * (i % 8)));
  return out;
}
}  // namespace

// Every length up to three blocks and then some, hashed at once and streamed, against the reference.
TEST(Keccak256, MatchesReferenceAtEveryLength) {
  ASSERT_EQ(toHex(referenceKeccak256(asBytes(std::string_view("abc")))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  Bytes data(420);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  for (size_t len = 0; len <= data.size(); ++len) {
    const BytesView in(data.data(), len);
    const Hash32 want = referenceKeccak256(in);
    ASSERT_EQ(keccak256(in), want) << len;
    Keccak256 k;
    k.update(in.first(len / 3)).update(in.subspan(len / 3));
    ASSERT_EQ(k.finish(), want) << len;
  }
}

// Every permutation and block-absorption variant this CPU runs (the hash uses only the best of them), on
// blocks absorbed several at once, one at once, and through the permutation alone, against the reference.
TEST(Keccak256, EveryVariantMatchesTheReference) {
  Bytes data(136 * 5 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  const Hash32 want = referenceKeccak256(data);
  auto xorBlock = [](uint64_t* st, const uint8_t* p) {
    for (int i = 0; i < 17; ++i) {
      uint64_t lane;
      std::memcpy(&lane, p + 8 * i, 8);
      st[i] ^= lane;
    }
  };
  ASSERT_FALSE(detail::keccakVariants().empty());
  for (const auto& v : detail::keccakVariants()) {
    SCOPED_TRACE(v.name);
    uint64_t st[25] = {};
    v.absorb(st, data.data(), 3);
    v.absorb(st, data.data() + 3 * 136, 1);
    v.absorb(st, data.data(), 0);
    xorBlock(st, data.data() + 4 * 136);
    v.permute(st);
    uint8_t last[136] = {};
    std::memcpy(last, data.data() + 5 * 136, 17);
    last[17] ^= 0x01, last[135] ^= 0x80;
    xorBlock(st, last);
    v.permute(st);
    Hash32 got;
    std::memcpy(got.data(), st, 32);
    EXPECT_EQ(toHex(got), toHex(want));
    // One block from the empty state: the last 17 bytes alone, padded.
    uint64_t digest[4];
    v.digest(digest, last);
    std::memcpy(got.data(), digest, 32);
    EXPECT_EQ(toHex(got), toHex(referenceKeccak256(BytesView(data.data() + 5 * 136, 17))));
  }
}

}  // namespace eth
