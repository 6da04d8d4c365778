// vyn-console-test serve <ipc-path>
//   An in-memory node with a three-block test chain serving the standard namespaces and a "vyn" namespace
//   (vyn_double) over IPC; prints "ready" once listening and runs until its standard input closes.
// vyn-console-test attach <ipc-path> [history-dir]
//   The JavaScript console on that node: the welcome text, then statements read from the terminal.
#include <iostream>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/console/console.hpp"
#include "eth/node/node.hpp"

using namespace eth;

namespace {

int serve(const std::string& ipcPath) {
  auto backend = std::make_shared<api::testing::TestBackend>();
  auto& env = backend->env;
  auto blocks = env.makeBlocks(env.chain->genesis(), 3, [&](core::BlockGen& g) {
    (void)g.addTx(api::testing::signedTx(env.key, g.index(), api::testing::addressOf(env.key2), api::testing::ether(1)));
  });
  if (auto n = env.chain->insertChain(blocks); !n) {
    std::cerr << "Fatal: " << n.error().message << "\n";
    return 1;
  }
  node::Config cfg;
  cfg.ipcPath = ipcPath;
  auto n = node::Node::create(cfg);
  if (!n) {
    std::cerr << "Fatal: " << n.error().message << "\n";
    return 1;
  }
  api::StandardAPIs standard(backend);
  auto apis = standard.apis();
  rpc::API vyn("vyn");
  vyn.method("double", [](rpc::CallContext&, int64_t v) { return 2 * v; });
  apis.push_back(vyn);
  if (auto ok = (*n)->registerAPIs(apis); !ok) {
    std::cerr << "Fatal: " << ok.error().message << "\n";
    return 1;
  }
  if (auto ok = (*n)->start(); !ok) {
    std::cerr << "Fatal: " << ok.error().message << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)(*n)->close();
  return 0;
}

int attach(const std::string& ipcPath, const std::string& historyDir) {
  auto client = rpc::dial(ipcPath);
  if (!client) {
    std::cerr << "Fatal: " << client.error().message << "\n";
    return 1;
  }
  console::Config cfg;
  cfg.client = *client;
  cfg.dataDir = historyDir;
  auto c = console::Console::create(cfg);
  if (!c) {
    std::cerr << "Fatal: " << c.error().message << "\n";
    return 1;
  }
  (*c)->welcome();
  (*c)->interactive();
  (*c)->stop();
  (*client)->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "attach" && (argc == 3 || argc == 4)) return attach(argv[2], argc == 4 ? argv[3] : "");
  std::cerr << "usage: vyn-console-test serve <ipc-path> | attach <ipc-path> [history-dir]\n";
  return 2;
}
