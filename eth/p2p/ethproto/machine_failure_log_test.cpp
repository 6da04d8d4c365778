// A follower whose machine cannot import (a contract's endpoint is down) retries every synchronisation round;
// its log tells each period of failure once and its end once, however many rounds fail in between.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eth/p2p/ethproto/testing.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::p2p::ethproto {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Node;

// A contract that reaches another machine: while that one is down, every run off the test's thread (the
// follower's imports) fails as this machine's fault; the test's own thread (the validator's blocks) always runs.
class EndpointPrecompile final : public vm::PrecompiledContract {
 public:
  explicit EndpointPrecompile(std::thread::id validator) : validator_(validator) {}
  uint64_t RequiredGas(BytesView) const override { return 0; }
  Result<Bytes> Run(BytesView) const override {
    if (std::this_thread::get_id() == validator_ || !down.load()) return Bytes{};
    ++failures;
    return fail(ErrorKind::MachineFault, "endpoint unreachable");
  }
  mutable std::atomic<bool> down{false};
  mutable std::atomic<int> failures{0};

 private:
  std::thread::id validator_;
};

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t count(const std::string& text) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST(Synchroniser, AMachineFailureIsLoggedOncePerPeriodAndItsEndOnce) {
  const Address at = HexToAddress("0x00000000000000000000000000000000000000f5");
  auto endpoint = std::make_shared<EndpointPrecompile>(std::this_thread::get_id());
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, at, endpoint);
  LogLines logged;
  Node a;
  Node b(955101, nullptr, [&](HandlerConfig& c) {
    c.log = [&](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>&) {
      std::lock_guard lk(logged.mu);
      logged.lines.push_back(std::string(level) + " " + std::string(msg));
    };
  });
  const std::string failed = "warn Synchronisation failed on this machine";
  const std::string resumed = "info Synchronisation resumed on this machine";
  b.server->dial(a.server->self());
  // Two periods: the first on the block b finds at a when it connects, the second on one a propagates to it.
  for (size_t period = 1; period <= 2; ++period) {
    SCOPED_TRACE("period " + std::to_string(period));
    endpoint->down = true;
    const int before = endpoint->failures.load();
    a.insert(a.env.makeBlocks(a.env.chain->currentBlock(), 1, [&](core::BlockGen& g) {
      (void)g.addTx(engines::testing::signedTx(a.env.key, g.txNonce(a.env.addr), at, uint256(0), 1337,
                                               uint256(1000000000), 100000));
    }));
    // Round after round fails (the synchroniser tries every 200 ms): one line says so.
    ASSERT_TRUE(eventually([&] { return endpoint->failures.load() >= before + 8; }, 60s)) << endpoint->failures.load();
    EXPECT_EQ(b.height(), period - 1);
    EXPECT_EQ(logged.count(failed), period);
    EXPECT_EQ(logged.count(resumed), period - 1);
    endpoint->down = false;
    ASSERT_TRUE(eventually([&] { return b.headHash() == a.headHash(); }, 60s)) << b.height();
    EXPECT_TRUE(eventually([&] { return logged.count(resumed) == period; }, 60s)) << logged.count(resumed);
    EXPECT_EQ(logged.count(failed), period);
  }
}

}  // namespace
}  // namespace eth::p2p::ethproto
