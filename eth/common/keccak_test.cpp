#include "eth/common/keccak.hpp"

#include <gtest/gtest.h>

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

}  // namespace eth
