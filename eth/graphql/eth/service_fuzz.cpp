// The node's "/graphql" service over a small chain made once per process (a transfer in block 1, a call of
// the logging contract in block 2). The first byte picks the request: even, a POST whose body is the rest;
// odd, a GET whose query string is the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "eth/api/test_backend.hpp"
#include "eth/graphql/eth/service.hpp"

namespace {

using namespace eth;
using namespace eth::api::testing;

std::shared_ptr<graphql::Service> makeService() {
  auto b = std::make_shared<TestBackend>();
  b->maxSent = 8;
  addTransferAndLogBlocks(*b);
  return std::make_shared<graphql::Service>(b, std::vector<std::string>{"*"}, std::vector<std::string>{"localhost"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<graphql::Service> service = makeService();
  if (size == 0) return 0;
  rpc::HttpRequestView req;
  req.host = "localhost";
  req.origin = "http://example.org";
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    req.method = "POST";
    req.target = "/graphql";
    req.contentType = "application/json";
    req.body = rest;
  } else {
    req.method = "GET";
    req.target = "/graphql?" + rest;
  }
  auto reply = service->handle(req);
  if (reply.status == 200 && reply.body.empty()) std::abort();
  return 0;
}
