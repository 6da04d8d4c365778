// ExternalCall against endpoints that fail: what the call itself gives (the failure of its execution) is a
// result of the input, every trouble of the way there or of the machine behind it is a machine fault, in the
// call and in the import of a block that holds it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "eth/core/state_processor.hpp"
#include "eth/engines/test_env.hpp"
#include "src/server/precomp/precomp.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::server::precomp {
namespace {

using eth::Bytes;

struct NoChain final : IChainContext {
  int64_t CurrentBlock() const override { return 0; }
  uint64_t NetworkId() const override { return 1; }
};

Bytes callUintInput() {
  const auto& s = selectors().callUint;
  Bytes in(s.begin(), s.end());
  in.insert(in.end(), 32, 0);    // name
  in.insert(in.end(), 32, 0x0a);  // target
  in.insert(in.end(), 32, 0);    // block 0
  return in;
}

// A loopback socket that is bound but never listens: a connection to its port is refused.
class Refuser {
 public:
  Refuser() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Refuser() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 protected:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listener that takes each connection and closes it at once, before any answer.
class Dropper : public Refuser {
 public:
  Dropper() {
    if (!ok() || ::listen(fd_, 16) != 0) {
      port_ = 0;
      return;
    }
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // A reset rather than an orderly close.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      }
    });
  }
  ~Dropper() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};

// A fake endpoint whose HTTP status and body can be changed between calls; with hold set it keeps each
// request until released (or for a minute).
class Endpoint {
 public:
  Endpoint()
      : srv_([this](const tests::fakes::HttpRequest&) {
          std::unique_lock lk(mu_);
          cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !hold_; });
          return tests::fakes::HttpResponse{status_, "application/json", body_};
        }) {}
  std::string start() { return srv_.Start(); }
  std::string url() const { return srv_.BaseUrl(); }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  ~Endpoint() {
    hold(false);
    srv_.Stop();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::string body_ = R"({"jsonrpc":"2.0","id":1,"result":"0x"})";
  bool hold_ = false;
  tests::fakes::HttpServer srv_;
};

const std::string kOkAnswer = R"({"jsonrpc":"2.0","id":1,"result":"0x"})";
const std::string kRevertAnswer = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"execution reverted"}})";

std::string errorAnswer(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

// Each answer and each failure of the way: the error text stays what the endpoint or the client said, the
// kind tells whether the input decided it. Through the machine, a machine fault is no failed call.
TEST(ExternalCallFaults, TheEndpointsTroubleIsAMachineFaultTheCallsErrorIsAResult) {
  Endpoint ep;
  ASSERT_EQ(ep.start(), "");
  Refuser refuser;
  Dropper dropper;
  ASSERT_TRUE(refuser.ok());
  ASSERT_TRUE(dropper.ok());

  struct Case {
    std::string name;
    std::string url;  // "": the fake endpoint
    int status = 200;
    std::string body;
    bool machine = true;
    std::string error;  // the exact text; "": only its start is checked against `prefix`
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"reverted", "", 200, kRevertAnswer, false, "execution reverted"},
      {"failed by its execution", "", 200, errorAnswer(-32000, "invalid opcode: INVALID"), false,
       "invalid opcode: INVALID"},
      {"callee timed out", "", 200, errorAnswer(-32000, "execution aborted (timeout = 5s)"), true,
       "execution aborted (timeout = 5s)"},
      {"callee aborted", "", 200, errorAnswer(-32000, "execution aborted"), true, "execution aborted"},
      {"callee's machine failed", "", 200, errorAnswer(-32000, "machine failure in precompiled contract 0xfd: x"),
       true, "machine failure in precompiled contract 0xfd: x"},
      {"server stopped", "", 200, errorAnswer(-32000, "server stopped"), true, "server stopped"},
      {"server busy", "", 200, errorAnswer(-32005, "server busy: 9 calls waiting"), true,
       "server busy: 9 calls waiting"},
      {"handler threw", "", 200, errorAnswer(-32603, "internal error"), true, "internal error"},
      {"500 with text", "", 500, "unavailable", true, "500 unavailable"},
      {"503 with a result", "", 503, kOkAnswer, true, "503 " + kOkAnswer},
      {"502 with an error answer", "", 502, kRevertAnswer, true, "execution reverted"},
      {"garbage", "", 200, "<html>hello</html>", true, "invalid JSON-RPC reply"},
      {"refused", refuser.url(), 200, "", true, "", "Post \"" + refuser.url() + "\": "},
      {"dropped", dropper.url(), 200, "", true, "", "Post \"" + dropper.url() + "\": "},
  };
  const Bytes input = callUintInput();
  for (const auto& c : cases) {
    ep.answer(c.status, c.body);
    ExternalCall ec(std::make_shared<NoChain>());
    ec.Endpoint = c.url.empty() ? ep.url() : c.url;
    ec.Timeout = std::chrono::seconds(30);
    auto r = ec.Run(input);
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    if (!c.prefix.empty()) {
      EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.name << ": " << r.error().message;
    }
    EXPECT_EQ(r.error().is(eth::ErrorKind::MachineFault), c.machine) << c.name << ": " << r.error().message;

    auto pr = eth::vm::runPrecompile(ec, input, 100'000);
    using Outcome = eth::vm::PrecompileResult::Outcome;
    EXPECT_EQ(pr.outcome, c.machine ? Outcome::Machine : Outcome::Failed) << c.name;
    if (c.machine) {
      EXPECT_FALSE(pr.fault.empty()) << c.name;
    }
  }

  // An endpoint that answers nothing within the call's own time limit: the wait ends there, as a fault of
  // the machine.
  ep.answer(200, kOkAnswer);
  ep.hold(true);
  ExternalCall slow(std::make_shared<NoChain>());
  slow.Endpoint = ep.url();
  slow.Timeout = std::chrono::milliseconds(200);
  auto r = slow.Run(input);
  ep.hold(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(eth::ErrorKind::MachineFault)) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("Post \"" + ep.url() + "\": ")) << r.error().message;

  // The endpoint answers again: so does the call (with room for a loaded machine).
  slow.Timeout = std::chrono::seconds(30);
  auto fine = slow.Run(input);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->at(31), 100);
}

