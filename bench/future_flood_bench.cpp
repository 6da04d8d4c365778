// Blocks stamped ahead of the clock, as hostile peers send them, and what they cost a node:
//
// BM_FutureBlockFlood/<kind>/<seconds>: peers with fresh keys flood a node (chain, pool, chain protocol and peer
// server on 127.0.0.1) with NewBlock messages for as many seconds, each block a branch of its own on the genesis,
// 20 to 28 s ahead of the clock, with a distinct coinbase; a dropped peer comes back at once with a new key.
// kind 0: 1 MB of extra-data (a header check refuses it); kind 1: a 1 MB transaction whose execution fails (it
// passes every check that needs no state, so it is queued until it is due, then refused). Counters: the
// process's resident memory at the start, its peak during the flood and 30 s after it ended, and the most
// blocks the future queue held.
//
// BM_HeavyFutureBranchWhileSealing/<seconds>: a validator seals a block a second (a transfer a second comes to
// its pool) while a peer's branch of 16 blocks of 1,100 transfers, 27 s ahead, is handed to its chain again
// and again, as the synchroniser does when a peer announces it. Counters: the longest time between two sealed
// blocks, how many were sealed, whether a follower imported every one.
//
// Figures for people, run by hand (bench/README.md); one iteration each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "eth/core/block_roots.hpp"
#include "eth/miner/testing.hpp"
#include "eth/p2p/ethproto/raw_peer_testing.hpp"
#include "eth/p2p/ethproto/testing.hpp"

namespace {

using namespace eth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double rssMiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

uint64_t wallSeconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Waits for the stop or the time, whichever comes first.
void pause(std::stop_token st, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, st, d, [] { return false; });
}

void BM_FutureBlockFlood(benchmark::State& state) {
  const bool bodies = state.range(0) == 1;
  const auto seconds = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    p2p::ethproto::testing::Node node;
    auto& chain = *node.env.chain;
    // The block of one branch: the genesis's child with the flood's payload; made unique by its coinbase.
    Block base = node.env.makeBlocks(chain.genesis(), 1, {})[0];
    Transaction big;
    if (bodies) {
      big = engines::testing::signedTx(engines::testing::testKey(99), 0, node.env.addr, 0, 1337, uint256(1000000000),
                                       19'000'000, Bytes(1 << 20, 0x5a));
      base = core::newBlock(base.header, {big}, {}, {});
    } else {
      base.header.extra = Bytes(1 << 20, 0x5a);
    }
    std::atomic<uint64_t> sent{0}, connections{0};
    std::atomic<size_t> queuedPeak{0};
    const double start = rssMiB();
    double peak = start;
    std::jthread sampler([&](std::stop_token st) {
      while (!st.stop_requested()) {
        peak = std::max(peak, rssMiB());
        queuedPeak = std::max(queuedPeak.load(), chain.futureBlockCount());
        pause(st, 100ms);
      }
    });
    // The chain's retry task, as a node runs it (the test node's chain leaves it off).
    std::jthread retry([&](std::stop_token st) {
      while (!st.stop_requested()) {
        chain.procFutureBlocks();
        pause(st, 1s);
      }
    });
    {
      std::vector<std::jthread> attackers;
      for (int a = 0; a < 4; ++a)
        attackers.emplace_back([&, a](std::stop_token st) {
          while (!st.stop_requested()) {
            p2p::ethproto::testing::RawPeer p(node);
            ++connections;
            std::atomic<bool> dropped{false};
            p.sendStatus(p.remoteStatus);
            p.serveInBackground({chain.genesis()}, [&](const p2p::rlpx::Msg& m) {
              if (m.code == p2p::kDiscMsg) dropped = true;
            });
            while (!st.stop_requested() && !dropped) {
              Block b = base;
              const uint64_t n = ++sent;
              b.header.coinbase[0] = uint8_t(a);
              for (int i = 0; i < 8; ++i) b.header.coinbase[12 + i] = uint8_t(n >> (8 * i));
              b.header.time = wallSeconds() + 20 + n % 9;
              if (!p.conn->write(p2p::kBaseProtocolLength + p2p::ethwire::kNewBlockMsg,
                                 p2p::ethwire::encode(p2p::ethwire::NewBlock{b, uint256(0)}), p.soon()))
                break;
              pause(st, 20ms);
            }
            p.stop();
          }
        });
      pause({}, seconds);
    }  // the attackers stop
    const double during = peak;
    pause({}, 30s);
    sampler.request_stop();
    sampler.join();
    retry.request_stop();
    retry.join();
    state.counters["rss_start_MiB"] = start;
    state.counters["rss_peak_MiB"] = during;
    state.counters["rss_30s_after_MiB"] = rssMiB();
    state.counters["queued_peak"] = double(queuedPeak.load());
    state.counters["blocks_sent"] = double(sent.load());
    state.counters["connections"] = double(connections.load());
  }
}
BENCHMARK(BM_FutureBlockFlood)->Args({0, 60})->Args({1, 60})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HeavyFutureBranchWhileSealing(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    miner::Config mc{.etherbase = HexToAddress("0x00000000000000000000000000000000000000eb")};
    mc.log = [](std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&) {};
    miner::testing::ValidatorAndFollower net(1, mc);
    auto& v = *net.validator;
    const auto wall = int64_t(wallSeconds());
    const auto payer = engines::testing::testKey(77);
    const auto branch = v.makeBlocks(v.chain->genesis(), 16, [&](core::BlockGen& g) {
      g.offsetTime(g.index() == 0 ? wall + 27 - int64_t(v.chain->genesis().header.time) - 10 : 1 - 10);
      for (int i = 0; i < 1100; ++i)
        (void)g.addTx(engines::testing::signedTx(v.key, g.txNonce(v.addr), payer.address(), uint256(1)));
    });
    const size_t before = net.sealed().size();
    std::atomic<int> rounds{0};
    {
      std::jthread peer([&](std::stop_token st) {
        while (!st.stop_requested()) {
          (void)v.chain->insertChain(branch);
          ++rounds;
        }
      });
      std::jthread transfers([&](std::stop_token st) {
        for (uint64_t n = 0; !st.stop_requested(); ++n) {
          (void)net.pool.add(engines::testing::signedTx(v.key2, n, payer.address(), uint256(1)));
          pause(st, 1s);
        }
      });
      pause({}, seconds);
    }
    net.miner->stop();
    const auto sealed = net.sealed();
    double gap = 0;
    for (size_t i = before + 1; i < sealed.size(); ++i)
      gap = std::max(gap, std::chrono::duration<double>(sealed[i].at - sealed[i - 1].at).count());
    state.counters["longest_gap_s"] = gap;
    state.counters["sealed"] = double(sealed.size() - before);
    state.counters["peer_rounds"] = double(rounds.load());
    state.counters["follower_agrees"] = net.followerAgrees() ? 1 : 0;
  }
}
BENCHMARK(BM_HeavyFutureBranchWhileSealing)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
