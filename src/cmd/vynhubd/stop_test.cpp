// The stop of a vynhubd process on an interrupt: in the first moments of a first start, and under a load of
// long calls that hold every worker. Each ends by the ordered stop (exit status 0, no forced exit) within the
// node's bound, and the next start on the same folder works.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "eth/rpc/client.hpp"
#include "src/cmd/vynhubd/testing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vyn::cmd::vynhubd::testing;

const std::vector<std::string> kFlags{"--port", "0", "--vynport", "0", "--rpcport", "0"};

std::vector<std::string> startDev(const Sandbox& sb) { return cat({"--datadir", sb.data().string(), "start", "dev"}, kFlags); }

// Interrupts d and returns its exit status and how long it took to end.
std::pair<int, std::chrono::milliseconds> interrupt(Daemon& d) {
  const auto t0 = std::chrono::steady_clock::now();
  const int status = d.stop(SIGINT);
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

// A start on the folder serves, and stops on an interrupt with status 0.
void expectCleanRestart(const Sandbox& sb) {
  Daemon again(sb, startDev(sb));
  const std::string url = again.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << again.out();
  EXPECT_EQ(rpc(url, "eth_chainId"), "\"0xe92dd\"");
  EXPECT_EQ(interrupt(again).first, 0) << again.out();
}

TEST(VynhubdStop, AnInterruptInTheFirstMomentsOfAFirstStartIsAnOrderedStop) {
  Sandbox sb;
  Daemon d(sb, startDev(sb));
  // The first line the start writes, before the development chain is made.
  ASSERT_NE(d.await(std::regex("vynhubd daemon starting")), "") << d.out();
  auto [status, took] = interrupt(d);
  EXPECT_EQ(status, 0) << d.out();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(d.out().find("forced exit"), std::string::npos) << d.out();
  expectCleanRestart(sb);
}

// An interrupt at any moment of a first start on an empty folder, counted from the spawn: while the program
// loads, while the development chain is made, while the node starts, once it serves. Each is an ordered stop
// within the bound, and the next start on the folder is clean.
TEST(VynhubdStop, AnInterruptAtAnyMomentOfAFirstStartIsAnOrderedStop) {
  for (const auto after : {10ms, 50ms, 300ms, 1000ms}) {
    SCOPED_TRACE("interrupt " + std::to_string(after.count()) + " ms after the spawn");
    Sandbox sb;
    const auto spawned = std::chrono::steady_clock::now();
    Daemon d(sb, startDev(sb));
    std::this_thread::sleep_until(spawned + after);  // the moment is the case itself, not a wait for a condition
    auto [status, took] = interrupt(d);
    EXPECT_EQ(status, 0) << d.out();
    EXPECT_LT(took, 10s) << d.out();
    EXPECT_EQ(d.out().find("forced exit"), std::string::npos) << d.out();
    expectCleanRestart(sb);
  }
}

TEST(VynhubdStop, AnInterruptUnderLoadEndsTheNodeWithinItsBound) {
  Sandbox sb;
  Daemon d(sb, startDev(sb));
  const std::string url = d.await(std::regex("HTTP JSON-RPC: +(http://\\S+)"));
  ASSERT_FALSE(url.empty()) << d.out();
  // Creation code that calls blake2f (100,000 rounds a call) until its gas runs out: each call holds a worker
  // up to the call time limit. More callers than workers, with light calls between them.
  const std::string burn = R"({"data":"0x63000186a060e01b6000525b6040610100" "60d5600060095afa50600b56","gas":"0x2faf080"})";
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 24; ++i)
    load.emplace_back([&, i] {
      while (!stop) {
        auto c = eth::rpc::dialHttp(url);
        if (!c) continue;
        (void)(*c)->call(i % 3 == 0 ? "eth_blockNumber" : "eth_estimateGas",
                         i % 3 == 0 ? std::vector<std::string>{} : std::vector<std::string>{burn});
        ++answered;
        (*c)->close();
      }
    });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (answered < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GE(answered.load(), 20);
  auto [status, took] = interrupt(d);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(status, 0) << d.out();
  EXPECT_LT(took, 10s) << d.out();
  EXPECT_EQ(d.out().find("forced exit"), std::string::npos) << d.out();
  expectCleanRestart(sb);
}

}  // namespace
