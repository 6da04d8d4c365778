#include "src/server/trans/call_abort.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <unistd.h>

#include <filesystem>

#include "eth/rpc/http.hpp"
#include "eth/rpc/runtime.hpp"
#include "eth/rpc/workers.hpp"
#include "src/server/trans/rpc_url.hpp"
#include "src/server/trans/trans_man.hpp"
#include "src/server/trans/transfer_testing.hpp"
#include "tests/chainsim/sim_client.hpp"

namespace vyn::server::trans {
namespace {

using eth::Address;
using namespace std::chrono_literals;

// A call's abort flag as the runtime raises it: by the process's deadline timer at the call's limit.
struct CallLimit {
  std::shared_ptr<eth::rpc::CallGuard> guard = std::make_shared<eth::rpc::CallGuard>();
  eth::rpc::DeadlineTimer::Watch watch;
  explicit CallLimit(std::chrono::milliseconds limit) {
    auto w = eth::rpc::DeadlineTimer::process().watch(guard, eth::rpc::DeadlineTimer::Clock::now() + limit);
    EXPECT_TRUE(w);
    if (w) watch = std::move(*w);
  }
};

// A door that holds whoever waits at it until it is opened (or a long bound, so a failing test still ends).
struct Door {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, closed = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lk(mu);
    if (!closed) return;
    ++waiting;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return open; });
    --waiting;
  }
  void close() {
    std::lock_guard g(mu);
    closed = true;
    open = false;
  }
  void openUp() {
    std::lock_guard g(mu);
    open = true;
    closed = false;
    cv.notify_all();
  }
  bool awaitSomeone() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return waiting > 0; });
  }
};

using testing::transfer;

// Every wait of a transaction manager ends soon after the flag of the call it serves rises, though the
// manager's own limits are minutes long; what was sent stays sent.
TEST(CallAbort, TheCallsFlagEndsTheManagersWaits) {
  tests::chainsim::SimChain chain(4, /*autoSeal=*/false);
  auto tm = chain.Manager(0);
  tm->SetCallTimeout(std::chrono::minutes(5));
  WaitOptions w;
  w.timeout = std::chrono::minutes(10);
  w.dropGrace = std::chrono::minutes(10);
  tm->SetWaitOptions(w);
  auto client = *chain.Maker()();
  const Address other = chain.keys[3].address();

  Door nonceDoor, sendDoor;
  chain.hooks->pendingNonce = [&](const Address& a) -> eth::Result<uint64_t> {
    nonceDoor.pass();
    return chain.sim->pendingNonceAt(a);
  };
  std::optional<eth::Transaction> sent;
  std::future<errors::Result<eth::Transaction>> hung;

  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<std::string()> run;  // the error's text; "" when it did not fail
    const char* expect;
    std::function<void()> after;
  };
  const std::vector<Case> cases = {
      {"receipt wait of a chain that does not seal", [] {},
       [&]() -> std::string {
         auto r = tm->ExecWaitTrans(transfer(client, other), false);
         if (r) return "";
         EXPECT_TRUE(errors::Is(r.error(), errors::K::Cancelled)) << errors::message(r.error());
         return errors::message(r.error());
       },
       "the transaction was sent and is pending", [] {}},
      {"pending nonce read", [&] { nonceDoor.close(); },
       [&]() -> std::string {
         auto r = tm->ExecTrans(transfer(client, other));
         return r ? "" : errors::message(r.error());
       },
       "execution aborted", [&] { nonceDoor.openUp(); }},
      {"send mutex",
       [&] {
         sendDoor.close();
         hung = std::async(std::launch::async, [&] {
           return tm->ExecTrans([&](const eth::bind::TransactOpts&) -> eth::Result<eth::Transaction> {
             sendDoor.pass();
             return eth::fail("let go");
           });
         });
         ASSERT_TRUE(sendDoor.awaitSomeone());
       },
       [&]() -> std::string {
         auto r = tm->ExecTrans(transfer(client, other));
         if (r) return "";
         EXPECT_TRUE(errors::Is(r.error(), errors::K::Cancelled)) << errors::message(r.error());
         return errors::message(r.error());
       },
       "send mutex",
       [&] {
         sendDoor.openUp();
         ASSERT_EQ(hung.wait_for(30s), std::future_status::ready);
         EXPECT_FALSE(hung.get());
       }},
      {"pause", [] {}, [&]() -> std::string { return tm->Pause(std::chrono::minutes(10)) ? "" : "ended"; }, "ended",
       [] {}},
  };
  const auto limit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    CallLimit call(limit);
    const auto t0 = std::chrono::steady_clock::now();
    std::string failure;
    {
      eth::UnitScope scope(call.guard);
      failure = c.run();
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    c.after();
    EXPECT_NE(failure.find(c.expect), std::string::npos) << failure;
    EXPECT_LT(took, limit + 3s) << "the wait outlived its call";
    EXPECT_TRUE(call.guard->aborted());
  }

  // The transfer whose wait was ended was still sent: once sealed it is mined, and its nonce is not handed out
  // again.
  ASSERT_TRUE(chain.sim->commit());
  auto next = tm->ExecTrans(transfer(client, other));
  ASSERT_TRUE(next) << errors::message(next.error());
  EXPECT_GE(next->nonce, 1u);
  ASSERT_TRUE(chain.sim->commit());
  auto mined = tm->WaitMined(*next);
  EXPECT_TRUE(mined) << errors::message(mined.error());
  client->close();
}

