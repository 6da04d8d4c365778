// JSON-RPC requests as a transport hands them to the server: single calls, batches and notifications, with
// every parameter type the method tables decode. Each method prints its decoded arguments back to JSON, and
// that text decodes to the same values. Every answer is one well-formed JSON value in valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/rpc/server.hpp"

namespace {

using namespace eth::rpc;

void check(bool ok) {
  if (!ok) std::abort();
}

// A method that takes one T (and an optional second one) and answers with what it read.
template <class T>
void echo(API& api, std::string name) {
  api.method(std::move(name), [](CallContext&, T v, std::optional<T> more) -> eth::Result<RawJson> {
    const std::string text = toJson(v);
    auto again = Param<T>::decode(text);
    check(again.has_value());
    check(toJson(*again) == text);
    if (more) check(toJson(*Param<T>::decode(toJson(*more))) == toJson(*more));
    return RawJson{text};
  });
}

std::shared_ptr<Server> makeServer() {
  ServerLimits limits;
  limits.maxBatchItems = 100;
  auto server = std::make_shared<Server>(limits);
  API api("fz");
  echo<std::string>(api, "string");
  echo<bool>(api, "bool");
  echo<int32_t>(api, "int32");
  echo<int64_t>(api, "int64");
  echo<uint64_t>(api, "uint64");
  echo<eth::Bytes>(api, "bytes");
  echo<eth::Address>(api, "address");
  echo<eth::Hash>(api, "hash");
  echo<BigNumber>(api, "bigNumber");
  echo<Quantity>(api, "quantity");
  echo<Quantity64>(api, "quantity64");
  echo<RawJson>(api, "raw");
  echo<std::vector<std::string>>(api, "strings");
  api.method("json", [](CallContext&, nlohmann::json v) { return v; });
  api.method("fail", [](CallContext&, std::string why) -> eth::Result<void> { return eth::fail(why); });
  api.method("pair", [](CallContext&, Quantity64 a, std::optional<eth::Address> b) { return b.has_value() || a.value; });
  api.acts("worker", [](CallContext&, uint64_t n) { return n + 1; });
  server->registerAPI(api);
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<Server> server = makeServer();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CallContext ctx;
  ctx.transport = Transport::Http;
  const std::string answer = server->handle(body, ctx);
  if (!answer.empty()) {
    auto n = scanValue(answer);
    check(n && *n == answer.size());
    check(validUtf8(answer));
  }
  return 0;
}
