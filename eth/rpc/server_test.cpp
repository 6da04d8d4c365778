#include "eth/rpc/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "eth/common/boundary.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"

#include <condition_variable>
#include <thread>

namespace eth::rpc {
namespace {

std::shared_ptr<Server> testServer() {
  auto s = std::make_shared<Server>();
  API api("test");
  api.method("echo", [](CallContext&, std::string s) { return s; })
      .method("add", [](CallContext&, int64_t a, std::optional<int64_t> b) { return a + b.value_or(100); })
      .method("bytes", [](CallContext&, Bytes b) { return b; })
      .method("big", [](CallContext&, std::optional<BigNumber> n) { return n ? n->decimal : std::string("absent"); })
      .method("qty", [](CallContext&, Quantity q) { return Quantity{q.value + uint256(1)}; })
      .method("fail", [](CallContext&) -> Result<std::string> {
        return std::unexpected(Error("execution reverted", -32000, Bytes{0xde, 0xad}));
      })
      .method("nothing", [](CallContext&) {});
  s->registerAPI(api);
  return s;
}

std::string call(Server& s, std::string_view body) {
  CallContext ctx;
  return s.handle(body, ctx);
}

TEST(Server, DispatchTable) {
  auto s = testServer();
  struct Case { const char* req; const char* resp; };
  for (auto [req, resp] : std::initializer_list<Case>{
           {R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["a<b"]})",
            R"({"jsonrpc":"2.0","id":1,"result":"a\u003cb"})"},
           {R"({"jsonrpc":"2.0","id":"x","method":"test_add","params":[1,2]})", R"({"jsonrpc":"2.0","id":"x","result":3})"},
           {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"test_add","params":[1]})",
            R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":101})"},
           {R"({"jsonrpc":"2.0","id":2,"method":"test_add","params":[1,null]})", R"({"jsonrpc":"2.0","id":2,"result":101})"},
           {R"({"jsonrpc":"2.0","id":3,"method":"test_add","params":[]})",
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"missing value for required argument 0"}})"},
           {R"({"jsonrpc":"2.0","id":4,"method":"test_add","params":[1,2,3]})",
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"too many arguments, want at most 2"}})"},
           {R"({"jsonrpc":"2.0","id":5,"method":"test_bytes","params":[null]})",
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"missing value for required argument 0"}})"},
           {R"({"jsonrpc":"2.0","id":6,"method":"test_bytes","params":["0x"]})", R"({"jsonrpc":"2.0","id":6,"result":"0x"})"},
           {R"({"jsonrpc":"2.0","id":7,"method":"test_bytes","params":["0xabc"]})",
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid argument 0: hex string of odd length"}})"},
           {R"({"jsonrpc":"2.0","id":8,"method":"test_big","params":[1000000000000000000000000000000000001]})",
            R"({"jsonrpc":"2.0","id":8,"result":"1000000000000000000000000000000000001"})"},
           {R"({"jsonrpc":"2.0","id":9,"method":"test_big","params":[]})", R"({"jsonrpc":"2.0","id":9,"result":"absent"})"},
           {R"({"jsonrpc":"2.0","id":10,"method":"test_big","params":[1.5]})",
            R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"invalid argument 0: json: cannot unmarshal 1.5 into big integer"}})"},
           {R"({"jsonrpc":"2.0","id":11,"method":"test_qty","params":["0xff"]})", R"({"jsonrpc":"2.0","id":11,"result":"0x100"})"},
           {R"({"jsonrpc":"2.0","id":12,"method":"test_qty","params":["0x0ff"]})",
            R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"invalid argument 0: hex number with leading zero digits"}})"},
           {R"({"jsonrpc":"2.0","id":12,"method":"test_qty","params":["0X1"]})",
            R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"invalid argument 0: hex string without 0x prefix"}})"},
           {R"({"jsonrpc":"2.0","id":13,"method":"test_fail"})",
            R"({"jsonrpc":"2.0","id":13,"error":{"code":-32000,"message":"execution reverted","data":"0xdead"}})"},
           {R"({"jsonrpc":"2.0","id":14,"method":"test_nothing","params":[]})", R"({"jsonrpc":"2.0","id":14,"result":null})"},
           {R"({"jsonrpc":"2.0","id":15,"method":"test_nope","params":[]})",
            R"({"jsonrpc":"2.0","id":15,"error":{"code":-32601,"message":"the method test_nope does not exist/is not available"}})"},
           {R"({"jsonrpc":"2.0","id":16,"method":"test_echo","params":{"a":1}})",
            R"({"jsonrpc":"2.0","id":16,"error":{"code":-32602,"message":"non-array args"}})"},
           {R"({"jsonrpc":"1.0","id":17,"method":"test_echo","params":[]})",
            R"({"jsonrpc":"2.0","id":17,"error":{"code":-32600,"message":"invalid request"}})"},
           {R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["x"]  )", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
           {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"empty batch"}})"},
           {R"({"jsonrpc":"2.0","method":"test_echo","params":["n"]})", ""},
           {R"([{"jsonrpc":"2.0","id":1,"method":"test_add","params":[1]},{"jsonrpc":"2.0","method":"test_nothing"},)"
            R"({"jsonrpc":"2.0","id":2,"method":"test_echo","params":[1]}])",
            R"([{"jsonrpc":"2.0","id":1,"result":101},{"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid argument 0: json: cannot unmarshal non-string into string"}}])"},
           {R"({"jsonrpc":"2.0","id":1,"method":"rpc_modules"})", R"({"jsonrpc":"2.0","id":1,"result":{"test":"1.0"}})"},
       }) {
    EXPECT_EQ(call(*s, req), resp) << req;
  }
}

