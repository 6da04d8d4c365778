// EVM execution time over the evm-benchmarks inputs (main/*): each benchmark runs the input's transaction
// call against its pre-state through the machine and undoes the state changes after every iteration.
//
//   build-bench/bin/evm_bench [--benchmark_filter=snailtracer]
//   VYN_BENCH_ITERATIONS=5 valgrind --tool=callgrind --toggle-collect='*runCase*' build-bench/bin/evm_bench ...
//
// The inputs come from $VYN_ETHTESTS/evm-benchmarks/benchmarks/main (or the build's fixture folder).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "eth/common/hex.hpp"
#include "eth/db/kv.hpp"
#include "eth/state/statedb.hpp"
#include "eth/vm/evm.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads a number given as a hex string; text that doesn't parse counts as zero, while a JSON value
// that is not a string throws.
eth::uint256 num(const json& j) {
  std::string s = j.get<std::string>();
  return eth::uint256::fromHex(s).value_or(eth::uint256());
}

// The state reads from the store, so the store is declared first and therefore destroyed last.
struct Case {
  eth::db::MemoryDB store;
  std::unique_ptr<eth::state::StateDB> state;
  eth::vm::TxContext ctx;
  eth::Address from, to;
  eth::Bytes input;
  int64_t gas = 0;
};

// Writes the pre-state, commits it and opens a second StateDB at the resulting root, so the runs
// start from committed state and not from the writes that built it.
std::unique_ptr<Case> load(const json& tc, size_t dataIndex) {
  auto c = std::make_unique<Case>();
  auto st = eth::state::StateDB::open(&c->store);
  for (auto& [a, acc] : tc["pre"].items()) {
    eth::Address addr = eth::HexToAddress(a);
    st->setBalance(addr, num(acc["balance"]));
    st->setNonce(addr, num(acc["nonce"]).low64());
    auto code = eth::fromHex0x(acc["code"].get<std::string>());
    if (code && !code->empty()) st->setCode(addr, *code);
    // The storage key is a plain string, wrapped as JSON so that num can parse it like the value.
    for (auto& [k, v] : acc["storage"].items()) st->setState(addr, num(json(k)), num(v));
  }
  auto root = st->commit(false);
  c->state = std::make_unique<eth::state::StateDB>(*eth::state::StateDB::open(&c->store, *root));
  const json& tx = tc["transaction"];
  c->from = eth::HexToAddress(tx["sender"].get<std::string>());
  c->to = eth::HexToAddress(tx["to"].get<std::string>());
  c->input = *eth::fromHex0x(tx["data"][dataIndex].get<std::string>());
  // The machine is called directly, without the transaction layer, so the 21000 base cost is taken
  // off here: a limit of 1,000,000 leaves 979,000 for the call.
  c->gas = int64_t(num(tx["gasLimit"][0]).low64()) - 21000;
  const json& env = tc["env"];
  c->ctx.origin = c->from;
  c->ctx.gasPrice = num(tx["gasPrice"]);
  c->ctx.coinbase = eth::HexToAddress(env["currentCoinbase"].get<std::string>());
  c->ctx.number = num(env["currentNumber"]).low64();
  c->ctx.timestamp = num(env["currentTimestamp"]).low64();
  c->ctx.gasLimit = num(env["currentGasLimit"]).low64();
  c->ctx.difficulty = num(env["currentDifficulty"]);
  c->ctx.chainId = 1;
  return c;
}

// One machine and one message serve all iterations. Taking a snapshot before each call and
// reverting after it gives every iteration the same starting state, so the gas used in the last
// one stands for all.
void runCase(benchmark::State& bs, Case* c) {
  eth::vm::Evm evm(*c->state, eth::vm::Rules::Istanbul, c->ctx);
  eth::vm::Message m;
  m.kind = eth::vm::CallKind::Call;
  m.gas = c->gas;
  m.sender = c->from;
  m.recipient = c->to;
  m.codeAddress = c->to;
  m.input = c->input;
  int64_t used = 0;
  for (auto _ : bs) {
    int snap = c->state->snapshot();
    auto r = evm.call(m);
    used = c->gas - r.gasLeft;
    // A revert is a valid outcome for these inputs; any other failure ends the case. The break is
    // needed because SkipWithError does not leave a range-based loop by itself.
    if (r.status != eth::vm::Status::Success && r.status != eth::vm::Status::Revert) {
      bs.SkipWithError(std::string(eth::vm::statusText(r.status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(r.output.data());
    c->state->revertToSnapshot(snap);
  }
  bs.counters["gas"] = double(used);
  // This counter kind multiplies the gas of one iteration by the iteration count before dividing
  // by time.
  bs.counters["gas/s"] = benchmark::Counter(double(used), benchmark::Counter::kIsIterationInvariantRate);
}

fs::path mainDir() {
  const char* env = std::getenv("VYN_ETHTESTS");
  // A variable that is set but empty counts as unset.
  return fs::path(env && *env ? env : VYN_ETHTESTS_DIR) / "evm-benchmarks" / "benchmarks" / "main";
}

// Owns the cases until the process ends. Benchmarks hold raw pointers to them, which stay valid
// when the vector grows because each case is its own heap object.
std::vector<std::unique_ptr<Case>>& cases() {
  static std::vector<std::unique_ptr<Case>> all;
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fs::exists(mainDir())) {
    std::fprintf(stderr, "no benchmark inputs at %s\n", mainDir().c_str());
    return 1;
  }
  // A fixed number of iterations (for instruction counts under callgrind, which are independent of load).
  const char* iters = std::getenv("VYN_BENCH_ITERATIONS");
  // Unset or non-numeric text gives 0, which leaves the iteration count to the library.
  const int64_t iterations = iters ? std::atoll(iters) : 0;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(mainDir()))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // Directory order is unspecified; sorting keeps the benchmark order the same between runs.
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    std::ifstream in(f);
    json doc = json::parse(in);
    for (auto& [name, tc] : doc.items()) {
      const size_t inputs = tc["transaction"]["data"].size();
      for (size_t i = 0; i < inputs; ++i) {
        cases().push_back(load(tc, i));
        // The index is added only when an input has several data entries, as in "main/name/1".
        std::string label = "main/" + f.stem().string() + (inputs > 1 ? "/" + std::to_string(i) : "");
        auto* b = benchmark::RegisterBenchmark(label.c_str(), runCase, cases().back().get());
        b->Unit(benchmark::kMillisecond);
        if (iterations > 0) b->Iterations(iterations);
      }
    }
  }
  // Registration comes before the run, and the filter merely selects among registered cases, so
  // all inputs are loaded whatever the filter says.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