// A block holding an external call, built while the endpoint answered: on a node whose endpoint fails the
// import fails as a machine fault (no verdict on the block, nothing imported), and the same block imports
// once the endpoint answers. An error answer of the call is a verdict: a block built on it imports where
// the call fails alike, and one built on a success does not import where the call fails.
TEST(ExternalCallFaults, AnImportWaitsForAnEndpointThatAnswers) {
  Endpoint ep;
  ASSERT_EQ(ep.start(), "");
  Refuser refuser;
  Dropper dropper;
  ASSERT_TRUE(refuser.ok());
  ASSERT_TRUE(dropper.ok());
  auto ec = std::make_shared<ExternalCall>(std::make_shared<NoChain>());
  ec->Endpoint = ep.url();
  ec->Timeout = std::chrono::seconds(30);
  const auto at = eth::vm::precompileAddress(kExternalCallByte);
  eth::vm::registerPrecompile(eth::vm::PrecompileSet::Istanbul, at, ec);

  eth::engines::testing::Env builder, importer;
  const auto tx = eth::engines::testing::signedTx(builder.key, 0, at, 0, 1337, eth::uint256(1), 100'000,
                                                  callUintInput());
  auto blocks = builder.makeBlocks(builder.chain->genesis(), 1, [&](eth::core::BlockGen& g) { ASSERT_TRUE(g.addTx(tx)); });
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].transactions.size(), 1u);

  struct Failing {
    std::string name;
    std::string url;
    int status;
    std::string body;
  };
  const std::vector<Failing> failing = {
      {"refused", refuser.url(), 200, ""},
      {"dropped", dropper.url(), 200, ""},
      {"500", "", 500, "unavailable"},
      {"garbage", "", 200, "not json"},
      {"callee timed out", "", 200, errorAnswer(-32000, "execution aborted (timeout = 5s)")},
  };
  for (const auto& f : failing) {
    ec->Endpoint = f.url.empty() ? ep.url() : f.url;
    ep.answer(f.status, f.body);
    auto imported = importer.chain->insertChain(blocks);
    ASSERT_FALSE(imported) << f.name;
    EXPECT_TRUE(imported.error().is(eth::ErrorKind::MachineFault)) << f.name << ": " << imported.error().message;
    EXPECT_EQ(importer.chain->currentBlock().number(), 0u) << f.name;
  }

  // A call error is a verdict: this block (built on a success) is refused as a bad block.
  ec->Endpoint = ep.url();
  ep.answer(200, kRevertAnswer);
  auto refused = importer.chain->insertChain(blocks);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is(eth::ErrorKind::MachineFault)) << refused.error().message;
  EXPECT_EQ(importer.chain->currentBlock().number(), 0u);

  ep.answer(200, kOkAnswer);
  auto again = importer.chain->insertChain(blocks);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(importer.chain->currentBlock().hash(), blocks[0].hash());

  // Built and imported while the call reverts: the transaction failed in both, alike.
  eth::engines::testing::Env builder2, importer2;
  const auto tx2 = eth::engines::testing::signedTx(builder2.key, 0, at, 0, 1337, eth::uint256(1), 100'000,
                                                   callUintInput());
  ep.answer(200, kRevertAnswer);
  auto reverted =
      builder2.makeBlocks(builder2.chain->genesis(), 1, [&](eth::core::BlockGen& g) { ASSERT_TRUE(g.addTx(tx2)); });
  ASSERT_EQ(reverted[0].transactions.size(), 1u);
  auto imported2 = importer2.chain->insertChain(reverted);
  ASSERT_TRUE(imported2) << imported2.error().message;
  EXPECT_EQ(importer2.chain->currentBlock().hash(), reverted[0].hash());
  EXPECT_EQ(reverted[0].header.gasUsed, 100'000u);  // a failed call uses all its gas
}

}  // namespace
}  // namespace vyn::server::precomp