TEST(Server, HostileRequestsFailCleanly) {
  auto s = testServer();
  std::string deep(100000, '[');
  EXPECT_NE(call(*s, deep).find("-32700"), std::string::npos);
  std::string bigBatch = "[";
  for (int i = 0; i < 1001; ++i) bigBatch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":1,"method":"test_nothing"})";
  const std::string tooLarge = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"batch too large"}})";
  EXPECT_EQ(call(*s, bigBatch + "]"), tooLarge);
  // The count is kept while the array is read: the batch is refused at its 1,001st call, before the rest is
  // read at all (so what follows does not matter), by the transports' dispatch as well.
  EXPECT_EQ(call(*s, bigBatch + ",}{ not JSON"), tooLarge);
  std::string huge = "[1";
  for (int i = 0; i < 2'000'000; ++i) huge += ",1";
  huge += "]";
  for (int round = 0; round < 2; ++round) {
    // Handled on this thread, its cost is this thread's CPU time (a loaded machine does not skew it); handed to
    // a worker, the bound only catches a read of the whole body.
    const auto c0 = eth::testing::ThreadCpuClock::now();
    const auto t0 = std::chrono::steady_clock::now();
    CallContext ctx;
    std::promise<std::string> answer;
    // A body this large is not read on the transport's thread: dispatch hands it to a worker.
    auto r = round ? s->dispatch(huge, ctx, [&](std::string a, CallContext&) { answer.set_value(std::move(a)); })
                   : std::optional(s->handle(huge, ctx));
    if (round) {
      EXPECT_EQ(r, std::nullopt);
      auto f = answer.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      r = f.get();
    }
    EXPECT_EQ(r, std::optional(tooLarge));
    if (round)
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
    else
      EXPECT_LT(eth::testing::ThreadCpuClock::now() - c0, std::chrono::milliseconds(500));
  }
  for (const char* bad : {"", "nul", "{\"id\":1}", "\"x\"", "{\"jsonrpc\":\"2.0\",\"id\":[1],\"method\":\"test_nothing\"}"}) {
    auto r = call(*s, bad);
    EXPECT_NE(r.find("\"error\""), std::string::npos) << bad << " -> " << r;
  }
  // A lone surrogate reads as the replacement character, as JSON decoders commonly do.
  EXPECT_EQ(call(*s, R"({"jsonrpc":"2.0","id":1,"method":"test_echo","params":["\ud800"]})"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xef\xbf\xbd\"}");
}

