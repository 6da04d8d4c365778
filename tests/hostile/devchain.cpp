// The chain node the attacking client of attack.js pushes against: the chain service alone on a node, with HTTP
// and WebSocket JSON-RPC on free loopback ports (or the ones given), a development genesis that funds the key
// given in hex, sealing whenever transactions wait, and the limits under load read from the environment
// (VYN_RPC_APIS: the namespaces served over HTTP and WebSocket, comma-separated; VYN_ALLOW_INSECURE_UNLOCK=1: keystore
// methods over them too).
// Prints "READY <http url> <ws url>" once it serves, and runs until it is terminated.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/service/service.hpp"

using namespace eth;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vyn-devchain DATADIR FUNDED_KEY_HEX [HTTP_PORT WS_PORT]\n";
    return 2;
  }
  // Signals are taken by the main thread alone (blocked before any other thread starts, so that every
  // thread inherits the mask): the node is closed on SIGINT or SIGTERM.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto key = PrivateKey::fromHex(argv[2]);
  if (!key) {
    std::cerr << "Fatal: " << key.error().message << "\n";
    return 1;
  }
  node::Config nc;
  nc.dataDir = argv[1];
  nc.useLightweightKDF = true;
  nc.httpHost = "127.0.0.1";
  nc.httpPort = argc > 3 ? std::atoi(argv[3]) : 0;
  nc.httpModules = {"eth", "net", "web3", "txpool"};
  nc.httpCors = {"*"};
  nc.wsHost = "127.0.0.1";
  nc.wsPort = argc > 4 ? std::atoi(argv[4]) : 0;
  nc.wsModules = {"eth", "net", "web3"};
  nc.ipcPath = "devchain.ipc";  // in the data folder
  // Limits under load, for tests that push against them (unset: the defaults).
  auto env = [](const char* name) -> std::optional<long long> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::atoll(v);
  };
  if (auto v = env("VYN_RPC_WORKERS")) nc.rpcWorkers = int(*v);
  if (auto v = env("VYN_RPC_CALL_TIMEOUT_MS")) nc.rpcCallTimeout = std::chrono::milliseconds(*v);
  if (auto v = env("VYN_RPC_MAX_CONNECTIONS")) nc.rpcMaxConnections = size_t(*v);
  if (auto v = env("VYN_RPC_FD_RESERVE")) nc.rpcFdReserve = size_t(*v);
  if (auto v = env("VYN_RPC_MAX_QUEUED_BYTES")) nc.rpcMaxQueuedBytes = size_t(*v);
  if (auto v = env("VYN_RPC_MAX_UNSENT_BYTES")) nc.rpcMaxUnsentBytes = size_t(*v);
  if (auto v = env("VYN_RPC_MAX_INBOUND_BYTES")) nc.rpcMaxInboundBytes = size_t(*v);
  if (auto v = env("VYN_RPC_MAX_ANSWER_BYTES")) nc.rpcMaxAnswerBytes = size_t(*v);
  if (auto v = env("VYN_HTTP_READ_TIMEOUT_S")) nc.httpReadTimeout = std::chrono::seconds(*v);
  if (auto v = env("VYN_ALLOW_INSECURE_UNLOCK")) nc.insecureUnlockAllowed = *v != 0;
  if (const char* apis = std::getenv("VYN_RPC_APIS"); apis && *apis) {
    nc.httpModules.clear();
    for (std::string_view rest = apis; !rest.empty();) {
      auto comma = rest.find(',');
      nc.httpModules.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    nc.wsModules = nc.httpModules;
  }
  // VYN_TEST_STALL=1: a stand-in for a method that waits long on something outside (a receipt, a node) and
  // does not look at its abort flag: test_stall(seconds) holds a worker that long.
  const bool stall = std::getenv("VYN_TEST_STALL") && std::string_view(std::getenv("VYN_TEST_STALL")) == "1";
  if (stall) {
    nc.httpModules.push_back("test");
    nc.wsModules.push_back("test");
  }
  auto n = node::Node::create(nc);
  if (!n) {
    std::cerr << "Fatal: " << n.error().message << "\n";
    return 1;
  }
  if (stall) {
    rpc::API test("test");
    test.acts("stall", [](rpc::CallContext&, uint64_t seconds) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min<uint64_t>(seconds, 3600)));
      return true;
    });
    if (auto ok = (*n)->registerAPIs({test}); !ok) {
      std::cerr << "Fatal: " << ok.error().message << "\n";
      return 1;
    }
  }
  service::Config sc;
  core::Genesis g;
  g.config = params::ChainConfig::allAtGenesis(1337);
  // A zero period: blocks are sealed only when transactions wait.
  g.config.clique = params::CliqueConfig{0, 30000};
  g.gasLimit = 20'000'000;
  g.difficulty = uint256(1);
  g.alloc[key->address()].balance = uint256(1000000) * uint256(1000000000000000000ULL);
  sc.genesis = g;
  auto eth = service::Ethereum::create(**n, sc);
  if (!eth) {
    std::cerr << "Fatal: " << eth.error().message << "\n";
    return 1;
  }
  if (auto ok = (*n)->start(); !ok) {
    std::cerr << "Fatal: " << ok.error().message << "\n";
    return 1;
  }
  (*eth)->setEtherbase(key->address());
  if (auto ok = (*eth)->startMining(1); !ok) {
    std::cerr << "Fatal: " << ok.error().message << "\n";
    return 1;
  }
  std::cout << "READY " << (*n)->httpEndpoint() << " " << (*n)->wsEndpoint() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*n)->close();
  return 0;
}
