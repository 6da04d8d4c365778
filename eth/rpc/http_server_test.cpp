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

// One well-formed request and what the session must make of it. There is no method field because
// every row posts, which the describe overload for rows relies on. The last two fields have
// defaults, so a row states them only when the request closes the connection or has a target other
// than "/".
struct Row {
  const char* what;
  // The connection's bytes for exactly one request. The test requires that reading it uses all of
  // them, so nothing may follow the body or, for a chunked body, the empty line after its trailer.
  std::string sent;
  // Kept in the reader's order, repeated names included, since the comparison is of text and a
  // swapped pair would fail it. Trailer fields are never listed.
  Headers headers;  // of the request read
  // The decoded body without chunk framing: the chunks "2 ab" and "1 c" are expected as "abc".
  std::string body;
  // The value the reader derives, not what the client asked for: an HTTP/1.0 request framed by
  // chunks has false here although it sends "Connection: keep-alive".
  bool keepAlive = true;
  std::string target = "/";
};

// The accepted side of the rules, with several rows right at an edge. The long trailer is "X-T: "
// (5 bytes), 64 * 1024 - 9 letters and two line ends (4 bytes), which makes exactly 65536, the
// default head limit; one more letter would be over it. The absolute targets also show that a
// scheme's default port equals a missing one: port 80 for http against a bare Host, and a bare
// https target against a Host with 443.
const std::vector<Row> kRows = {
    {"a trailer field named as a head field in another case",
     "POST / HTTP/1.1\r\nX-A: 1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\n\r\n1\r\nx\r\n0\r\nx-a: t\r\n\r\n",
     {{"X-A", "1"}, {"Host", "localhost"}, {"Transfer-Encoding", "chunked"}, {"X-B", "2"}},
     "x"},
    {"a trailer that closes the connection",
     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nConnection: close\r\n\r\n",
     {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}},
     "ab"},
    {"an empty chunked body",
     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}},
     ""},
    {"an empty chunked body with a trailer",
     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\nX-T: 1\r\n\r\n",
     {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}, {"Connection", "close"}},
     "",
     false},
    {"chunks, then the last one",
     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
     {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}},
     "abc"},
    {"a target in absolute form that names the Host field's host",
     "POST HTTP://LOCALHOST:80/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx",
     {{"Host", "localhost"}, {"Content-Length", "1"}},
     "x",
     true,
     "/x"},
    {"a target in absolute form with a query and no path",
     "POST https://[::1]?a=/%41 HTTP/1.1\r\nHost: [::1]:443\r\nContent-Length: 1\r\n\r\nx",
     {{"Host", "[::1]:443"}, {"Content-Length", "1"}},
     "x",
     true,
     "/?a=/%41"},
    {"one coding, chunked, in two fields",
     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
     {{"Host", "localhost"}, {"Transfer-Encoding", ""}, {"Transfer-Encoding", "chunked"}},
     "x"},
    {"HTTP/1.0 framed by chunks, asking to keep the connection: closed after it",
     "POST / HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
     {{"Host", "localhost"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
     "x",
     false},
    {"HTTP/1.0 of a length, asking to keep the connection",
     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
     {{"Connection", "keep-alive"}, {"Content-Length", "1"}},
     "x"},
    {"a trailer at the head limit, a chunk with extensions",
     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b\r\nx\r\n0\r\nX-T: " +
         std::string(64 * 1024 - 9, 't') + "\r\n\r\n",
     {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}},
     "x"},
    {"a query with the characters clients send unencoded",
     "POST /?q={\"a\":[1]}|^`<> HTTP/1.1\r\nHost: [::1]:65535\r\nContent-Length: 1\r\n\r\nx",
     {{"Host", "[::1]:65535"}, {"Content-Length", "1"}},
     "x",
     true,
     "/?q={\"a\":[1]}|^`<>"},
};

// What the test server answers: the request as its handler got it.
std::string describe(const HttpServerRequest& r) {
  // Flattens a request to text so that a reader's result, a live handler's request and a row can
  // be compared as strings. The remote address is left out because it is empty for a request read
  // without a socket; the upgrade flag is not compared either.
  std::string out = r.method + " " + r.target + (r.keepAlive ? " keep-alive" : " close") + "\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\n";
  // An empty line parts the fields from the body, so a chunked "x" ends as "Transfer-Encoding:
  // chunked", an empty line, then "x".
  return out + "\n" + r.body;
}