TEST(Server, RestrictedServerServesOnlyItsNamespaces) {
  auto s = testServer();
  API other("other");
  other.method("ping", [](CallContext&) { return std::string("pong"); });
  s->registerAPI(other);
  auto r = s->restrictedTo({"other"});
  EXPECT_EQ(call(*r, R"({"jsonrpc":"2.0","id":1,"method":"other_ping"})"), R"({"jsonrpc":"2.0","id":1,"result":"pong"})");
  EXPECT_NE(call(*r, R"({"jsonrpc":"2.0","id":1,"method":"test_add","params":[1]})").find("-32601"), std::string::npos);
}

TEST(Server, SubscriptionAnswerComesFirstAndUnsubscribeEnds) {
  auto s = testServer();
  API api("ev");
  std::shared_ptr<Subscription> held;
  api.subscription("ticks", [&](CallContext&, std::shared_ptr<Subscription> sub, int64_t n) -> Result<void> {
    // Notifications sent before the answer must still arrive after it.
    for (int64_t i = 0; i < n; ++i) sub->notify(std::to_string(i));
    held = sub;
    return {};
  });
  s->registerAPI(api);
  auto c = dialInProc(s);
  std::vector<std::string> got;
  auto sub = c->subscribe("ev", {"\"ticks\"", "3"}, [&](const std::string& r) { got.push_back(r); });
  ASSERT_TRUE(sub) << sub.error().message;
  held->notify("3");
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
  (*sub)->unsubscribe();
  EXPECT_TRUE(held->ended());
  EXPECT_FALSE(held->notify("4"));
  (*sub)->unsubscribe();  // idempotent
  auto bad = c->subscribe("ev", {"\"nope\""}, [](const std::string&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no \"nope\" subscription in ev namespace");
  // Over a transport without notifications.
  EXPECT_NE(call(*s, R"({"jsonrpc":"2.0","id":1,"method":"ev_subscribe","params":["ticks",1]})").find("notifications not supported"),
            std::string::npos);
  // Subscriptions per connection are bounded.
  {
    rpc::ServerLimits lim;
    lim.maxSubscriptionsPerConnection = 2;
    auto small = std::make_shared<Server>(lim);
    small->registerAPI(api);
    auto sc = dialInProc(small);
    auto a = sc->subscribe("ev", {"\"ticks\"", "0"}, [](const std::string&) {});
    auto b = sc->subscribe("ev", {"\"ticks\"", "0"}, [](const std::string&) {});
    auto third = sc->subscribe("ev", {"\"ticks\"", "0"}, [](const std::string&) {});
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "too many subscriptions on this connection");
    (*a)->unsubscribe();
    EXPECT_TRUE(sc->subscribe("ev", {"\"ticks\"", "0"}, [](const std::string&) {}));
    sc->close();
  }
  // Closing the client ends its subscriptions.
  auto sub2 = c->subscribe("ev", {"\"ticks\"", "0"}, [&](const std::string&) {});
  ASSERT_TRUE(sub2);
  auto second = held;
  c->close();
  EXPECT_TRUE(second->ended());
}

