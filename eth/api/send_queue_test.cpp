// A transaction sent over HTTP that waited in the node's queue: its time limit counts from its arrival, so one that
// waited past it is refused unstarted, and the node never takes a transaction after its sender was told "timeout".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"

namespace eth::api {
namespace {

using namespace eth::api::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Workers held by slow calls (one worker, held by a call that waits for the test), then a transaction sent behind
// them. Taken within its limit, it is in the pool; waited past it (the sender's deadline, 300 ms), it is answered
// "execution aborted (timeout = 300ms)", never reaches the pool, and the node does not know it by its hash.
TEST(SendQueue, ASendThatWaitedPastItsLimitIsNeverStarted) {
  struct Row {
    const char* name;
    std::chrono::milliseconds limit;
    bool waitPast;
  };
  for (const Row& row : {Row{"taken in time", 20s, false}, Row{"waited past its limit", 300ms, true}}) {
    SCOPED_TRACE(row.name);
    auto b = std::make_shared<TestBackend>();
    StandardAPIs apis(b);
    rpc::WorkerLimits wl;
    wl.threads = 1;
    wl.callTimeout = row.limit;
    rpc::ServerLimits sl;
    sl.workers = std::make_shared<rpc::Workers>(wl);
    auto server = std::make_shared<rpc::Server>(sl);
    for (auto& a : apis.apis()) server->registerAPI(a);
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, open = false;
    rpc::API slow("test");
    slow.acts("hold", [&](rpc::CallContext&) {
      std::unique_lock lk(mu);
      holding = true;
      cv.notify_all();
      cv.wait_for(lk, 60s, [&] { return open; });
    });
    server->registerAPI(slow);
    rpc::HttpEndpoint ep(server, rpc::HttpConfig{});
    ASSERT_TRUE(ep.start());
    auto holder = *rpc::dialHttp(ep.url());
    auto sender = *rpc::dialHttp(ep.url());

    std::jthread held([&] { (void)holder->call("test_hold", {}); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return holding; }));
    }
    const auto tx = signedTx(b->env.key, 0, addressOf(b->env.key2), ether(1));
    const auto sent = Clock::now();
    Result<std::string> answer = std::string();
    std::jthread sending([&] { answer = sender->call("eth_sendRawTransaction", {"\"0x" + toHex(tx.encode()) + "\""}); });
    ASSERT_TRUE(eth::testing::eventually([&] { return sl.workers->queued() == 1; }, 30s, 5ms));
    if (row.waitPast) {
      ASSERT_TRUE(eth::testing::eventually([&] { return Clock::now() > sent + row.limit + 100ms; }, 30s, 10ms));
    }
    {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
    sending.join();
    held.join();
    auto known = sender->call("eth_getTransactionByHash", {"\"" + tx.hash().hex() + "\""});
    ASSERT_TRUE(known) << known.error().message;
    if (row.waitPast) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, "execution aborted (timeout = 300ms)");
      EXPECT_TRUE(b->sent.empty());
      EXPECT_EQ(*known, "null");
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, "\"" + tx.hash().hex() + "\"");
      EXPECT_EQ(b->sent.size(), 1u);
      EXPECT_NE(*known, "null");
    }
    ep.stop();
  }
}

}  // namespace
}  // namespace eth::api
