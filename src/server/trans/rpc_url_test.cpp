/*
 * Exercises CallRpcUrl against local servers that the tests start themselves: an HTTP daemon with
 * a fixed reply, an IPC endpoint of the RPC library, and servers that stay mute or send without
 * end. The first test covers the request text and the reading of answers, the second the forms of
 * endpoint and the time-outs, the third which limit ends a call. Slow answers are held by a flag
 * that the test lowers, and elapsed time is only bounded from above. Each test builds its own
 * servers, so none depends on another having run.
 */
#include "src/server/trans/rpc_url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "eth/net/http_client.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/runtime.hpp"
#include "eth/rpc/server.hpp"
#include "src/server/trans/call_abort.hpp"
#include "tests/fakes/flood_server.hpp"
#include "tests/fakes/http_server.hpp"
#include "tests/fakes/mute_server.hpp"

namespace vyn::server::trans {
namespace {

using namespace std::chrono_literals;
using util::jsonutil::GoValue;
using util::jsonutil::NumberValue;
using util::jsonutil::StringValue;

// A daemon that answers every post with a fixed reply, keeping the request bodies it saw.
struct FakeDaemon {
  std::mutex mu;
  std::vector<std::string> bodies;
  tests::fakes::HttpResponse reply;
  // While held, an answer waits (at most a minute): a call that ends with its time-out meanwhile did not wait
  // for the answer, however slowly the machine ran.
  std::atomic<bool> hold{false};
  // Declared last, so the fields its handler uses exist before the server can call it and outlive
  // the server on destruction. The wait comes before the lock, so a held answer does not keep mu
  // from others.
  tests::fakes::HttpServer srv{[this](const tests::fakes::HttpRequest& r) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (hold.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(mu);
    bodies.push_back(r.body);
    return reply;
  }};
  FakeDaemon() { EXPECT_EQ(srv.Start(), ""); }
};

TEST(CallRpcUrl, AnswersOfADaemonOverHttp) {
  FakeDaemon d;
  struct Case {
    int status;
    const char* contentType;
    const char* body;
    const char* result;  // Marshal of the result, "" for none
    const char* error;   // "" for success
  } cases[] = {
      {200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":null})", "", ""},
      {200, "application/json", R"({"jsonrpc":"2.0","id":1})", "", ""},
      {200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"b":1000000,"a":[true,"x"]}})",
       R"({"a":[true,"x"],"b":1000000})", ""},
      {200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"invalid call - non-KMS instance"}})",
       "", "RPC method failure: map[code:-32000 message:invalid call - non-KMS instance]"},
      // The HTTP status is not what decides: a JSON-RPC answer behind an error status is still read.
      {500, "application/json", R"({"id":1,"error":{"code":-32601,"message":"the method vyn_x does not exist/is not available"}})",
       "", "RPC method failure: map[code:-32601 message:the method vyn_x does not exist/is not available]"},
      {502, "text/html", "<html><head><title>502 Bad Gateway</title></head></html>", "",
       "invalid character '<' looking for beginning of value (HTTP status 502)"},
      {200, "application/json", "[1]", "", "json: cannot read a JSON-RPC answer from a JSON value that is not an object"},
  };
  for (const auto& c : cases) {
    d.reply = {c.status, c.contentType, c.body, {}};
    auto r = CallRpcUrl(d.srv.BaseUrl(), "vyn_whenBlock", {NumberValue("1700000000")});
    // Both expectations are C strings with "" for none, so the first character of the error picks
    // the branch.
    if (*c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error()->Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error()->Message();
    // The result is compared as Marshal writes it and not as the daemon sent it: the members b and
    // a come back in the order a, b.
    EXPECT_EQ(r->has_value() ? util::jsonutil::Marshal(**r, util::jsonutil::Numbers::Float) : "", c.result) << c.body;
  }
  // One request per call, id 1, parameters as given (the number as written), the method as a JSON string.
  ASSERT_EQ(d.bodies.size(), std::size(cases));
  EXPECT_EQ(d.bodies[0], R"({"id":1,"jsonrpc":"2.0","method":"vyn_whenBlock","params":[1700000000]})");
  d.reply = {200, "application/json", R"({"result":"ok"})", {}};
  // The method text tries to close its own string and bring its own params. All of it must come
  // out escaped inside the method member, with the real params after it, and 1.50 must keep its
  // final zero.
  auto odd = CallRpcUrl(d.srv.BaseUrl(), R"(x","params":[],"y":")", {StringValue("a\"b"), NumberValue("1.50")});
  ASSERT_TRUE(odd);
  EXPECT_EQ(d.bodies.back(), R"({"id":1,"jsonrpc":"2.0","method":"x\",\"params\":[],\"y\":\"","params":["a\"b",1.50]})");
}