// Calls of methods that act or read: off the dispatching thread, within the pool's bounds, stopped by the time
// limit, each run once.
TEST(Server, WorkerMethodsRunOnWorkersUnderTheTimeLimit) {
  using namespace std::chrono_literals;
  WorkerLimits wl;
  wl.threads = 2;
  wl.maxQueued = 1;
  wl.callTimeout = 300ms;
  wl.lightBound = 0ms;  // the workers' sides and their bound: sides_test.cpp
  ServerLimits lim;
  lim.workers = std::make_shared<Workers>(wl);
  auto s = std::make_shared<Server>(lim);
  std::atomic<int> viewRuns{0};
  API api("t");
  // Runs until stopped (or far past any limit).
  auto spin = [](CallContext&) -> Result<std::string> {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!eth::unitAborted() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    if (eth::unitAborted()) return std::unexpected(Error("stopped"));
    return std::string("finished");
  };
  api.method("light", [](CallContext&) { return int64_t(1); })
      .acts("spin", spin)
      .reads("view", [](CallContext&) { return false; })
      .reads("slowView", [&](CallContext& ctx) {
        ++viewRuns;
        return spin(ctx);
      });
  s->registerAPI(api);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::thread::id>> done;
  auto onDone = [&](std::string answer, CallContext&) {
    std::lock_guard lk(mu);
    done.emplace_back(std::move(answer), std::this_thread::get_id());
    cv.notify_all();
  };
  auto waitDone = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return done.size() >= n; });
  };
  auto dispatch = [&](const std::string& method, int id) {
    CallContext ctx;
    return s->dispatch(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"("})", ctx, onDone);
  };
  const std::string timeout = R"x("error":{"code":-32000,"message":"execution aborted (timeout = 300ms)"})x";

  // Light calls are answered here; a read, however short, goes to a worker.
  EXPECT_EQ(dispatch("t_light", 1), std::optional<std::string>(R"({"jsonrpc":"2.0","id":1,"result":1})"));
  EXPECT_FALSE(dispatch("t_view", 2));
  ASSERT_TRUE(waitDone(1));
  EXPECT_EQ(done[0].first, R"({"jsonrpc":"2.0","id":2,"result":false})");
  EXPECT_NE(done[0].second, std::this_thread::get_id());
  done.clear();

  // Two spins take both workers, a third waits; a fourth finds the queue full and is told so at once, while
  // light calls still are answered here. Each is stopped at its limit.
  auto taken = [&] {  // waits until a worker has taken what was queued
    for (auto end = std::chrono::steady_clock::now() + 20s; lim.workers->queued() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dispatch("t_spin", 3));
  taken();
  EXPECT_FALSE(dispatch("t_spin", 4));
  taken();
  EXPECT_FALSE(dispatch("t_spin", 5));
  auto busy = dispatch("t_spin", 6);
  ASSERT_TRUE(busy);
  EXPECT_NE(busy->find(R"("id":6,"error":{"code":-32005,"message":"server busy)"), std::string::npos) << *busy;
  EXPECT_EQ(dispatch("t_light", 7), std::optional<std::string>(R"({"jsonrpc":"2.0","id":7,"result":1})"));
  ASSERT_TRUE(waitDone(3));
  auto took = std::chrono::steady_clock::now() - start;
  // The third's limit counts from its arrival: whether a worker took it just before that or not, it was
  // answered by then (a call that waited past its limit: eth/api/send_queue_test.cpp).
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s);
  for (auto& [answer, tid] : done) {
    EXPECT_NE(answer.find(timeout), std::string::npos) << answer;
    EXPECT_NE(tid, std::this_thread::get_id());
  }

  // A read-only call that runs to the time limit runs once, on a worker, and is stopped there by the limit.
  done.clear();
  EXPECT_FALSE(dispatch("t_slowView", 8));
  ASSERT_TRUE(waitDone(1));
  EXPECT_EQ(viewRuns.load(), 1);
  EXPECT_NE(done[0].first.find(timeout), std::string::npos) << done[0].first;
  EXPECT_FALSE(dispatch("t_view", 9));
  ASSERT_TRUE(waitDone(2));
  EXPECT_EQ(done[1].first, R"({"jsonrpc":"2.0","id":9,"result":false})");

  // A call with effects that ignores the flag and completes past the limit reports what it did; a read that
  // does the same is refused (what it read may be incomplete).
  API late("late");
  auto sleepy = [](CallContext&) {
    std::this_thread::sleep_for(600ms);
    return std::string("done");
  };
  late.acts("send", sleepy).reads("read", sleepy);
  s->registerAPI(late);
  EXPECT_EQ(call(*s, R"({"jsonrpc":"2.0","id":1,"method":"late_send"})"), R"({"jsonrpc":"2.0","id":1,"result":"done"})");
  EXPECT_NE(call(*s, R"({"jsonrpc":"2.0","id":1,"method":"late_read"})").find(timeout), std::string::npos);

  // Called directly (in-process), a call of a worker's method runs on the caller's thread, under the same limit.
  start = std::chrono::steady_clock::now();
  EXPECT_NE(call(*s, R"({"jsonrpc":"2.0","id":10,"method":"t_spin"})").find(timeout), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A batch with a call of a worker's method goes to a worker whole, its calls answered in order.
  done.clear();
  CallContext ctx;
  EXPECT_FALSE(s->dispatch(R"([{"jsonrpc":"2.0","id":11,"method":"t_light"},{"jsonrpc":"2.0","id":12,"method":"t_view"}])", ctx, onDone));
  ASSERT_TRUE(waitDone(1));
  EXPECT_EQ(done[0].first, R"([{"jsonrpc":"2.0","id":11,"result":1},{"jsonrpc":"2.0","id":12,"result":false}])");
}

// A connection's sending half that keeps nothing (the subscription tests look at the server's side only).
struct NullNotifier : Notifier {
  bool send(std::string) override { return true; }
  bool closed() const override { return false; }
};

// Subscribing and unsubscribing cost the same with 50,000 subscriptions in the node as with a few: no walk over
// all of them (for the per-connection bound, or on a connection's close).
TEST(Server, SubscriptionsCostTheSameAtAnyCount) {
  using Clock = eth::testing::ThreadCpuClock;  // CPU time: a loaded machine does not skew it
  auto s = std::make_shared<Server>();
  API api("ev");
  api.subscription("x", [](CallContext&, std::shared_ptr<Subscription>) -> Result<void> { return {}; });
  s->registerAPI(api);
  const std::string subscribe = R"({"jsonrpc":"2.0","id":1,"method":"ev_subscribe","params":["x"]})";
  std::vector<std::shared_ptr<Notifier>> conns;
  // Makes n subscriptions on a new connection; returns the time taken and the ids.
  auto fill = [&](int n, std::vector<std::string>* ids = nullptr) {
    conns.push_back(std::make_shared<NullNotifier>());
    CallContext ctx;
    ctx.transport = Transport::WebSocket;
    ctx.notifier = conns.back();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = s->handle(subscribe, ctx);
      if (ids) ids->push_back(r.substr(r.find("\"result\":\"") + 10, 34));
    }
    ctx.activatePending();
    return Clock::now() - t0;
  };
  const auto few = fill(1000);
  for (int c = 0; c < 50; ++c) fill(1000);
  std::vector<std::string> ids;
  const auto many = fill(1000, &ids);
  EXPECT_LT(many, 10 * few + std::chrono::milliseconds(50)) << "1000 subscriptions: " << few.count() << " ns with 1000 in the node, "
                                                           << many.count() << " ns with 51,000";
  // Unsubscribing one of them and closing a connection are as quick.
  CallContext ctx;
  ctx.transport = Transport::WebSocket;
  ctx.notifier = conns.back();
  auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(s->handle(R"({"jsonrpc":"2.0","id":2,"method":"ev_unsubscribe","params":[")" + ids[i] + R"("]})", ctx),
              R"({"jsonrpc":"2.0","id":2,"result":true})");
  EXPECT_LT(Clock::now() - t0, 10 * few + std::chrono::milliseconds(50));
  t0 = Clock::now();
  for (size_t c = 0; c + 1 < conns.size(); ++c) s->connectionClosed(conns[c].get());
  EXPECT_LT(Clock::now() - t0, 60 * few + std::chrono::milliseconds(500));
  // The per-connection bound still holds on a connection with room freed by unsubscribing.
  fill(0);
  ctx.notifier = conns.back();
  for (int i = 0; i < 1000; ++i) s->handle(subscribe, ctx);
  EXPECT_NE(s->handle(subscribe, ctx).find("too many subscriptions on this connection"), std::string::npos);
}

