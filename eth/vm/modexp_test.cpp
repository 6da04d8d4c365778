#include "eth/vm/modexp.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>

#include "eth/common/hex.hpp"

namespace eth::vm {
namespace {

// base^exp mod mod by OpenSSL (another library than the one behind the contract), mod.size() bytes.
Bytes reference(const Bytes& b, const Bytes& e, const Bytes& m) {
  Bytes want(m.size(), 0);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> B(BN_bin2bn(b.data(), int(b.size()), nullptr), BN_free),
      E(BN_bin2bn(e.data(), int(e.size()), nullptr), BN_free), M(BN_bin2bn(m.data(), int(m.size()), nullptr), BN_free),
      R(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (BN_is_zero(M.get())) return want;
  if (BN_is_one(M.get()))
    BN_zero(R.get());
  else
    EXPECT_EQ(BN_mod_exp(R.get(), B.get(), E.get(), M.get(), ctx.get()), 1);
  if (!m.empty()) EXPECT_EQ(BN_bn2binpad(R.get(), want.data(), int(m.size())), int(m.size()));
  return want;
}

Bytes randomBytes(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& x : out) x = uint8_t(rng());
  return out;
}

// The stepped way (Montgomery's form for odd moduli, a product and a division past 64 limbs, odd and
// power-of-two parts put together for even moduli) against the reference, on the shapes where such code
// goes wrong: moduli 0, 1, 2, 2^k, with leading zero bytes, at and around the limb and form boundaries,
// bases above the modulus or zero, exponents 0 and 1.
TEST(Modexp, TheSteppedWayAgreesWithAnotherLibrary) {
  auto h = [](const char* s) { return *fromHex(s); };
  struct Case {
    Bytes b, e, m;
  };
  std::vector<Case> cases = {
      {h("03"), h("05"), h("")},
      {h("03"), h("05"), h("00")},
      {h("03"), h("05"), h("01")},
      {h("03"), h("05"), h("0001")},
      {h("03"), h("05"), h("02")},
      {h("03"), h("00"), h("07")},
      {h(""), h(""), h("07")},
      {h("00"), h("05"), h("07")},
      {h("07"), h("05"), h("07")},
      {h("ff"), h("01"), h("07")},
      {h("ffffffff"), h("ffff"), h("0100")},
      {h("02"), h("40"), h("010000000000000000")},
      {h("03"), h("ffffffffffffffffffffffffffffffff"), h("0000ffffffffffffffff")},
  };
  std::mt19937_64 rng(7);
  for (size_t mb : {1, 7, 8, 9, 16, 31, 32, 33, 64, 100, 255, 256, 511, 512, 513, 520, 1024}) {
    for (int shape = 0; shape < 4; ++shape) {
      Case c{randomBytes(rng, mb + shape), randomBytes(rng, 1 + rng() % 64), randomBytes(rng, mb)};
      c.m[0] |= 0x80;
      if (shape == 1) c.m.back() |= 1;                 // odd
      if (shape == 2) c.m.back() &= 0xe0;              // even, odd part large
      if (shape == 3) std::fill(c.m.begin() + 1, c.m.end(), 0);  // a power of two times a small odd
      cases.push_back(std::move(c));
    }
  }
  for (const auto& c : cases) {
    const std::string what = toHex(c.b).substr(0, 16) + " ^ " + toHex(c.e).substr(0, 16) + " mod " +
                             toHex(c.m).substr(0, 16) + " (" + std::to_string(c.m.size()) + " bytes)";
    const Bytes want = reference(c.b, c.e, c.m);
    auto stepped = modexpInSteps(c.b, c.e, c.m, nullptr);
    ASSERT_TRUE(stepped) << what;
    EXPECT_EQ(toHex(*stepped), toHex(want)) << what;
    std::atomic<bool> never{false};
    auto flagged = modexp(c.b, c.e, c.m, &never);
    ASSERT_TRUE(flagged) << what;
    EXPECT_EQ(toHex(*flagged), toHex(want)) << what;
  }
}

// A raised flag ends the stepped way before it starts; a short run is done in one piece whatever the flag.
TEST(Modexp, ARaisedFlagStopsALongRunOnly) {
  std::mt19937_64 rng(3);
  Bytes b = randomBytes(rng, 64), m = randomBytes(rng, 64);
  m.back() |= 1;
  std::atomic<bool> raised{true};
  EXPECT_FALSE(modexpInSteps(b, randomBytes(rng, 4096), m, &raised));
  auto shortRun = modexp(b, Bytes{0x01, 0x00, 0x01}, m, &raised);
  ASSERT_TRUE(shortRun);
  EXPECT_EQ(*shortRun, reference(b, Bytes{0x01, 0x00, 0x01}, m));
}

}  // namespace
}  // namespace eth::vm