// Goes through the same formatting as a real request, so expected and actual text can differ only
// in their data, not in layout.
std::string describe(const Row& row) {
  HttpServerRequest r;
  r.method = "POST";
  r.target = row.target;
  r.keepAlive = row.keepAlive;
  r.headers = row.headers;
  r.body = row.body;
  return describe(r);
}

// Checks each row twice: through readHttpRequest, where the cuts are under the test's control, and
// then through a server on a real socket, whose handler sends back the request it was given.
TEST(HttpSession, HeadFieldsAreTheHeadsWhateverTheTrailerOrTheCuts) {
  // The defaults matter here: the row with the long trailer is built to the default head limit.
  const HttpServer::Options o;
  for (const auto& row : kRows) {
    // Pieces of one byte split every line end, chunk size and field name; 2, 3 and 7 move the cuts
    // to other places, and the last size gives the whole request at once.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), row.sent.size()}) {
      SCOPED_TRACE(std::string(row.what) + ", in pieces of " + std::to_string(piece));
      const HttpRead r = readHttpRequest(row.sent, piece, o);
      // Fatal, because the fields of an incomplete read mean nothing; the refusal status is
      // printed to tell a refused request from one still waiting for bytes.
      ASSERT_TRUE(r.complete) << r.refusal;
      // Bytes left over would be taken as the start of the connection's next request, so a trailer
      // must be used up even though none of its fields are kept.
      EXPECT_EQ(r.used, row.sent.size());
      EXPECT_EQ(describe(r.request), describe(row));
    }
  }
  // A live session gives its handler the same request.
  HttpServer server;
  // Port 0 lets the system choose a free port, which port() reports afterwards. The reply's own
  // false closes the connection after each answer, while the text sent back still shows the
  // keep-alive value of the request.
  ASSERT_TRUE(server.open({boost::asio::ip::address_v4::loopback(), 0}, o, [](HttpServerRequest&& req, HttpExchange ex) {
    ex.reply(HttpServerReply{200, {{"Content-Type", "text/plain"}}, describe(req), false});
  }));
  ASSERT_TRUE(server.run());
  for (const auto& row : kRows) {
    const std::string got = eth::testing::rawHttp(server.port(), row.sent);
    // The empty line that ends the response head is part of the searched text, so the match must
    // start where the answer's body does. The description itself uses bare newlines and cannot
    // supply that mark.
    EXPECT_NE(got.find("\r\n\r\n" + describe(row)), std::string::npos) << row.what << "\n" << got;
  }
  // True means no handler call outlasted the wait, so the server may be destroyed at the end of
  // the scope.
  EXPECT_TRUE(server.stop(std::chrono::seconds(5)));
}

// A JSON-RPC server with the method test_echo.
std::shared_ptr<Server> echoServer() {
  auto server = std::make_shared<Server>();
  API api("test");
  // Registered under the "test" namespace, so callers name it test_echo. It returns its one string
  // parameter, which makes "result":"hi" the sign that a call was really served.
  api.method("echo", [](CallContext&, std::string s) { return s; });
  server->registerAPI(api);
  return server;
}

// The endpoint's host check reads the head's Host: a trailer field does not hide it.
TEST(HttpSession, ATrailerDoesNotPassTheHostCheck) {
  auto server = echoServer();
  HttpConfig cfg;
  // Only localhost is allowed, while the request's head names evil.example, so the right answer is
  // a refusal whatever the trailer adds.
  cfg.vhosts = {"localhost"};
  HttpEndpoint ep(server, cfg);
  ASSERT_TRUE(ep.start());
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["hi"]})";
  // The whole call goes as one chunk, its size in hex as chunked coding requires: 61 bytes are
  // announced as "3d". The text stops after the last chunk's "0" line, so that each trailer and
  // the closing empty line can be appended to it.
  const std::string chunked = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\nHost: evil.example\r\n\r\n" +
                              (std::ostringstream() << std::hex << call.size()).str() + "\r\n" + call + "\r\n0\r\n";
  // The empty trailer is the baseline. The others repeat names from the head, and the last carries
  // the one host that would pass the check if trailer fields were merged into the head.
  for (const char* trailer : {"", "content-type: application/json\r\n", "CONNECTION: keep-alive\r\n", "Host: localhost\r\n"}) {
    const std::string got = eth::testing::rawHttp(ep.port(), chunked + trailer + "\r\n");
    // Twelve characters cover "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << trailer << "\n" << got;
    // Ties the 403 to the host check rather than to some other refusal with the same status.
    EXPECT_NE(got.find("invalid host specified"), std::string::npos) << trailer;
  }
  ep.stop();
}