// Methods that sign or unlock with the keystore are refused over HTTP and WebSocket, whatever namespaces an
// endpoint serves, unless insecure unlocking is allowed; in-process and IPC callers keep them.
TEST(Server, KeystoreMethodsAreLocalUnlessAllowed) {
  API api("personal");
  api.acts("sendTransaction", [](CallContext&, std::string) { return std::string("sent"); })
      .keystore("no signing here")
      .method("listAccounts", [](CallContext&) { return std::string("listed"); });
  const std::string send = R"({"jsonrpc":"2.0","id":1,"method":"personal_sendTransaction","params":["x"]})";
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"personal_listAccounts"})";
  for (bool allowed : {false, true}) {
    ServerLimits lim;
    lim.allowInsecureUnlock = allowed;
    auto all = std::make_shared<Server>(lim);
    all->registerAPI(api);
    for (auto s : {all, all->restrictedTo({"personal"})}) {
      for (auto t : {Transport::InProc, Transport::Http, Transport::WebSocket, Transport::Ipc}) {
        CallContext ctx;
        ctx.transport = t;
        const bool remote = t == Transport::Http || t == Transport::WebSocket;
        EXPECT_EQ(s->handle(send, ctx), remote && !allowed
                                            ? R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no signing here"}})"
                                            : R"({"jsonrpc":"2.0","id":1,"result":"sent"})");
        EXPECT_EQ(s->handle(list, ctx), R"({"jsonrpc":"2.0","id":1,"result":"listed"})");
        // Refused at once by the transports' dispatch too, never queued for a worker.
        if (remote && !allowed) {
          auto r = s->dispatch(send, ctx, [](std::string, CallContext&) { ADD_FAILURE() << "queued"; });
          EXPECT_EQ(r, std::optional<std::string>(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no signing here"}})"));
        }
      }
    }
  }
}

}  // namespace
}  // namespace eth::rpc

