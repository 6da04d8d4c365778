// Light calls beside clients that pull large answers, over HTTP: the latency of a light call that runs on a
// worker while 16 or 64 clients ask for 4 MB answers. "one queue" registers the large method as a light call
// (every call in one first-come queue, as before the sides); "sides" registers it large (heavy work on at most
// half of the workers). The two run in turns in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kAnswerBytes = 4 << 20;

// A 4 MB answer that costs the worker what encoding one costs: every byte is written.
std::string bigAnswer() {
  std::string out(kAnswerBytes, '0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = "0123456789abcdef"[x & 15];
  }
  return out;
}

void BM_LightBesideHeavy(benchmark::State& state) {
  const int heavyClients = int(state.range(0));
  const bool sides = state.range(1) != 0;
  state.SetLabel(std::to_string(heavyClients) + " heavy clients, " + (sides ? "sides" : "one queue"));
  auto server = std::make_shared<eth::rpc::Server>();
  eth::rpc::API api("b");
  api.acts("big", [](eth::rpc::CallContext&) { return bigAnswer(); });
  if (sides) api.largeAnswer();
  api.acts("light", [](eth::rpc::CallContext&) { return int64_t(1); });
  server->registerAPI(api);
  eth::rpc::HttpEndpoint ep(server, eth::rpc::HttpConfig{});
  if (!ep.start()) return state.SkipWithError("endpoint did not start");

  std::atomic<bool> done{false};
  std::atomic<int64_t> heavyAnswers{0}, heavyRefused{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < heavyClients; ++i)
    clients.emplace_back([&] {
      auto c = eth::rpc::dialHttp(ep.url());
      if (!c) return;
      while (!done) ((*c)->call("b_big", {}) ? heavyAnswers : heavyRefused)++;
    });
  std::this_thread::sleep_for(1s);  // the heavy clients are under way

  auto probe = eth::rpc::dialHttp(ep.url());
  if (!probe) return state.SkipWithError("probe did not connect");
  std::vector<double> ms;
  int64_t refused = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!(*probe)->call("b_light", {})) ++refused;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  clients.clear();
  ep.stop();
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  state.counters["light_p50_ms"] = at(0.5);
  state.counters["light_p99_ms"] = at(0.99);
  state.counters["light_max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["light_refused"] = double(refused);
  state.counters["heavy_answers"] = double(heavyAnswers.load());
  state.counters["heavy_refused"] = double(heavyRefused.load());
}
BENCHMARK(BM_LightBesideHeavy)
    ->ArgsProduct({{16, 64}, {0, 1}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
