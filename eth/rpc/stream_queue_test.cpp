// The outgoing queue of a WebSocket or IPC connection: what waits unread is held to the connection's bounds, one
// answer larger than they are still goes to a client that reads, an answer that finds no room is refused with
// its request's ids on a connection that serves on, and a client that never reads is still dropped.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"
#include "eth/rpc/refusal.hpp"
#include "eth/rpc/stream_queue.hpp"
#include "eth/rpc/testing.hpp"

namespace eth::rpc {
namespace {

using namespace std::chrono_literals;

// An answer of this server's to request `id`, `size` bytes long.
std::string answerOf(int id, size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

std::string notificationOf(size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","method":"x_subscription","params":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The session behind a queue: it keeps what it is given to write, and whether it was told to drop its client.
struct Sink : StreamSession {
  std::vector<OutMsg> queued;
  std::optional<bool> dropped;  // queue full (true) or the process's budget (false)
  void enqueue(OutMsg msg) override { queued.push_back(std::move(msg)); }
  void dropClient(bool queueFull) override { dropped = queueFull; }
};

TEST(StreamQueue, HoldsWaitingToItsBoundsBesideOneLargerAnswerAndRefusesOrDropsTheRest) {
  enum class Do { Answer, Notify, Release };  // Release: the message queued `size`-th (from 0), as written
  enum class Then { Whole, Beyond, Refused, Full, Busy, Closed, None };
  struct Step {
    Do what;
    size_t size;
    Then then = Then::None;
  };
  const struct {
    const char* name;
    size_t maxMessages, maxBytes, budget;
    std::vector<Step> steps;
  } rows[] = {
      {"one answer past the bound at a time", 100, 1000, 1 << 20,
       {{Do::Answer, 600, Then::Whole},
        {Do::Answer, 2000, Then::Beyond},  // larger than the bound itself
        {Do::Answer, 2000, Then::Refused},  // the place past the bound is taken
        {Do::Answer, 250, Then::Whole},     // what fits still goes beside the refusal
        {Do::Release, 1},                   // the answer past the bound has been read
        {Do::Answer, 5000, Then::Beyond},
        {Do::Answer, 100, Then::Refused}}},
      {"notifications are held to the bound, the answer past it aside", 100, 1000, 1 << 20,
       {{Do::Notify, 600, Then::Whole},
        {Do::Answer, 2000, Then::Beyond},
        {Do::Notify, 400, Then::Whole},  // exactly at the bound
        {Do::Notify, 100, Then::Full},
        {Do::Answer, 100, Then::Closed}}},
      {"the process's budget refuses an answer and drops for a notification", 100, 10000, 1500,
       {{Do::Answer, 1000, Then::Whole},
        {Do::Answer, 800, Then::Refused},
        {Do::Release, 0},
        {Do::Answer, 800, Then::Whole},
        {Do::Notify, 600, Then::Busy},
        {Do::Notify, 100, Then::Closed}}},
      {"the count of messages", 3, 1000, 1 << 20,
       {{Do::Answer, 100, Then::Whole},
        {Do::Notify, 100, Then::Whole},
        {Do::Answer, 100, Then::Whole},
        {Do::Answer, 100, Then::Full}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto budget = std::make_shared<SendBudget>(row.budget);
    auto sink = std::make_shared<Sink>();
    StreamQueue q(sink, budget, nullptr, row.maxMessages, row.maxBytes, "");
    std::vector<bool> gone;
    int id = 0;
    for (const auto& step : row.steps) {
      SCOPED_TRACE(::testing::Message() << "step " << (&step - row.steps.data()));
      if (step.what == Do::Release) {
        ASSERT_LT(step.size, sink->queued.size());
        q.released(sink->queued[step.size], true);
        gone[step.size] = true;
      } else {
        const std::string text = step.what == Do::Answer ? answerOf(++id, step.size) : notificationOf(step.size);
        const size_t before = sink->queued.size();
        const bool ok = step.what == Do::Answer ? q.sendAnswer(text) : q.send(text);
        const bool queued = step.then == Then::Whole || step.then == Then::Beyond || step.then == Then::Refused;
        EXPECT_EQ(ok, queued);
        ASSERT_EQ(sink->queued.size(), before + (queued ? 1 : 0));
        if (queued) {
          gone.push_back(false);
          const OutMsg& m = sink->queued.back();
          EXPECT_EQ(m.head, step.then == Then::Refused ? *refusedAnswer(text) : text);
          EXPECT_EQ(m.beyond, step.then == Then::Beyond);
        }
        if (step.then == Then::Full || step.then == Then::Busy) {
          ASSERT_TRUE(sink->dropped);
          EXPECT_EQ(*sink->dropped, step.then == Then::Full);
        }
        EXPECT_EQ(q.closed(), step.then == Then::Full || step.then == Then::Busy || step.then == Then::Closed);
      }
      // The process's budget counts exactly what waits.
      size_t held = 0;
      for (size_t i = 0; i < sink->queued.size(); ++i)
        if (!gone[i]) held += sink->queued[i].size();
      EXPECT_EQ(budget->used(), held);
    }
    for (size_t i = 0; i < sink->queued.size(); ++i)
      if (!gone[i]) q.released(sink->queued[i], false);
    EXPECT_EQ(budget->used(), 0u);
  }
}

// A client that asks on while nothing goes out: its answers are refused with their ids until the refusals
// themselves fill their room past the bound, then it is dropped as one that does not read.
TEST(StreamQueue, RefusalsThatPileUpDropTheClient) {
  auto budget = std::make_shared<SendBudget>();
  auto sink = std::make_shared<Sink>();
  StreamQueue q(sink, budget, nullptr, 1 << 20, 1000, "\n");
  ASSERT_TRUE(q.sendAnswer(answerOf(0, 900)));
  ASSERT_TRUE(q.sendAnswer(answerOf(0, 5000)));
  int refused = 0;
  while (refused < 100000 && q.sendAnswer(answerOf(1, 5000))) ++refused;
  ASSERT_TRUE(sink->dropped);
  EXPECT_TRUE(*sink->dropped);
  const size_t refusal = refusedAnswer(answerOf(1, 5000))->size() + 1;
  EXPECT_EQ(size_t(refused), (1000 + StreamQueue::kRefusalRoom - (900 + 1)) / refusal);
  const std::string expected = *refusedAnswer(answerOf(1, 5000));
  for (size_t i = 2; i < sink->queued.size(); ++i) ASSERT_EQ(sink->queued[i].head + sink->queued[i].tail, expected + "\n");
  for (const auto& m : sink->queued) q.released(m, false);
  EXPECT_EQ(budget->used(), 0u);
}

const std::string kBusy(kSendBusyText);

// A server whose answers are as large as asked, with an endpoint of each transport on it.
struct Endpoints {
  std::shared_ptr<SendBudget> budget = std::make_shared<SendBudget>();
  std::filesystem::path dir;
  std::string ipcPath;
  std::unique_ptr<HttpEndpoint> http;
  std::unique_ptr<IpcEndpoint> ipc;
  std::atomic<int> parts{0};  // big_part calls that have built their answer

  explicit Endpoints(size_t maxQueuedBytes, std::chrono::seconds writeTimeout = 30s) {
    auto server = std::make_shared<Server>();
    API api("big");
    api.method("part", [this](CallContext&, int64_t n) {
      std::string s(size_t(n), 'x');
      ++parts;
      return s;
    });
    api.method("echo", [](CallContext&, std::string s) { return s; });
    server->registerAPI(api);
    HttpConfig hc;
    hc.ws = true;
    hc.sendBudget = budget;
    hc.maxQueuedBytes = maxQueuedBytes;
    hc.writeTimeout = writeTimeout;
    http = std::make_unique<HttpEndpoint>(server, hc);
    EXPECT_TRUE(http->start());
    dir = std::filesystem::temp_directory_path() / ("vyn-stream-queue-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ipcPath = (dir / "node.ipc").string();
    IpcConfig ic;
    ic.sendBudget = budget;
    ic.maxQueuedBytes = maxQueuedBytes;
    ic.writeTimeout = writeTimeout;
    ipc = std::make_unique<IpcEndpoint>(server, ipcPath, ic);
    EXPECT_TRUE(ipc->start());
  }
  ~Endpoints() {
    http->stop();
    ipc->stop();
    std::filesystem::remove_all(dir);
  }

  // A stream client by hand: it sends what it is given as one message each, and reads only when told.
  struct Raw {
    const char* name;
    bool websocket;
    std::function<int()> connect;
  };
  std::vector<Raw> raw() const {
    const uint16_t port = http->port();
    const std::string path = ipcPath;
    return {{"websocket", true, [port] { return eth::testing::wsConnect(port); }},
            {"ipc", false, [path] { return eth::testing::connectUnix(path); }}};
  }
  static bool send(const Raw& r, int fd, const std::string& msg) {
    return eth::testing::sendAll(fd, r.websocket ? eth::testing::wsFrame(msg) : msg);
  }
};

std::string partCall(int id, size_t bytes) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"big_part","params":[)" + std::to_string(bytes) + "]}";
}

// A batch whose answers come to 21 MB: more than a connection's queue may hold waiting (16 MiB), within the
// answer bound (25 MB). Every transport sends it whole to a client that reads, and serves on.
TEST(Transports, AnAnswerLargerThanTheQueueBoundGoesWholeToAClientThatReads) {
  constexpr size_t kPart = 3'000'000;
  constexpr size_t kParts = 7;
  Endpoints ep(16 << 20);
  const struct {
    const char* name;
    std::function<Result<std::shared_ptr<Client>>()> dial;
  } rows[] = {
      {"http", [&] { return dialHttp(ep.http->url()); }},
      {"websocket", [&] { return dialWebSocket("ws" + ep.http->url().substr(4)); }},
      {"ipc", [&] { return dialIpc(ep.ipcPath); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = row.dial();
    ASSERT_TRUE(c) << c.error().message;
    std::vector<BatchElem> batch(kParts, BatchElem{"big_part", {std::to_string(kPart)}});
    auto b = (*c)->batchCall(batch);
    ASSERT_TRUE(b) << b.error().message;
    for (const auto& e : batch) {
      ASSERT_TRUE(e.result) << e.result.error().message;
      EXPECT_EQ(e.result->size(), kPart + 2);  // the quotes
    }
    auto echo = (*c)->call("big_echo", {"\"on\""});
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(*echo, "\"on\"");
    (*c)->close();
    EXPECT_TRUE(eth::testing::eventually([&] { return ep.budget->used() == 0; }, 30s, 5ms)) << ep.budget->used();
  }
}

// A client with 16 asks of 2 MB in flight reads only once all have been answered, more than its 4 MiB queue and
// the sockets hold: every ask is answered whole or refused with its own id (at least the three that fit: two in
// the queue, one held past it), and the connection serves on.
TEST(Transports, AReaderWithManyLargeAsksInFlightGetsEachAnswerOrItsRefusal) {
  constexpr size_t kPart = 2'000'000;
  constexpr int kAsks = 16;
  Endpoints ep(4 << 20);
  for (const auto& row : ep.raw()) {
    SCOPED_TRACE(row.name);
    ep.parts = 0;
    const int fd = row.connect();
    ASSERT_GE(fd, 0);
    for (int id = 1; id <= kAsks; ++id) ASSERT_TRUE(Endpoints::send(row, fd, partCall(id, kPart)));
    ASSERT_TRUE(eth::testing::eventually([&] { return ep.parts == kAsks; }, 30s, 5ms)) << ep.parts;
    const auto got = eth::testing::readMessages(fd, kAsks, row.websocket, 60s);
    ASSERT_EQ(got.size(), size_t(kAsks));
    std::set<int> ids;
    int whole = 0;
    for (const auto& text : got) {
      const auto j = nlohmann::json::parse(text, nullptr, false);
      ASSERT_TRUE(j.is_object()) << text.substr(0, 200);
      ASSERT_TRUE(j.contains("id") && j["id"].is_number_integer()) << text.substr(0, 200);
      ids.insert(j["id"].get<int>());
      if (j.contains("result")) {
        EXPECT_EQ(j["result"].get<std::string>().size(), kPart);
        ++whole;
      } else {
        EXPECT_EQ(j["error"]["message"], kBusy) << text.substr(0, 200);
      }
    }
    EXPECT_EQ(ids.size(), size_t(kAsks));
    EXPECT_GE(whole, 3);
    ASSERT_TRUE(Endpoints::send(row, fd, R"({"jsonrpc":"2.0","id":99,"method":"big_echo","params":["on"]})"));
    const auto echo = eth::testing::readMessages(fd, 1, row.websocket);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0], R"({"jsonrpc":"2.0","id":99,"result":"on"})");
    close(fd);
    EXPECT_TRUE(eth::testing::eventually([&] { return ep.budget->used() == 0; }, 30s, 5ms)) << ep.budget->used();
  }
}

// A client that asks for answers larger than its queue bound and never reads holds no more than the bound, one
// answer and the refusals' room, and only until the write deadline closes it; another client is then served.
TEST(Transports, AClientThatNeverReadsIsStillDropped) {
  constexpr size_t kPart = 16 << 20;  // far more than the sockets' buffers take in
  constexpr size_t kBound = 1 << 20;
  constexpr int kAsks = 4;
  Endpoints ep(kBound, 2s);
  for (const auto& row : ep.raw()) {
    SCOPED_TRACE(row.name);
    ep.budget->resetPeak();
    const int fd = row.connect();
    ASSERT_GE(fd, 0);
    for (int id = 1; id <= kAsks; ++id) ASSERT_TRUE(Endpoints::send(row, fd, partCall(id, kPart)));
    // Its first answer waits for it, counted, until the deadline: then the connection is closed and the room
    // given back.
    ASSERT_TRUE(eth::testing::eventually([&] { return ep.budget->used() > kBound; }, 30s, 5ms)) << ep.budget->used();
    EXPECT_TRUE(eth::testing::eventually([&] { return ep.budget->used() == 0; }, 30s, 5ms)) << ep.budget->used();
    EXPECT_LE(ep.budget->peak(), kBound + kPart + 100 + StreamQueue::kRefusalRoom);
    // It gets what the sockets held, then the end: not all its answers.
    EXPECT_LT(eth::testing::readAll(fd, 20s).size(), kAsks * kPart);
    close(fd);
    auto c = row.websocket ? dialWebSocket("ws" + ep.http->url().substr(4)) : dialIpc(ep.ipcPath);
    ASSERT_TRUE(c) << c.error().message;
    auto echo = (*c)->call("big_echo", {"\"on\""});
    ASSERT_TRUE(echo) << echo.error().message;
    (*c)->close();
  }
}

}  // namespace
}  // namespace eth::rpc
