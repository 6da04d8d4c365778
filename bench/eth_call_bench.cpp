// Reads at "latest" through the JSON-RPC server in process, on a chain whose head block holds many value
// transfers: eth_call and eth_getBalance need the head's header and state, not its transactions.
// The argument is the number of transfers in the head; /1 is the reference: the same state under a head of one
// transfer, what the read costs itself.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/rpc/client.hpp"

namespace {

using namespace eth;
using namespace eth::api::testing;

// 900 transfers of 21,000 gas fill most of the test chain's 20,000,000 gas.
constexpr int kTransfers = 901;

struct Fixture {
  std::shared_ptr<TestBackend> b = std::make_shared<TestBackend>();
  std::shared_ptr<api::StandardAPIs> apis = std::make_shared<api::StandardAPIs>(b);
  std::shared_ptr<rpc::Server> server = std::make_shared<rpc::Server>();
  std::shared_ptr<rpc::Client> client;

  // Two blocks of kTransfers transfers to as many new accounts together, the head holding headTransfers of
  // them: the state is the same whatever the head holds.
  explicit Fixture(int headTransfers) {
    for (auto& a : apis->apis()) server->registerAPI(a);
    client = rpc::dialInProc(server);
    int sent = 0;
    auto blocks = b->env.makeBlocks(b->env.chain->genesis(), 2, [&](core::BlockGen& g) {
      const int n = g.index() == 0 ? kTransfers - headTransfers : headTransfers;
      for (int i = 0; i < n; ++i, ++sent) {
        Address to;
        to[0] = 0xee;
        to[18] = uint8_t(sent >> 8);
        to[19] = uint8_t(sent);
        if (!g.addTx(signedTx(b->env.key, g.txNonce(b->env.addr), to, uint256(1)))) throw std::runtime_error("tx");
      }
    });
    if (auto n = b->env.chain->insertChain(blocks); !n) throw std::runtime_error(n.error().message);
    if (b->env.chain->currentBlock().transactions.size() != size_t(headTransfers)) throw std::runtime_error("head");
  }
  void call(benchmark::State& state, const std::string& method, const std::vector<std::string>& params) {
    for (auto _ : state) {
      auto r = client->call(method, params);
      if (!r) {
        state.SkipWithError(r.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
};

void BM_EthCallLatest(benchmark::State& state) {
  Fixture f(int(state.range(0)));
  const std::string args = R"({"from":")" + f.b->env.addr.lowerHex() + R"(","to":")" + kLogContract.lowerHex() +
                           R"(","data":"0x01"})";
  f.call(state, "eth_call", {args, "\"latest\""});
}
BENCHMARK(BM_EthCallLatest)->Arg(1)->Arg(900)->Unit(benchmark::kMicrosecond);

void BM_GetBalanceLatest(benchmark::State& state) {
  Fixture f(int(state.range(0)));
  f.call(state, "eth_getBalance", {"\"" + addressOf(f.b->env.key2).lowerHex() + "\"", "\"latest\""});
}
BENCHMARK(BM_GetBalanceLatest)->Arg(1)->Arg(900)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
