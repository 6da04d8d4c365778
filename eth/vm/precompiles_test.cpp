#include "eth/vm/precompiles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/common/uint256.hpp"
#include "eth/common/unit.hpp"
#include "eth/vm/modexp.hpp"

namespace eth::vm {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = PrecompileResult::Outcome;

Bytes word(uint64_t v) {
  Bytes w(32, 0);
  uint256(v).store32(w.data());
  return w;
}

void append(Bytes& out, BytesView part) { out.insert(out.end(), part.begin(), part.end()); }

struct ModexpParts {
  Bytes b, e, m;
};

Bytes modexpInput(const ModexpParts& p) {
  Bytes in = word(p.b.size());
  append(in, word(p.e.size()));
  append(in, word(p.m.size()));
  append(in, p.b);
  append(in, p.e);
  append(in, p.m);
  return in;
}

ModexpParts randomModexp(uint64_t seed, size_t modBytes, size_t expBytes, bool odd) {
  std::mt19937_64 rng(seed);
  auto bytes = [&](size_t n) {
    Bytes out(n);
    for (auto& x : out) x = uint8_t(rng());
    return out;
  };
  ModexpParts p{bytes(modBytes), bytes(expBytes), bytes(modBytes)};
  p.m[0] |= 0x80;
  p.e[0] |= 0x80;
  if (odd)
    p.m.back() |= 1;
  else
    p.m.back() &= 0xf8;
  return p;
}

// count pairs (G, G2), (-G, G2), ... : the product of their pairings is 1 for an even count.
Bytes pairingInput(size_t count) {
  const Bytes g2 = *fromHex(
      "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
      "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
      "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
      "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa");
  const Bytes g = *fromHex(
      "0000000000000000000000000000000000000000000000000000000000000001"
      "0000000000000000000000000000000000000000000000000000000000000002");
  const Bytes minusG = *fromHex(
      "0000000000000000000000000000000000000000000000000000000000000001"
      "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45");
  Bytes in;
  for (size_t i = 0; i < count; ++i) {
    append(in, i % 2 ? minusG : g);
    append(in, g2);
  }
  return in;
}

const PrecompiledContract& contract(uint8_t n) { return *precompiles(Rules::Istanbul)->at(precompileAddress(n)); }

// Each contract whose work grows with its input, on an input that runs for a second or more: the abort of the
// unit it runs in, raised from another thread while it runs, ends the run within moments, as an abort (not a
// failed call, no output); the same input outside a unit gives the right answer.
TEST(PrecompileAbort, LongRunsEndSoonAfterTheFlagRises) {
  struct Case {
    std::string name;
    uint8_t contract;
    Bytes input;
    Bytes want;  // empty: the modexp of the parts in one piece
    ModexpParts parts;
  };
  std::vector<Case> cases;
  for (auto [name, modBytes, expBytes, odd] :
       {std::tuple{"modexp, odd modulus", 256, 96 * 1024, true}, std::tuple{"modexp, even modulus", 192, 96 * 1024, false},
        std::tuple{"modexp, large modulus", 2048, 4 * 1024, true}}) {
    auto parts = randomModexp(uint64_t(modBytes), size_t(modBytes), size_t(expBytes), odd);
    cases.push_back({name, 5, modexpInput(parts), {}, parts});
  }
  cases.push_back({"pairing, many pairs", 8, pairingInput(600), word(1), {}});

  for (auto& c : cases) {
    const PrecompiledContract& pc = contract(c.contract);
    const int64_t gas = int64_t(std::min<uint64_t>(pc.RequiredGas(c.input), uint64_t(INT64_MAX)));

    auto unit = std::make_shared<CallGuard>();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Clock::time_point raisedAt;
    std::thread raiser([&] {
      std::unique_lock lk(mu);
      // A few milliseconds into the run (sooner if it ended).
      cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return done; });
      raisedAt = Clock::now();
      unit->abort();
    });
    const auto start = Clock::now();
    PrecompileResult r = [&] {
      UnitScope scope(unit);
      return runPrecompile(pc, c.input, gas);
    }();
    const auto end = Clock::now();
    {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    }
    raiser.join();
    EXPECT_EQ(r.outcome, Outcome::Aborted) << c.name;
    EXPECT_TRUE(r.output.empty()) << c.name;
    EXPECT_LT(end - std::max(raisedAt, start), std::chrono::milliseconds(500)) << c.name;

    // Outside a unit: the right answer.
    if (c.want.empty()) c.want = *modexp(c.parts.b, c.parts.e, c.parts.m, nullptr);
    PrecompileResult full = runPrecompile(pc, c.input, gas);
    ASSERT_EQ(full.outcome, Outcome::Ok) << c.name;
    EXPECT_EQ(toHex(full.output), toHex(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace eth::vm