TEST(CallRpcUrl, EndpointsAndTimeOuts) {
  // ws counts as a scheme, so the call goes to the HTTP side and is refused there before a
  // connection is made.
  auto ws = CallRpcUrl("ws://127.0.0.1:1", "eth_blockNumber", {});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error()->Message(), "Post \"ws://127.0.0.1:1\": unsupported protocol scheme \"ws\"");
  EXPECT_FALSE(CallRpcUrl("http://127.0.0.1:1\n", "eth_blockNumber", {}));

  FakeDaemon slow;
  slow.hold = true;
  slow.reply = {200, "application/json", R"({"result":1})", {}};
  // The limit of 200 ms is far below the minute the handler may hold its answer, so the call has
  // to end by its own limit.
  auto r = CallRpcUrl(slow.srv.BaseUrl(), "eth_blockNumber", {}, 200ms);
  // Lowering the flag before the assertions lets the handler finish, so a failed assertion does
  // not leave it waiting for up to a minute.
  const bool stillHeld = slow.hold.exchange(false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error()->Message().find("Timeout"), std::string::npos) << r.error()->Message();
  EXPECT_TRUE(stillHeld);

  // A path without a scheme is an IPC endpoint.
  auto dir = std::filesystem::temp_directory_path() / ("vyn-rpcurl-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes that run side by side apart.
  std::filesystem::create_directories(dir);
  auto server = std::make_shared<eth::rpc::Server>();
  eth::rpc::API api("vyn");
  // The namespace and the name are joined by an underscore, so this one is called as
  // vyn_whenBlock, and "12" comes back as "12!".
  api.method("whenBlock", [](eth::rpc::CallContext&, std::string s) { return s + "!"; });
  api.method("nothing", [](eth::rpc::CallContext&) -> eth::Result<void> { return {}; });
  // The handler holds its own reference, so the flag stays valid even if a handler outlives this
  // scope.
  auto holdSlow = std::make_shared<std::atomic<bool>>(true);
  api.method("slow", [holdSlow](eth::rpc::CallContext&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (holdSlow->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return std::string("late");
  });
  api.method("fail", [](eth::rpc::CallContext&) -> eth::Result<void> {
    return std::unexpected(eth::Error("invalid call - non-KMS instance does not track usage info", -32000));
  });
  server->registerAPI(api);
  eth::rpc::IpcEndpoint ep(server, (dir / "d.ipc").string());
  ASSERT_TRUE(ep.start());
  auto ok = CallRpcUrl((dir / "d.ipc").string(), "vyn_whenBlock", {StringValue("12")});
  ASSERT_TRUE(ok) << ok.error()->Message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->text, "12!");
  auto none = CallRpcUrl((dir / "d.ipc").string(), "vyn_nothing", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto failed = CallRpcUrl((dir / "d.ipc").string(), "vyn_fail", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Message(), "invalid call - non-KMS instance does not track usage info");
  auto late = CallRpcUrl((dir / "d.ipc").string(), "vyn_slow", {}, 200ms);
  const bool slowHeld = holdSlow->exchange(false);  // the call ended before the answer was let go
  ASSERT_FALSE(late);
  EXPECT_NE(late.error()->Message().find("timed out"), std::string::npos) << late.error()->Message();
  EXPECT_TRUE(slowHeld);
  EXPECT_FALSE(CallRpcUrl((dir / "missing.ipc").string(), "vyn_whenBlock", {}));
  // Stopped before the directory is removed, as its socket lies inside.
  ep.stop();
  std::filesystem::remove_all(dir);
}

// An endpoint that takes connections and never answers, over IPC and over HTTP: a call waits until its own
// limit or its caller's call ends, whichever comes first. One whose answer never ends is read up to the
// process's reply bound.
TEST(CallRpcUrl, ACallEndsAtItsLimitWithItsCallOrAtTheReplyBound) {
  auto dir = std::filesystem::temp_directory_path() / ("vyn-rpcurl-mute-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "mute.ipc").string(), floodPath = (dir / "flood.ipc").string();
  tests::fakes::MuteServer mute, muteTcp;
  ASSERT_EQ(mute.StartUnix(path), "");
  ASSERT_EQ(muteTcp.StartTcp(), "");
  tests::fakes::FloodServer flood, floodIpc;
  ASSERT_EQ(flood.StartTcp(tests::fakes::FloodServer::Kind::Http), "");
  ASSERT_EQ(floodIpc.StartUnix(tests::fakes::FloodServer::Kind::Stream, floodPath), "");
  const std::string floodUrl = "http://127.0.0.1:" + std::to_string(flood.Port());
  // Taken from the process's setting, so the expected texts follow when that changes.
  const std::string bound = std::to_string(eth::net::maxReplyBytes());

  struct Case {
    const char* name;
    std::string endpoint;
    std::chrono::milliseconds limit;      // the request's own
    std::chrono::milliseconds callLimit;  // the call it serves (0: none)
    std::string expect;
  };
  // For the mute servers one limit is 300 ms and the other is 60 s or absent, so the error text
  // shows which of them ended the call. The endless cases get 60 s, which leaves the reply bound
  // to end them first.
  const Case cases[] = {
      {"IPC, own limit", path, 300ms, 0ms, "timed out after 300 ms"},
      {"IPC, the call's limit", path, 60000ms, 300ms, "execution aborted"},
      {"HTTP, own limit", muteTcp.Url(), 300ms, 0ms, "Timeout was reached"},
      {"HTTP, the call's limit", muteTcp.Url(), 60000ms, 300ms, "execution aborted"},
      {"IPC, endless", floodPath, 60000ms, 0ms, "answer larger than " + bound + " bytes"},
      {"HTTP, endless", floodUrl, 60000ms, 0ms, "reply larger than " + bound + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = std::make_shared<eth::rpc::CallGuard>();
    // Declared outside the if so that the watch on the deadline lasts through the call; inside, it
    // would be destroyed before the call starts.
    eth::rpc::DeadlineTimer::Watch watch;
    if (c.callLimit.count() > 0) {
      auto w = eth::rpc::DeadlineTimer::process().watch(guard, eth::rpc::DeadlineTimer::Clock::now() + c.callLimit);
      ASSERT_TRUE(w);
      watch = std::move(*w);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The scope ends with the loop body, so the next case does not run under a guard that was
    // already aborted.
    std::optional<eth::UnitScope> scope;
    if (c.callLimit.count() > 0) scope.emplace(guard);
    auto r = CallRpcUrl(c.endpoint, "vyn_whenBlock", {StringValue("12")}, c.limit);
    ASSERT_FALSE(r);
    // Only a part is looked for, as the message also names the endpoint.
    EXPECT_NE(r.error()->Message().find(c.expect), std::string::npos) << r.error()->Message();
    // A case with a call limit gets 300 ms, an endless one 10 s and the rest their own limit, each
    // with 3 s more for a slow machine. An endless answer thus has 13 s, well short of its limit
    // of 60 s, so passing shows that the bound ended it.
    const auto within = c.callLimit.count() > 0 ? c.callLimit : c.expect.find("larger") != std::string::npos ? 10000ms : c.limit;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, within + 3s);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vyn::server::trans
