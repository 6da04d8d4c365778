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
#include "eth/rpc/testing.hpp"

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

// A client of each transport (HTTP, WebSocket, IPC) that sends `call` and reads nothing (ask: its socket, -1
// when it could not), beside one that reads (dial).
struct NonReaderRow {
  const char* name;
  std::function<int()> ask;
  std::function<Result<std::shared_ptr<Client>>()> dial;
};

inline std::vector<NonReaderRow> nonReaderRows(const HttpEndpoint& http, const std::string& ipcPath, const std::string& call) {
  const uint16_t port = http.port();
  const std::string url = http.url();
  const std::string httpRequest = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(call.size()) + "\r\n\r\n" + call;
  return {
      {"http",
       [port, httpRequest] {
         int fd = eth::testing::connectTcp(port);
         return fd >= 0 && eth::testing::sendAll(fd, httpRequest) ? fd : -1;
       },
       [url] { return dialHttp(url); }},
      {"websocket", [port, call] { return eth::testing::wsSendOnly(port, call); },
       [url] { return dialWebSocket("ws" + url.substr(4)); }},
      {"ipc",
       [ipcPath, call] {
         int fd = eth::testing::connectUnix(ipcPath);
         return fd >= 0 && eth::testing::sendAll(fd, call) ? fd : -1;
       },
       [ipcPath] { return dialIpc(ipcPath); }},
  };
}

}  // namespace eth::rpc