// A bounded request is nested work of its unit: its caller is woken as soon as the unit is aborted (well before
// any slice of a poll would matter: the request's own limit is minutes), and the request is counted as left
// running until it answers; a unit already aborted sends nothing; an exception in the request fails that
// request alone, and the pool goes on serving.
TEST(CallAbort, BoundedRequestsAreTheirUnitsNestedWork) {
  BoundedCalls calls(2);
  Door door;
  door.close();
  auto unit = std::make_shared<eth::CallGuard>();
  std::thread aborter([&] {
    ASSERT_TRUE(door.awaitSomeone());
    unit->abort();
  });
  {
    eth::UnitScope scope(unit);
    auto r = calls.run<int>(std::chrono::minutes(5), "held request", [&]() -> eth::Result<int> {
      door.pass();
      return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(eth::ErrorKind::Stopped)) << r.error().message;
    EXPECT_EQ(calls.unanswered(), 1);
    bool ran = false;
    EXPECT_FALSE(calls.run<int>(1s, "late", [&] { return ran = true, eth::Result<int>(2); }));
    EXPECT_FALSE(ran);
  }
  aborter.join();
  door.openUp();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (calls.unanswered() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls.unanswered(), 0);

  struct Case {
    const char* name;
    std::function<eth::Result<int>()> call;
    std::optional<int> answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"answered", [] { return eth::Result<int>(3); }, 3, ""},
      {"std exception", []() -> eth::Result<int> { throw std::runtime_error("broken request"); }, std::nullopt,
       "failed with an exception"},
      {"other exception", []() -> eth::Result<int> { throw 7; }, std::nullopt, "failed with an exception"},
      {"answered after the exceptions", [] { return eth::Result<int>(4); }, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = calls.run<int>(5s, c.name, c.call);
    if (c.answer) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  EXPECT_EQ(calls.unanswered(), 0);
}

// Served by the node's runtime: a method that sends a transaction and waits for it on a chain that does not
// seal is answered at the call's limit, with the hash of what it sent, and its worker (the only one) then serves
// the next call.
TEST(CallAbort, AMethodThatWaitsForItsTransactionEndsAtTheCallsLimit) {
  tests::chainsim::SimChain chain(4, /*autoSeal=*/false);
  auto tm = chain.Manager(0);
  WaitOptions w;
  w.timeout = std::chrono::minutes(10);
  w.dropGrace = std::chrono::minutes(10);
  tm->SetWaitOptions(w);
  auto client = *chain.Maker()();
  const Address other = chain.keys[3].address();

  eth::rpc::WorkerLimits wl;
  wl.threads = 1;
  wl.callTimeout = 300ms;
  eth::rpc::ServerLimits sl;
  sl.workers = std::make_shared<eth::rpc::Workers>(wl);
  auto server = std::make_shared<eth::rpc::Server>(sl);
  eth::rpc::API api("vyn");
  api.acts("sendAndWait", [&](eth::rpc::CallContext& ctx) -> eth::Result<std::string> {
    auto r = tm->ExecWaitTrans(transfer(client, other), false);
    if (!r) {
      eth::Error e(errors::message(r.error()));
      if (IsSentAndPending(r.error())) e.kind = eth::ErrorKind::Underway;
      return std::unexpected(e);
    }
    return r->txHash.hex();
  });
  api.acts("ping", [](eth::rpc::CallContext&) { return std::string("pong"); });
  server->registerAPI(api);
  auto dir = std::filesystem::temp_directory_path() / ("vyn-callabort-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "n.ipc").string();
  eth::rpc::IpcEndpoint ep(server, path);
  ASSERT_TRUE(ep.start());

  const auto t0 = std::chrono::steady_clock::now();
  auto r = CallRpcUrl(path, "vyn_sendAndWait", {}, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms + 3s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error()->Message().find("the transaction was sent and is pending"), std::string::npos)
      << r.error()->Message();
  EXPECT_NE(r.error()->Message().find("0x"), std::string::npos) << r.error()->Message();
  auto pong = CallRpcUrl(path, "vyn_ping", {}, std::chrono::seconds(30));
  ASSERT_TRUE(pong) << pong.error()->Message();
  ASSERT_TRUE(pong->has_value());
  EXPECT_EQ((*pong)->text, "pong");
  // The transfer was sent all the same.
  auto pending = client->pendingNonceAt(tm->GetAddress());
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1u);
  ep.stop();
  sl.workers->stop();
  client->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vyn::server::trans
