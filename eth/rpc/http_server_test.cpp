// The HTTP server session reads a request's head before its body: the request's header fields, its keep-alive
// and its upgrade are the head's, whatever a chunked body's trailer says; and a chunked body comes out whole
// however its bytes are cut.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "eth/rpc/http.hpp"
#include "eth/rpc/http_server.hpp"
#include "eth/rpc/testing.hpp"

namespace eth::rpc {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Row {
  const char* what;
  std::string sent;
  Headers headers;  // of the request read
  std::string body;
  bool keepAlive = true;
};

const std::vector<Row> kRows = {
    {"a trailer field named as a head field in another case",
     "POST / HTTP/1.1\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\n\r\n1\r\nx\r\n0\r\nx-a: t\r\n\r\n",
     {{"X-A", "1"}, {"Transfer-Encoding", "chunked"}, {"X-B", "2"}},
     "x"},
    {"a trailer that closes the connection",
     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nConnection: close\r\n\r\n",
     {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}},
     "ab"},
    {"an empty chunked body",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {{"Transfer-Encoding", "chunked"}},
     ""},
    {"an empty chunked body with a trailer",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\nX-T: 1\r\n\r\n",
     {{"Transfer-Encoding", "chunked"}, {"Connection", "close"}},
     "",
     false},
    {"chunks, then the last one",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
     {{"Transfer-Encoding", "chunked"}},
     "abc"},
};

// What the test server answers: the request as its handler got it.
std::string describe(const HttpServerRequest& r) {
  std::string out = r.method + " " + r.target + (r.keepAlive ? " keep-alive" : " close") + "\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\n";
  return out + "\n" + r.body;
}

std::string describe(const Row& row) {
  HttpServerRequest r;
  r.method = "POST";
  r.target = "/";
  r.keepAlive = row.keepAlive;
  r.headers = row.headers;
  r.body = row.body;
  return describe(r);
}

TEST(HttpSession, HeadFieldsAreTheHeadsWhateverTheTrailerOrTheCuts) {
  const HttpServer::Options o;
  for (const auto& row : kRows) {
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), row.sent.size()}) {
      SCOPED_TRACE(std::string(row.what) + ", in pieces of " + std::to_string(piece));
      const HttpRead r = readHttpRequest(row.sent, piece, o);
      ASSERT_TRUE(r.complete) << r.refusal;
      EXPECT_EQ(r.used, row.sent.size());
      EXPECT_EQ(describe(r.request), describe(row));
    }
  }
  // A live session gives its handler the same request.
  HttpServer server;
  ASSERT_TRUE(server.open({boost::asio::ip::address_v4::loopback(), 0}, o, [](HttpServerRequest&& req, HttpExchange ex) {
    ex.reply(HttpServerReply{200, {{"Content-Type", "text/plain"}}, describe(req), false});
  }));
  ASSERT_TRUE(server.run());
  for (const auto& row : kRows) {
    const std::string got = eth::testing::rawHttp(server.port(), row.sent);
    EXPECT_NE(got.find("\r\n\r\n" + describe(row)), std::string::npos) << row.what << "\n" << got;
  }
  EXPECT_TRUE(server.stop(std::chrono::seconds(5)));
}

// The endpoint's host check reads the head's Host: a trailer field does not hide it.
TEST(HttpSession, ATrailerDoesNotPassTheHostCheck) {
  auto server = std::make_shared<Server>();
  API api("test");
  api.method("echo", [](CallContext&, std::string s) { return s; });
  server->registerAPI(api);
  HttpConfig cfg;
  cfg.vhosts = {"localhost"};
  HttpEndpoint ep(server, cfg);
  ASSERT_TRUE(ep.start());
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["hi"]})";
  const std::string chunked = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\nHost: evil.example\r\n\r\n" +
                              (std::ostringstream() << std::hex << call.size()).str() + "\r\n" + call + "\r\n0\r\n";
  for (const char* trailer : {"", "content-type: application/json\r\n", "CONNECTION: keep-alive\r\n", "Host: localhost\r\n"}) {
    const std::string got = eth::testing::rawHttp(ep.port(), chunked + trailer + "\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << trailer << "\n" << got;
    EXPECT_NE(got.find("invalid host specified"), std::string::npos) << trailer;
  }
  ep.stop();
}

}  // namespace
}  // namespace eth::rpc
