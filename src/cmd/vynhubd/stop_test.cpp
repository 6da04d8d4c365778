// The stop of a vynhubd process on an interrupt: in the first moments of a first start, and under a load of
// long calls that hold every worker. Each ends by the ordered stop (exit status 0, no forced exit) within the
// node's bound, and the next start on the same folder works.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "eth/common/testing.hpp"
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

// A stop signal in the program's first moments, before any code of the start runs: sent at once after the
// spawn while the exec keeps it pending, or while the program is held in a shared library's initializer (a
// library preloaded for the test) with the disposition it inherited (the default one, which would end it, or
// ignored, which would lose the signal). Each is recorded and acted on once the start's watcher is up: the
// process ends by the ordered stop, status 0. Any other command meets the signal with the disposition it
// inherited, as if it had never been held.
TEST(VynhubdStop, AStopSignalBeforeTheStartRunsIsAnOrderedStop) {
  using Signals = Sandbox::StopSignals;
  constexpr int kEndedBySignal = -1;  // Daemon::stop's status of a process a signal ended
  struct Case {
    std::string name;
    Signals inherited;
    bool heldInALibrary;
    int times;  // a signal at once after a spawn is a race with the program's loading: asked again and again
    bool start = true;  // start dev, or version
    int status = 0;
  };
  const Case cases[] = {
      {"pending through the exec, sent at once", Signals::Blocked, false, 10},
      {"in a library's initializer, default disposition", Signals::Default, true, 2},
      {"in a library's initializer, inherited as ignored", Signals::Ignored, true, 2},
      {"version, in a library's initializer, default disposition", Signals::Default, true, 1, false, kEndedBySignal},
      {"version, in a library's initializer, inherited as ignored", Signals::Ignored, true, 1, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i, ++n) {
      const int sig = n % 2 == 0 ? SIGTERM : SIGINT;
      SCOPED_TRACE(c.name + ", " + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", run " + std::to_string(i + 1));
      Sandbox sb;
      sb.stopSignals = c.inherited;
      const fs::path fifo = sb.root() / "held";
      int writer = -1;
      if (c.heldInALibrary) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        sb.env["LD_PRELOAD"] = HELD_START_PRELOAD;
        sb.env["VYN_HELD_START_FIFO"] = fifo.string();
#if defined(__SANITIZE_ADDRESS__)
        sb.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
      }
      Daemon d(sb, c.start ? startDev(sb) : std::vector<std::string>{"version"});
      if (c.heldInALibrary) {
        // The FIFO opens for writing once the initializer has it open for reading: the program is held there.
        ASSERT_TRUE(eth::testing::eventually([&] {
          writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0;
        }, 30s, 5ms)) << d.out();
      }
      ASSERT_EQ(::kill(d.pid(), sig), 0);
      if (writer >= 0) ::close(writer);  // the initializer ends, the program goes on loading
      const int status = d.stop(0);
      EXPECT_EQ(status, c.status) << (status == -2 ? "still running: the signal was lost\n"
                                                   : status == kEndedBySignal ? "ended by the signal\n" : "")
                                  << d.out();
      EXPECT_EQ(d.out().find("forced exit"), std::string::npos) << d.out();
    }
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
