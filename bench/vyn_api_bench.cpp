// The vyn namespace under load, side by side:
//   BM_VynAccessRequestsOverHttp  signed access requests (vyn_channelContentRequest) sent by 16 threads, each
//       over its own keep-alive HTTP connection, to the node's JSON-RPC HTTP endpoint serving the real channel
//       API: dispatch, chit check, rights against a chain that answers view calls from a table (the chain's
//       own speed is left out), the charge written to LevelDB and the KMS-signed token. Every request has its
//       own user and time stamp and must succeed; after the run every charge must be in the queue exactly once.
//   BM_Flush10000QueuedCharges  one batch run over 10,000 queued, signed charges: grouping by tenant, the
//       context writer, the signature re-check and guarantor settlement on the simulated chain with the real
//       contracts; every charge must leave the queue settled.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "bench/table_chain.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/db/kv.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"
#include "src/log/log.hpp"
#include "src/server/api/apis.hpp"
#include "src/server/api/batch_worker.hpp"
#include "src/server/ctxwrite/context_writer.hpp"
#include "src/server/vyn_db/channel_db.hpp"
#include "tests/chainsim/sim_client.hpp"
#include "tests/chainsim/space.hpp"

using namespace vyn;
using bench::addr;
using bench::nowMillis;
using eth::Address;
namespace id = format::id;

namespace {

// The node side of the HTTP benchmark: the access-request node with the JSON-RPC endpoint serving the channel
// API over it.
struct HttpNode : bench::AccessNode {
  std::shared_ptr<eth::rpc::Server> rpc = std::make_shared<eth::rpc::Server>();
  std::unique_ptr<eth::rpc::HttpEndpoint> http;
  std::atomic<int64_t> accepted{0};

  HttpNode() : AccessNode("api") {
    server::api::ChannelApiEnv env;
    env.lg = &logs.Default();
    env.makeRequest = [this] { return makeRequest(); };
    rpc->registerAPI(server::api::ChannelAPI(env));
    eth::rpc::HttpConfig cfg;  // as the node's endpoint: one I/O thread per core
    http = std::make_unique<eth::rpc::HttpEndpoint>(rpc, cfg);
    if (!http->start()) std::abort();
  }
  ~HttpNode() { http->stop(); }
};

std::unique_ptr<HttpNode> gHttpNode;
HttpNode& httpNode() {
  static std::once_flag once;
  std::call_once(once, [] { gHttpNode = std::make_unique<HttpNode>(); });
  return *gHttpNode;
}

constexpr int kRequestsPerConnection = 2000;

void BM_VynAccessRequestsOverHttp(benchmark::State& state) {
  HttpNode& n = httpNode();
  auto client = eth::rpc::dialHttp(n.http->url());
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  // This connection's user and its signed requests, one time stamp each (signing is the client's work).
  eth::Bytes seed(32, 0);
  seed[0] = 0x35;
  seed[1] = uint8_t(state.thread_index());
  seed[2] = uint8_t(state.threads());
  static std::atomic<int> round{0};
  seed[3] = uint8_t(state.thread_index() == 0 ? ++round : round.load());
  const auto user = *eth::PrivateKey::fromBytes(seed);
  const std::string userText = "\"" + user.address().lowerHex() + "\"";
  const std::string contentText = "\"" + n.content.lowerHex() + "\"";
  const int64_t base = nowMillis() - 10'000'000 + int64_t(state.thread_index()) * kRequestsPerConnection;
  std::vector<std::vector<std::string>> params;
  params.reserve(kRequestsPerConnection);
  for (int i = 0; i < kRequestsPerConnection; ++i) {
    auto h = server::vyn_db::HashBatchTransaction(user.address(), n.content, eth::BigInt(0L), base + i);
    auto s = eth::Sign(h->view(), user);
    params.push_back({userText, contentText, "0", std::to_string(base + i),
                      "\"" + eth::toHex0x(eth::BytesView(s->data(), s->size())) + "\""});
  }
  int i = 0;
  size_t failed = 0;
  for (auto _ : state) {
    auto r = (*client)->call("vyn_channelContentRequest", params[size_t(i++)]);
    if (r) ++n.accepted;
    else failed++;
  }
  (*client)->close();
  if (failed) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VynAccessRequestsOverHttp)->Iterations(kRequestsPerConnection)->Threads(16)->UseRealTime();

// Reference in the same run: the same requests handed to the JSON-RPC server in process (no HTTP), 16 tasks.
void BM_VynAccessRequestsInProcess(benchmark::State& state) {
  HttpNode& n = httpNode();
  eth::Bytes seed(32, 0);
  seed[0] = 0x37;
  seed[1] = uint8_t(state.thread_index());
  static std::atomic<int> round{0};
  seed[3] = uint8_t(state.thread_index() == 0 ? ++round : round.load());
  const auto user = *eth::PrivateKey::fromBytes(seed);
  const int64_t base = nowMillis() - 20'000'000 + int64_t(state.thread_index()) * kRequestsPerConnection;
  std::vector<std::string> bodies;
  bodies.reserve(kRequestsPerConnection);
  for (int i = 0; i < kRequestsPerConnection; ++i) {
    auto h = server::vyn_db::HashBatchTransaction(user.address(), n.content, eth::BigInt(0L), base + i);
    auto s = eth::Sign(h->view(), user);
    bodies.push_back(R"({"jsonrpc":"2.0","id":1,"method":"vyn_channelContentRequest","params":[")" +
                     user.address().lowerHex() + R"(",")" + n.content.lowerHex() + R"(",0,)" + std::to_string(base + i) +
                     R"(,")" + eth::toHex0x(eth::BytesView(s->data(), s->size())) + R"("]})");
  }
  int i = 0;
  size_t failed = 0;
  for (auto _ : state) {
    eth::rpc::CallContext ctx;
    auto out = n.rpc->handle(bodies[size_t(i++)], ctx);
    if (out.find("\"error\"") == std::string::npos) ++n.accepted;
    else failed++;
  }
  if (failed) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VynAccessRequestsInProcess)->Iterations(kRequestsPerConnection)->Threads(16)->UseRealTime();

