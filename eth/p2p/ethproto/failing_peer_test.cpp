// A peer that serves a bad block: a validator whose chain holds a block no other node accepts, and a follower
// that has it as a static node, redialled at once whenever the connection ends.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "eth/p2p/ethproto/testing.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::p2p::ethproto {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// A precompiled contract that counts its runs: how often a block calling it was processed.
class CountingPrecompile final : public vm::PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    ++runs;
    return Bytes{};
  }
  mutable std::atomic<int> runs{0};
};

// When the follower's synchronisation failed on the bad block (its log lines).
struct Failures {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  std::vector<std::string> errors;
  core::LogFn fn() {
    return [this](std::string_view, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) {
      if (msg != "Synchronisation failed, dropping peer") return;
      std::lock_guard l(mu);
      at.push_back(Clock::now());
      for (const auto& [k, v] : f)
        if (k == "err") errors.push_back(v);
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return at.size();
  }
};

// The follower asks the peer again no sooner than the hold (the block period, at least a second), however
// soon the peer is back, and refuses the block each time with the same error: from the chain's record when a
// header check refused it (not processed at all), by processing it again, once a round, when its execution did.
TEST(FailingPeer, IsAskedAtMostOncePerBlockPeriodAndItsBadBlockStaysRefused) {
  const Address counter = HexToAddress("0x00000000000000000000000000000000000000f6");
  auto pc = std::make_shared<CountingPrecompile>();
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, counter, pc);
  struct Case {
    const char* name;
    std::optional<uint64_t> period;  // Clique period of the chain (none: no Clique section)
    std::chrono::milliseconds hold;
    std::function<void(Header&)> spoil;
    std::string error;
    bool recorded;  // refused from the chain's record of bad blocks
  };
  const Case cases[] = {
      {"a state root it does not produce, no block period", std::nullopt, 1000ms, [](Header& h) { h.root[0] ^= 1; },
       "bad block: invalid merkle root", false},
      {"a gas limit jump, a two-second period", 2, 2000ms, [](Header& h) { h.gasLimit *= 2; },
       "bad block: invalid gas limit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto genesis = [&](core::Genesis& g) {
      if (c.period) g.config.clique = params::CliqueConfig{*c.period, 30000, false};
    };
    Node v(955101, {}, {}, {}, genesis);
    // The validator's block with a call of the counter, spoilt and stored as its head without checks.
    auto made = v.env.makeBlocks(v.env.chain->genesis(), 1, [&](core::BlockGen& g) {
      (void)g.addTx(engines::testing::signedTx(v.env.key, g.txNonce(v.env.addr), counter, uint256(0), 1337,
                                               uint256(1000000000), 100000));
    });
    Block bad = made[0];
    c.spoil(bad.header);
    auto st = v.env.chain->stateAt(v.env.chain->genesis().header.root);
    ASSERT_TRUE(st);
    ASSERT_TRUE(v.env.chain->writeBlockWithState(bad, {}, {}, *st, true));
    ASSERT_EQ(v.headHash(), bad.hash());
    pc->runs = 0;

    Failures failures;
    Node f(
        955101, [&](ServerConfig& sc) { sc.staticNodes = {v.server->self()}; },
        [&](HandlerConfig& hc) { hc.log = failures.fn(); }, {}, genesis);
    constexpr size_t kRounds = 4;
    ASSERT_TRUE(eventually([&] { return failures.count() >= kRounds; }, 60s))
        << failures.count() << " rounds, the follower at " << f.height();

    std::lock_guard l(failures.mu);
    const int runs = pc->runs;
    std::string gaps;
    for (size_t i = 1; i < kRounds; ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(failures.at[i] - failures.at[i - 1]);
      EXPECT_GE(gap, c.hold - 20ms) << "round " << i + 1 << " came " << gap.count() << " ms after the one before";
      gaps += " " + std::to_string(gap.count()) + " ms";
    }
    std::cout << c.name << ": rounds with the failing peer" << gaps << " apart\n";
    for (const auto& e : failures.errors) EXPECT_EQ(e, failures.errors.front());
    EXPECT_EQ(failures.errors.front().rfind(c.error, 0), 0u) << failures.errors.front();
    // Processed once a round at most (a round may have begun since the count was read), or never.
    if (c.recorded) {
      EXPECT_EQ(runs, 0);
    } else {
      EXPECT_GE(runs, int(failures.at.size()));
      EXPECT_LE(runs, int(failures.at.size()) + 1);
    }
    EXPECT_EQ(f.env.chain->badBlock(bad.hash()).has_value(), c.recorded);
    EXPECT_EQ(f.height(), 0u);
  }
}

}  // namespace
}  // namespace eth::p2p::ethproto
