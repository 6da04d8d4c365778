#include "src/server/api/checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace vyn::server::api {
namespace {

using ethutils::Param;

eth::PrivateKey key() { return *eth::PrivateKey::fromHex(std::string(63, '0') + "7"); }

eth::Bytes sign(const std::vector<Param>& params, Packing p, uint8_t vOffset = 0) {
  auto h = ethutils::HashParams(params, p == Packing::Client);
  auto s = eth::Sign(h->view(), key());
  eth::Bytes out(s->begin(), s->end());
  out[64] += vOffset;
  return out;
}

TEST(SigParamsAddr, RecoversTheSignerInItsOwnPackingOnly) {
  const std::vector<Param> params = {"ispc2RUoRe9eR2v33HARQUVSp1rYXzw1", "hq__abc", int64_t(-12), "012"};
  const auto signer = key().address();
  for (Packing p : {Packing::Client, Packing::Node}) {
    const Packing other = p == Packing::Client ? Packing::Node : Packing::Client;
    auto got = getSigParamsAddr(sign(params, p), params, p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, signer);
    // The other packing recovers some other address: no error, just not the signer.
    auto wrong = getSigParamsAddr(sign(params, p), params, other);
    ASSERT_TRUE(wrong);
    EXPECT_NE(*wrong, signer);
  }
}

TEST(SigParamsAddr, SignatureForms) {
  const std::vector<Param> params = {"a", "b"};
  const auto signer = key().address();
  // V as 27/28 recovers like 0/1.
  EXPECT_EQ(*getSigParamsAddr(sign(params, Packing::Client, 27), params, Packing::Client), signer);
  // 66 bytes with V of 27 are cut to 65.
  auto longer = sign(params, Packing::Client, 27);
  longer.push_back(0xee);
  EXPECT_EQ(*getSigParamsAddr(longer, params, Packing::Client), signer);
  // 64 bytes cannot be recovered.
  auto shorter = sign(params, Packing::Client);
  shorter.resize(64);
  EXPECT_FALSE(getSigParamsAddr(shorter, params, Packing::Client));
  EXPECT_FALSE(getSigParamsAddr(eth::Bytes{}, params, Packing::Client));
}

// tests/clients/hash_params.json: parameter lists packed, hashed and signed by ethers.js (its ABI coder, its
// packed encoder and its wallet), the signature's V written as 27/28.
TEST(SigParamsAddr, SignaturesOfAnEthersClient) {
  std::ifstream in(std::string(VYN_SOURCE_DIR) + "/tests/clients/hash_params.json");
  ASSERT_TRUE(in);
  const auto fixture = nlohmann::json::parse(in);
  ASSERT_GE(fixture["entries"].size(), 30u);
  for (const auto& e : fixture["entries"]) {
    SCOPED_TRACE(e["packing"].get<std::string>() + " " + e["params"].dump());
    std::vector<Param> params;
    for (const auto& p : e["params"]) {
      if (p.is_string()) params.emplace_back(p.get<std::string>());
      else if (p.is_boolean()) params.emplace_back(p.get<bool>());
      else params.emplace_back(p.get<int64_t>());
    }
    const bool client = e["packing"] == "client";
    const eth::Bytes packed = client ? ethutils::ClientPackParams(params) : ethutils::NodePackParams(params);
    EXPECT_EQ(eth::toHex0x(packed), e["packed"].get<std::string>());
    auto hash = ethutils::HashParams(params, client);
    ASSERT_TRUE(hash);
    EXPECT_EQ(eth::toHex0x(hash->view()), e["hash"].get<std::string>());
    auto sig = eth::fromHex0x(e["signature"].get<std::string>());
    ASSERT_TRUE(sig);
    auto signer = getSigParamsAddr(*sig, params, client ? Packing::Client : Packing::Node);
    ASSERT_TRUE(signer) << errors::message(signer.error());
    EXPECT_EQ(*signer, eth::HexToAddress(e["signer"].get<std::string>()));
  }
}

TEST(CheckIAT, WholeSecondsWithinTheAllotmentEitherWay) {
  const std::chrono::seconds allot{900};
  const int64_t now = 1'700'000'000'000;
  struct Case {
    int64_t ts;
    bool ok;
  } cases[] = {
      {now, true},
      {now - 14 * 60'000, true},
      {now + 14 * 60'000, true},
      {now - 900'000, true},        // exactly the allotment
      {now + 900'000, true},
      {now - 900'001, false},       // its whole second is 901 s back
      {now - 901'000, false},
      {now + 901'000, false},
      {now - 16 * 60'000, false},
      {now + 16 * 60'000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(checkIAT(c.ts, allot, now)), c.ok) << c.ts - now;
  EXPECT_EQ(errors::message(checkIAT(0, allot, now).error()), "call timestamp is invalid - too old or to soon");
  // 999 ms after a whole second count as that second.
  EXPECT_TRUE(checkIAT(10'999, std::chrono::seconds{5}, 15'000));
  EXPECT_FALSE(checkIAT(9'999, std::chrono::seconds{5}, 15'000));
}

TEST(ReplayGuard, ASignedCallIsTakenOnceWhileItsTimeIsGood) {
  int64_t now = 1'700'000'000'000;
  ReplayGuard g([&] { return now; });
  const std::chrono::seconds allot{60};
  const auto sig = sign({"x"}, Packing::Client);
  ASSERT_TRUE(g.Admit(sig, now, allot));
  auto again = g.Admit(sig, now, allot);
  ASSERT_FALSE(again);
  EXPECT_EQ(errors::message(again.error()), "signed call already used");
  // The same signature with V written as 27/28 is the same call.
  auto v27 = sig;
  v27[64] += 27;
  EXPECT_FALSE(g.Admit(v27, now, allot));
  // Another signature is another call; a stale time is refused before it is remembered.
  EXPECT_TRUE(g.Admit(sign({"y"}, Packing::Client), now, allot));
  EXPECT_FALSE(g.Admit(sign({"z"}, Packing::Client), now - 120'000, allot));
  EXPECT_EQ(g.Size(), 2u);
  // Once the time has left the window the entry is dropped; the call stays refused by its time.
  now += 62'000;
  EXPECT_FALSE(g.Admit(sig, now - 62'000, allot));
  EXPECT_EQ(g.Size(), 0u);
}

TEST(AdminPassword, ComparesEveryByte) {
  EXPECT_TRUE(checkAdminPassword("secret", "secret"));
  for (const char* bad : {"secret\n", "Secret", "secre", "", "secreT"}) {
    auto r = checkAdminPassword("secret", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(errors::message(r.error()), "ADMIN AUTH failure - invalid passphrase");
  }
  EXPECT_TRUE(checkAdminPassword("", ""));
}

}  // namespace
}  // namespace vyn::server::api