namespace eth::rpc {
namespace {

// What a handler throws, by kind: each escapes as far as the call's boundary and fails that call alone.
enum class Throw { Std, BadAlloc, NonStd };
[[noreturn]] void throwKind(Throw k) {
  switch (k) {
    case Throw::Std: throw std::out_of_range("stod");
    case Throw::BadAlloc: throw std::bad_alloc();
    case Throw::NonStd: throw 42;
  }
  throw 0;
}

TEST(Server, EscapedExceptionsFailTheirCallAlone) {
  using namespace std::chrono_literals;
  const std::string internal = R"("error":{"code":-32603,"message":"internal error"})";
  for (Throw k : {Throw::Std, Throw::BadAlloc, Throw::NonStd}) {
    auto s = std::make_shared<Server>();
    API api("t");
    api.method("light", [k](CallContext&) -> int64_t { throwKind(k); })
        .acts("worker", [k](CallContext&) -> int64_t { throwKind(k); })
        .reads("view", [k](CallContext&) -> int64_t { throwKind(k); })
        .method("ok", [](CallContext&) { return int64_t(7); })
        .subscription("sub", [k](CallContext&, std::shared_ptr<Subscription>) -> Result<void> { throwKind(k); });
    s->registerAPI(api);
    SCOPED_TRACE(int(k));
    auto req = [](const char* method, int id) {
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"("})";
    };
    // In-process, and through a transport's dispatch (here and on a worker).
    for (const char* m : {"t_light", "t_worker", "t_view"}) {
      EXPECT_EQ(call(*s, req(m, 1)), R"({"jsonrpc":"2.0","id":1,)" + internal + "}") << m;
      std::promise<std::string> later;
      CallContext ctx;
      auto now = s->dispatch(req(m, 2), ctx, [&](std::string a, CallContext&) { later.set_value(std::move(a)); });
      std::string answer = now ? *now : "";
      if (!now) {
        auto f = later.get_future();
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << m;
        answer = f.get();
      }
      EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":2,)" + internal + "}") << m;
    }
    // A batch fails only the call that threw, here and on a worker.
    const std::string batch = "[" + req("t_ok", 1) + "," + req("t_light", 2) + "," + req("t_ok", 3) + "]";
    const std::string want = R"([{"jsonrpc":"2.0","id":1,"result":7},{"jsonrpc":"2.0","id":2,)" + internal +
                             R"(},{"jsonrpc":"2.0","id":3,"result":7}])";
    EXPECT_EQ(call(*s, batch), want);
    const std::string workerBatch = "[" + req("t_ok", 1) + "," + req("t_worker", 2) + "," + req("t_ok", 3) + "]";
    EXPECT_EQ(call(*s, workerBatch), want);
    // A subscription handler that throws: the subscribe call fails, the connection keeps no subscription.
    struct Keep : Notifier {
      bool send(std::string) override { return true; }
      bool closed() const override { return false; }
    };
    CallContext ctx;
    ctx.notifier = std::make_shared<Keep>();
    auto sub = s->handle(R"({"jsonrpc":"2.0","id":5,"method":"t_subscribe","params":["sub"]})", ctx);
    EXPECT_EQ(sub, R"({"jsonrpc":"2.0","id":5,)" + internal + "}");
    // The server goes on serving.
    EXPECT_EQ(call(*s, req("t_ok", 9)), R"({"jsonrpc":"2.0","id":9,"result":7})");
  }
}