// A head that says two things is refused (400, and the connection closed), never read one way: read whole or
// in pieces, and by an endpoint that would otherwise have served it (its host and origin checks read one
// value, the first), the key service's session being the same.
TEST(HttpSession, AHeadThatSaysTwoThingsIsRefused) {
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["hi"]})";
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // Stops before the empty line so that a row can add its Origin fields. It is a valid handshake
  // otherwise, and the end of the test uses it with a single Origin.
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // Each entry is a head without its closing empty line, which the loops below add together with
  // the call. Equal duplicates are listed too, since the count of the fields decides and not
  // whether their values differ. The row with the malformed Host uses HTTP/1.0 to show that a Host
  // is checked even where it is not required.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"two Host fields, the first allowed", "POST / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n" + json + length},
      {"two equal Host fields", "POST / HTTP/1.1\r\nHost: localhost\r\n" + json + "host: localhost\r\n" + length},
      {"an absolute target naming another host", "POST http://evil.example/ HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"an absolute target naming another port", "POST http://localhost:1/ HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"an absolute target and no Host field", "POST http://localhost/ HTTP/1.1\r\n" + json + length},
      {"two Origin fields on an upgrade", upgrade + "Origin: http://good.example\r\nOrigin: http://evil.example\r\n"},
      {"two Origin fields on a call", "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://good.example\r\n"
                                      "ORIGIN: http://good.example\r\n" + json + length},
      {"a coding named like chunked, beside a length",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n" + json + length},
      {"chunked, then another coding, beside a length",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n" + json + length},
      {"chunked, then another coding in a second field",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n" + json + "Transfer-Encoding: identity\r\n" + length},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, chunked\r\n" + json + length},
      {"a coding that is not chunked, no length", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n" + json},
      {"an empty transfer coding", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding:\r\n" + json + length},
      // Targets outside RFC 3986, or in no form a server takes.
      {"a quote in an absolute target", "POST http://localhost/a\"b HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"a bad escape in an absolute target", "POST http://localhost/%zz HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"a fragment in an absolute target", "POST http://localhost/#x HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"userinfo in an absolute target", "POST http://evil.example@localhost/ HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"a backslash in an absolute target's host", "POST http://localhost\\/ HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"an unclosed IP literal", "POST http://[::1/ HTTP/1.1\r\nHost: [::1\r\n" + json + length},
      {"a scheme other than http", "POST ftp://localhost/ HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"the authority form", "POST localhost:80 HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      // Host: required of HTTP/1.1, and a host when sent.
      {"HTTP/1.1 without Host", "POST / HTTP/1.1\r\n" + json + length},
      {"a Host with a port that is no number", "POST / HTTP/1.1\r\nHost: 127.0.0.1:abc\r\n" + json + length},
      {"a Host with a port past 65535", "POST / HTTP/1.1\r\nHost: localhost:99999\r\n" + json + length},
      {"a Host that is no name", "POST / HTTP/1.0\r\nHost: a b/c@d\r\n" + json + length},
      // Origin-form targets held to the absolute form's rules.
      {"a backslash in an origin target", "POST /a\\b HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"a bad escape and a fragment in an origin target", "POST /%zz#frag HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"a byte above 0x7f in an origin target", "POST /\xff HTTP/1.1\r\nHost: localhost\r\n" + json + length},
      {"a backslash in an origin target's query", "POST /?a=\\ HTTP/1.1\r\nHost: localhost\r\n" + json + length},
  };
  const HttpServer::Options o;
  for (const auto& [what, head] : rows) {
    const std::string sent = head + "\r\n" + call;
    // Every head here does end, so the cut readings reach the same 400 as the whole one; a
    // malformed head that arrives in parts is not judged until its end has come.
    for (size_t piece : {size_t(1), size_t(5), sent.size()}) {
      SCOPED_TRACE(std::string(what) + ", in pieces of " + std::to_string(piece));
      const HttpRead r = readHttpRequest(sent, piece, o);
      EXPECT_FALSE(r.complete);
      EXPECT_EQ(r.refusal, 400);
    }
  }
  auto server = echoServer();
  // The endpoint lists the host and origin that the duplicate rows put first, and has WebSocket
  // on. A session that took the first value and went on would therefore serve those rows, so the
  // 400 below can only come from the head being refused.
  HttpConfig cfg;
  cfg.ws = true;
  cfg.vhosts = {"localhost"};
  cfg.wsOrigins = {"http://good.example"};
  cfg.cors = {"http://good.example"};
  HttpEndpoint ep(server, cfg);
  ASSERT_TRUE(ep.start());
  for (const auto& [what, head] : rows) {
    const std::string got = eth::testing::rawHttp(ep.port(), head + "\r\n" + call);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << what << "\n" << got;
  }
  // Each head said once is served.
  EXPECT_NE(eth::testing::rawHttp(ep.port(), "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + json + length +
                                                 "\r\n" + call)
                .find("\"result\":\"hi\""),
            std::string::npos);
  // Uses a plain socket because an accepted upgrade leaves the connection open. The read is given
  // the empty line ending the 101 head as its stop mark, with 20 seconds as the bound.
  const int ws = eth::testing::connectTcp(ep.port());
  ASSERT_GE(ws, 0);
  ASSERT_TRUE(eth::testing::sendAll(ws, upgrade + "Origin: http://good.example\r\n\r\n"));
  EXPECT_EQ(eth::testing::readAll(ws, std::chrono::seconds(20), "\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
  close(ws);
  ep.stop();
}

// Each head is read once, as the parser frames it: a Transfer-Encoding the parser does not frame as chunked alone
// is refused with nothing inside its chunk answered, a target in absolute form outside RFC 3986 is refused, and
// one within it is routed by its path, on JSON-RPC, the WebSocket upgrade and a route of the endpoint alike.
TEST(HttpSession, EachHeadIsReadOnceAsTheParserFramesIt) {
  auto server = echoServer();
  HttpConfig cfg;
  cfg.ws = true;
  cfg.vhosts = {"localhost"};
  // Repeats the target and body it was handed, so the answer shows both that the path chose the
  // route despite the query and that the body arrived intact.
  cfg.routes["/route"] = [](const HttpRequestView& v) { return HttpReply{200, "text/plain", "route " + v.target + " " + v.body, {}}; };
  HttpEndpoint ep(server, cfg);
  ASSERT_TRUE(ep.start());
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["hi"]})";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n";
  // A valid request in parts rather than as one text, because headRows needs the parts to build
  // its variants around them.
  struct Plain {
    const char* what;
    std::string method, target, fields, body;
  };
  // One request for each way the endpoint can take a head: a JSON-RPC call, a protocol switch
  // without a body, and a configured route with a query.
  for (const Plain& p : std::vector<Plain>{{"JSON-RPC", "POST", "/", json, call},
                                           {"a WebSocket upgrade", "GET", "/", upgrade, ""},
                                           {"a route", "POST", "/route?a=1", json, "x"}}) {
    // The undisputed form of the request: one Host with the real port and one Content-Length,
    // which is stated as 0 for the upgrade.
    const std::string plain = p.method + " " + p.target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(ep.port()) +
                              "\r\n" + p.fields + "Content-Length: " + std::to_string(p.body.size()) + "\r\n\r\n" + p.body;
    // The result is a text of the faults found, so comparing it with the empty string prints them
    // all on failure instead of a bare false.
    EXPECT_EQ(eth::testing::headRowFaults(ep.port(), eth::testing::headRows(p.method, p.target, p.fields, p.body, ep.port()), plain),
              "")
        << p.what;
  }
  // The plain forms answer as they should: the faults above compare with them.
  EXPECT_NE(eth::testing::rawHttpThenEnd(ep.port(), "POST /route?a=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx")
                .find("route /route?a=1 x"),
            std::string::npos);
  ep.stop();
}

}  // namespace
}  // namespace eth::rpc
