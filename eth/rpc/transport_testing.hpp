#pragma once
// For test programs: one endpoint of each transport (HTTP, WebSocket, IPC) serving one server, for tests that
// run the same table over all of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"

namespace eth::rpc {

// One endpoint of each transport, serving `server`; dials a new client to it.
struct TransportUnderTest {
  const char* name;
  std::function<Result<std::shared_ptr<Client>>()> dial;
  std::function<void()> stop;
};

inline std::vector<TransportUnderTest> startAll(std::shared_ptr<Server> server, std::map<std::string, RouteHandler> routes,
                                                const std::filesystem::path& dir, HttpEndpoint** httpOut = nullptr) {
  std::vector<TransportUnderTest> out;
  HttpConfig hc;
  hc.ws = true;
  hc.routes = std::move(routes);
  auto http = std::make_shared<HttpEndpoint>(server, hc);
  EXPECT_TRUE(http->start());
  if (httpOut) *httpOut = http.get();
  std::string url = http->url();
  std::string wsUrl = "ws" + url.substr(4);
  out.push_back({"http", [url] { return dialHttp(url); }, [http] { http->stop(); }});
  out.push_back({"websocket", [wsUrl] { return dialWebSocket(wsUrl); }, [http] { http->stop(); }});
  std::filesystem::create_directories(dir);
  auto ipc = std::make_shared<IpcEndpoint>(server, (dir / "node.ipc").string());
  EXPECT_TRUE(ipc->start());
  std::string path = ipc->path();
  out.push_back({"ipc", [path] { return dialIpc(path); }, [ipc] { ipc->stop(); }});
  return out;
}

}  // namespace eth::rpc