// A read never begins on the dispatching thread: it goes to a worker and runs there once.
TEST(Server, ReadsRunOnceOnAWorker) {
  auto s = std::make_shared<Server>();
  std::atomic<int> runs{0};
  API api("t");
  api.reads("outside", [&](CallContext&) {
    ++runs;
    return true;
  });
  s->registerAPI(api);
  std::promise<std::pair<std::string, std::thread::id>> answered;
  CallContext ctx;
  auto here = s->dispatch(R"({"jsonrpc":"2.0","id":1,"method":"t_outside"})", ctx,
                          [&](std::string a, CallContext&) { answered.set_value({std::move(a), std::this_thread::get_id()}); });
  EXPECT_FALSE(here) << *here;
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [answer, tid] = f.get();
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_NE(tid, std::this_thread::get_id());
  EXPECT_EQ(runs.load(), 1);
}

TEST(Server, AnswerSizeIsBoundedAsTheAnswerIsBuilt) {
  ServerLimits lim;
  lim.maxBatchResponseBytes = 10000;
  auto s = std::make_shared<Server>(lim);
  std::atomic<int> runs{0}, stoppedForRoom{0};
  API api("t");
  api.method("big", [&](CallContext&) {
       ++runs;
       return std::string(4000, 'x');
     })
      .method("huge", [&](CallContext&) {
        ++runs;
        return std::string(20000, 'x');
      })
      // Builds its answer in steps and stops once it passes the room it was given.
      .method("builder", [&](CallContext&) -> Result<std::string> {
        ++runs;
        std::string out;
        for (int i = 0; i < 1000; ++i) {
          out += std::string(100, 'y');
          if (out.size() > eth::unitAnswerRoom()) {
            ++stoppedForRoom;
            return std::unexpected(responseTooLarge());
          }
        }
        return out;
      })
      // A value the server writes: counted as it is written.
      .method("tree", [&](CallContext&) {
        ++runs;
        nlohmann::json j = nlohmann::json::array();
        for (int i = 0; i < 200; ++i) j.push_back({{"k", std::string(100, 'z')}});
        return j;
      });
  s->registerAPI(api);
  const std::string tooLarge = R"("error":{"code":-32003,"message":"response too large"})";
  // The writer stops at the room: the exact size fits, a byte less does not.
  nlohmann::json sample = {{"a", std::string(50, 'q')}, {"b", {1, 2, 3}}};
  const std::string text = toJson(sample);
  for (size_t room : {text.size() + 10, text.size(), text.size() - 1, size_t(0)})
    EXPECT_EQ(toJsonWithin(sample, room), room >= text.size() ? std::optional<std::string>(text) : std::nullopt) << room;
  EXPECT_EQ(call(*s, R"({"jsonrpc":"2.0","id":1,"method":"t_tree"})"), R"({"jsonrpc":"2.0","id":1,)" + tooLarge + "}");
  // A single answer past the limit is refused.
  EXPECT_EQ(call(*s, R"({"jsonrpc":"2.0","id":1,"method":"t_huge"})"), R"({"jsonrpc":"2.0","id":1,)" + tooLarge + "}");
  EXPECT_EQ(call(*s, R"({"jsonrpc":"2.0","id":1,"method":"t_builder"})"), R"({"jsonrpc":"2.0","id":1,)" + tooLarge + "}");
  EXPECT_EQ(stoppedForRoom.load(), 1);
  // A batch stops running its calls once an answer does not fit: the first two fit, the third does not, the rest
  // are not run at all (a notification among them gets no answer).
  for (const char* method : {"t_big", "t_builder", "t_tree"}) {
    runs = 0;
    std::string batch = "[";
    for (int i = 0; i < 10; ++i)
      batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0",)" + (i == 5 ? "" : R"("id":)" + std::to_string(i) + ",") +
               R"("method":")" + (i < 2 ? "t_big" : method) + R"("})";
    auto answer = call(*s, batch + "]");
    EXPECT_EQ(runs.load(), 3) << method;
    size_t errors = 0;
    for (size_t p = answer.find(tooLarge); p != std::string::npos; p = answer.find(tooLarge, p + 1)) ++errors;
    EXPECT_EQ(errors, 7u) << method;
    EXPECT_LT(answer.size(), 10000u + 7 * 100);
  }
}