constexpr int kCharges = 10'000;

void BM_Flush10000QueuedCharges(benchmark::State& state) {
  tests::chainsim::SimChain chain(2);
  auto tm = chain.Manager(0);
  auto space = tests::chainsim::DeployContentSpace(*tm, 10);
  if (!space) {
    state.SkipWithError("no content space");
    return;
  }
  auto dir = std::filesystem::temp_directory_path() / ("vyn-bench-flush-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  server::vyn_db::Database db(std::move(*eth::db::LevelDB::open(dir.string())));
  auto ch = std::make_shared<server::vyn_db::ChannelDB>(db);
  log::Registry logs{log::Config{.Level = "info", .Handler = "discard"}};
  const Address tenant = addr(0x7e);

  server::api::FlushEnv env;
  env.channelDB = ch;
  env.kmsTransMan = tm;
  env.defaultSpace = [&]() -> errors::Result<Address> { return space->space; };
  env.writeContext = [](const id::ID& s, const id::ID& t, const channel::BatchContexts& c) {
    return server::ctxwrite::WriteBatchContext({}, s, t, c);
  };
  env.mapObjToTenant = [&](const Address&) -> errors::Result<Address> { return tenant; };
  env.settings = [] { return server::api::FlushSettings{100000, 1, 10}; };
  env.lg = &logs.Default();
  std::mutex mu;
  int64_t runs = 0;

  uint64_t ts = uint64_t(nowMillis()) - 3'600'000;
  const auto user = *eth::PrivateKey::fromBytes(eth::Bytes(32, 0x36));
  size_t unsettled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kCharges; ++i, ++ts) {
      server::vyn_db::ChannelDetail d;
      d.OpCode = 1;
      d.Amount = eth::BigInt(0L);
      d.To = space->contents[size_t(i) % space->contents.size()];
      auto h = server::vyn_db::HashBatchTransaction(user.address(), d.To, d.Amount, int64_t(ts));
      auto s = eth::Sign(h->view(), user);
      d.Sig = eth::Bytes(s->begin(), s->end());
      (void)ch->PutDetail(space->space, tenant, user.address(), ts, d);
    }
    state.ResumeTiming();
    auto r = server::api::BatchProcessor(env, mu, runs);
    state.PauseTiming();
    if (!r) state.SkipWithError(errors::message(r.error()).c_str());
    unsettled += ch->countPrefix("CHAN") + ch->countPrefix("CHAX");
    state.ResumeTiming();
  }
  if (unsettled) state.SkipWithError("charges left unsettled");
  state.SetItemsProcessed(int64_t(state.iterations()) * kCharges);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Flush10000QueuedCharges)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Every accepted request left exactly one charge.
  if (auto* n = gHttpNode.get(); n && n->accepted.load() > 0) {
    const auto recorded = int64_t(n->ch->CountAll());
    std::printf("access requests accepted: %lld, charges recorded: %lld (%s)\n", (long long)n->accepted.load(),
                (long long)recorded, recorded == n->accepted.load() ? "each once" : "MISMATCH");
    if (recorded != n->accepted.load()) return 1;
  }
  gHttpNode.reset();
  benchmark::Shutdown();
  return 0;
}
