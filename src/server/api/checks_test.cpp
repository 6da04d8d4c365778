#include "src/server/api/checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/log/core/handlers/memory.hpp"
#include "src/server/api/testing.hpp"
#include "src/server/vyn_db/testing.hpp"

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
  auto call = [](const eth::Bytes& sig, std::vector<Param> params = {"x"}) {
    auto c = recoverSignedCall(sig, params, Packing::Client);
    EXPECT_TRUE(c);
    return *c;
  };
  const auto sig = sign({"x"}, Packing::Client);
  ASSERT_TRUE(g.Admit(call(sig), now, allot));
  auto again = g.Admit(call(sig), now, allot);
  ASSERT_FALSE(again);
  EXPECT_EQ(errors::message(again.error()), "signed call already used");
  // Other signatures of the same call, made without the key: V written as 27/28, and S replaced by n - S
  // with V flipped (both V forms). Each recovers the signer, and each is the same call.
  auto v27 = sig;
  v27[64] += 27;
  for (const auto& other : {v27, testing::MalleateSig(sig), testing::MalleateSig(v27)}) {
    ASSERT_NE(other, sig);
    EXPECT_EQ(call(other).signer, key().address());
    EXPECT_FALSE(g.Admit(call(other), now, allot));
  }
  // Another call is admitted; a stale time is refused before it is remembered.
  EXPECT_TRUE(g.Admit(call(sign({"y"}, Packing::Client), {"y"}), now, allot));
  EXPECT_FALSE(g.Admit(call(sign({"z"}, Packing::Client), {"z"}), now - 120'000, allot));
  EXPECT_EQ(g.Size(), 2u);
  // Once the time has left the window the entry is dropped; the call stays refused by its time.
  now += 62'000;
  EXPECT_FALSE(g.Admit(call(sig), now - 62'000, allot));
  EXPECT_EQ(g.Size(), 0u);
}

// With a store, what the guard took is known to the guard of the next run over the same database, for as
// long as each call's time is good; the store drops the rest. A call the store cannot take is refused.
TEST(ReplayGuard, ACallTakenBeforeARestartIsRefusedAfterIt) {
  vyn_db::testing::TempStore t;
  const int64_t start = 1'700'000'000'000;
  int64_t now = start;
  const std::chrono::seconds allot{60};
  auto guard = [&] {
    return std::make_unique<ReplayGuard>([&] { return now; }, std::make_shared<vyn_db::UsedCallDB>(t.db));
  };
  auto call = [](const std::string& x) {
    const std::vector<Param> p{x};
    return *recoverSignedCall(sign(p, Packing::Client), p, Packing::Client);
  };
  auto records = [&] {
    size_t n = 0;
    for (auto it = t.db->newIterator(vyn_db::bytesOf(vyn_db::usedCallPrefix)); it->next();) ++n;
    return n;
  };
  const std::string used = "signed call already used", stale = "call timestamp is invalid - too old or to soon";
  auto refusal = [](const errors::Result<void>& r) { return r ? std::string() : errors::message(r.error()); };

  ASSERT_TRUE(guard()->Admit(call("a"), start, allot));
  ASSERT_TRUE(guard()->Admit(call("b"), start - 50'000, allot));
  t.Reopen();
  now = start + 5'000;
  {
    auto g = guard();
    EXPECT_EQ(refusal(g->Admit(call("a"), start, allot)), used);
    EXPECT_EQ(refusal(g->Admit(call("b"), start - 50'000, allot)), used);
    EXPECT_EQ(g->Size(), 2u);
    EXPECT_TRUE(g->Admit(call("c"), now, allot));
  }
  t.Reopen();
  // "b" has left its window: forgotten and dropped from the store, and refused by its time.
  now = start + 12'000;
  {
    auto g = guard();
    EXPECT_EQ(refusal(g->Admit(call("a"), start, allot)), used);
    EXPECT_EQ(refusal(g->Admit(call("b"), start - 50'000, allot)), stale);
    EXPECT_EQ(g->Size(), 2u);
    EXPECT_EQ(records(), 2u);
  }
  // A call stamped ahead of the clock is kept until its stamp has fallen as far behind.
  ASSERT_TRUE(guard()->Admit(call("d"), start + 70'000, allot));
  t.Reopen();
  now = start + 125'000;
  EXPECT_EQ(refusal(guard()->Admit(call("d"), start + 70'000, allot)), used);

  // A store that cannot be read or written refuses calls rather than admitting them unrecorded.
  auto store = std::make_shared<vyn_db::UsedCallDB>(t.db);
  ReplayGuard g([&] { return now; }, store);
  ASSERT_TRUE(g.Admit(call("e"), now, allot));
  store->Close();
  EXPECT_EQ(refusal(g.Admit(call("f"), now, allot)), "could not record the signed call: database closed");
  EXPECT_EQ(refusal(g.Admit(call("e"), now, allot)), used);
  auto closed = std::make_shared<vyn_db::UsedCallDB>(t.db);
  closed->Close();
  EXPECT_EQ(refusal(ReplayGuard([&] { return now; }, closed).Admit(call("g"), now, allot)),
            "could not read the signed calls taken: database closed");
}

// Guesses at the admin password: counted per client and for the process, each call on its own, refused
// unjudged past a limit (the right password too) until the window has passed; refusals logged without the
// password.
TEST(AdminPassword, GuessesAreLimitedPerClientAndProcess) {
  log::Registry reg{[] {
    log::Config c;
    c.Level = "debug";
    c.Handler = "memory";
    return c;
  }()};
  auto now = std::chrono::steady_clock::now();
  AdminAuth auth(&reg.Default(), {.perClient = 3, .perScope = 5, .window = std::chrono::seconds(60)}, [&] { return now; });
  auto check = [&](std::string_view given, std::string_view client) {
    auto r = auth.Check("secret", given, client, "vyn_flushChannels");
    return r ? std::string("ok") : errors::message(r.error());
  };
  const std::string wrong = "ADMIN AUTH failure - invalid passphrase";
  const std::string limited = "ADMIN AUTH failure - too many failed attempts, try again later";
  EXPECT_EQ(check("secret", "10.0.0.1:1"), "ok");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check("guess-" + std::to_string(i), "10.0.0.1:" + std::to_string(i)), wrong);
  // The client (any port) is refused, the right password too; another client is not.
  EXPECT_EQ(check("guess-3", "10.0.0.1:9"), limited);
  EXPECT_EQ(check("secret", "10.0.0.1:9"), limited);
  EXPECT_EQ(check("secret", "10.0.0.2:1"), "ok");
  // The process: two more failures from other clients reach its five.
  EXPECT_EQ(check("guess-4", "10.0.0.2:1"), wrong);
  EXPECT_EQ(check("guess-5", "10.0.0.3:1"), wrong);
  EXPECT_EQ(check("secret", "10.0.0.4:1"), limited);
  now += std::chrono::seconds(61);
  EXPECT_EQ(check("secret", "10.0.0.1:1"), "ok");

  auto mem = std::dynamic_pointer_cast<log::core::handlers::memory::Handler>(reg.Default().Handler());
  ASSERT_TRUE(mem);
  int failures = 0, refusals = 0;
  for (const auto& e : mem->Snapshot()) {
    for (const char* k : {"client", "method"}) EXPECT_FALSE(e.fields.Get(k).isAbsent()) << e.message;
    EXPECT_EQ(e.fields.Get("method").text(), "vyn_flushChannels");
    failures += e.message == wrong;
    refusals += e.message == "ADMIN AUTH refused - too many failed attempts";
    for (const auto& f : {"secret", "guess-"}) {
      EXPECT_EQ(e.message.find(f), std::string::npos);
      EXPECT_EQ(e.fields.Get("client").text().find(f), std::string::npos);
    }
  }
  EXPECT_EQ(failures, 5);
  EXPECT_EQ(refusals, 2);  // once for the client, once for the process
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