// Clients' answers under construction share the process's answer budget: calls whose answers are built at once
// take room up to it, and those that find none are refused as an answer past its size bound is.
TEST(Server, ClientsAnswersShareTheProcessAnswerBudget) {
  auto& budget = *eth::AnswerBudget::process();
  struct Restore {
    size_t limit;
    ~Restore() { eth::AnswerBudget::process()->setLimit(limit); }
  } restore{budget.limit()};
  constexpr size_t kBudget = 4 << 20, kAnswer = 1 << 20, kCalls = 16;
  budget.setLimit(kBudget);
  ASSERT_EQ(budget.used(), 0u);
  const std::string chunk(64 << 10, 'a');
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  // Builds its answer a chunk at a time, taking room as it grows, then waits until every call has fitted or
  // been refused, so that all the answers that fitted are held at once.
  API api("t");
  api.method("large", [&](CallContext& ctx) -> Result<RawJson> {
    std::string out = "\"";
    bool fitted = true;
    while (fitted && out.size() < kAnswer) {
      out += chunk;
      fitted = ctx.fits(out.size() + 1);
    }
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived >= kCalls; });
    if (!fitted) return std::unexpected(responseTooLarge());
    return RawJson{out + "\""};
  });
  auto s = std::make_shared<Server>();
  s->registerAPI(api);
  const std::string one = R"({"jsonrpc":"2.0","id":1,"method":"t_large"})";
  const std::string tooLarge = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"response too large"}})";
  struct Case {
    const char* name;
    Transport transport;
    bool batch;
    bool shared;  // takes from the process's budget
  };
  for (auto c : {Case{"single", Transport::Http, false, true}, Case{"batch", Transport::WebSocket, true, true},
                 Case{"in-process", Transport::InProc, false, false}}) {
    SCOPED_TRACE(c.name);
    arrived = 0;
    budget.resetPeak();
    std::vector<std::string> answers(kCalls);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kCalls; ++i)
      threads.emplace_back([&, i] {
        CallContext ctx;
        ctx.transport = c.transport;
        answers[i] = s->handle(c.batch ? "[" + one + "]" : one, ctx);
      });
    for (auto& t : threads) t.join();
    size_t whole = 0, refused = 0;
    for (auto& a : answers) {
      std::string_view body(a);
      if (c.batch && body.size() >= 2) body = body.substr(1, body.size() - 2);
      if (body == tooLarge) ++refused;
      else if (body.size() > kAnswer && body.find(R"("result":")" + chunk) != std::string_view::npos) ++whole;
    }
    EXPECT_EQ(whole + refused, kCalls);
    EXPECT_LE(budget.peak(), kBudget);
    if (c.shared) {
      // Each whole answer holds its size less the free part, in blocks: four fit, the rest are refused.
      EXPECT_GE(whole, 1u);
      EXPECT_LE(whole, kBudget / (kAnswer - eth::AnswerBudget::kFree));
      EXPECT_GE(budget.peak(), whole * (kAnswer - eth::AnswerBudget::kFree));
    } else {
      EXPECT_EQ(whole, kCalls);  // in-process calls keep their own room
      EXPECT_EQ(budget.peak(), 0u);
    }
    EXPECT_EQ(budget.used(), 0u);  // everything given back with the answers
  }
  // The same call alone fits.
  arrived = kCalls;
  CallContext ctx;
  ctx.transport = Transport::Http;
  EXPECT_EQ(s->handle(one, ctx).size(), kAnswer + 2 + std::string(R"({"jsonrpc":"2.0","id":1,"result":})").size());
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace eth::rpc
