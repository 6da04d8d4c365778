// JSON-RPC requests to the node's standard namespaces (eth, net, web3, txpool) over a small chain made once
// per process (a transfer in block 1, a call of the log contract in block 2): every method's parameter
// readers (block selectors, call and filter objects, raw transactions) and what they lead to. The personal
// namespace is left out: it writes key files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/rpc/server.hpp"

namespace {

using namespace eth;
using namespace eth::api::testing;

struct Node {
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<api::StandardAPIs> apis;
  std::shared_ptr<rpc::Server> server = std::make_shared<rpc::Server>();
  Node() {
    backend->maxSent = 8;
    addTransferAndLogBlocks(*backend);
    apis = std::make_shared<api::StandardAPIs>(backend);
    for (auto& a : apis->apis())
      if (a.ns() != "personal") server->registerAPI(a);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node node;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  rpc::CallContext ctx;
  ctx.transport = rpc::Transport::Http;
  const std::string answer = node.server->handle(body, ctx);
  if (!answer.empty()) {
    auto n = rpc::scanValue(answer);
    if (!n || *n != answer.size()) std::abort();
  }
  return 0;
}
