// The key service's routes on a request as a client sends it (request line, header lines, empty line,
// body; see otp::testing::RequestFromText), from the loopback interface or from elsewhere (the first
// byte). The node service behind the routes is in memory: the one-time code state of otp::testing, no
// OpenID binding, and no content request (a "/jwt/q" request stops where the node would need the chain).
// Every request gets an HTTP status; nothing escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "src/otp/testing.hpp"
#include "src/server/api/key_routes.hpp"
#include "src/server/svc/key_server.hpp"

namespace api = vyn::server::api;
namespace svc = vyn::server::svc;
namespace otp = vyn::otp;
namespace errors = vyn::errors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Fresh state for each input, so that an input does the same whatever ran before it.
  otp::testing::MemoryService service;
  api::KeyRouteEnv env;
  env.waitReady = [] { return errors::Result<void>{}; };
  env.makeContentRequest = [] () -> errors::Result<vyn::channel::ContentRequest> {
    return std::unexpected(errors::Str("no chain here"));
  };
  env.bindingContext = [] { return nullptr; };
  env.otpService = [&service] { return &service; };
  env.nowMillis = [] { return int64_t(1'700'000'000'000); };
  auto routes = std::make_shared<api::KeyRoutes>(std::move(env));
  svc::KeyRouteTable table;
  routes->Register(table);

  const char* remote = (data[0] & 1) ? "127.0.0.1:4000" : "[2001:db8::1]:4000";
  auto hr = otp::testing::RequestFromText(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), remote);
  const svc::KeyRequest r =
      svc::MakeKeyRequest(std::move(hr.method), std::move(hr.target), std::move(hr.headers), std::move(hr.body), remote);
  const svc::KeyReply reply = table.Serve(r);
  if (reply.status < 200 || reply.status > 599) std::abort();
  (void)api::IsLoopbackRemote(r.remoteAddr);
  return 0;
}
