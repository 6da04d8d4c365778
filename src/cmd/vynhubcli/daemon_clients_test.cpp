// Both programs as clients of a daemon that never answers and of one whose answer never ends: `vynhubd attach`
// over HTTP, WebSocket and IPC, `vynhubcli admin call-rpc` over HTTP and IPC and its pending-commit watcher
// each end with an error that names the limit within the call limit and a second, and hold no more of the
// answer than the reply bound; the watcher asks such a server once.
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "eth/common/testing.hpp"
#include "eth/net/http_client.hpp"
#include "src/cmd/vynhubcli/cli_harness.hpp"
#include "tests/fakes/flood_server.hpp"
#include "tests/fakes/mute_server.hpp"

namespace vyn::cmd::testing {
namespace {

using tests::fakes::FloodServer;
using tests::fakes::MuteServer;
using Clock = std::chrono::steady_clock;

// The call limit against a silent daemon; against an endless one the limit is long, so that the reply bound
// ends the call however slowly a loaded machine reads.
constexpr auto kCallLimit = 2s;
constexpr auto kLongLimit = 30s;

struct Ended {
  bool ended = false;
  int status = -1;
  std::chrono::milliseconds took{0};
  long peakKb = 0;  // the child's peak resident memory
  std::string err;
};

// Runs a program of the sandbox to its end, or kills it well past `within`.
Ended runWatched(Sandbox& sb, const std::string& bin, const std::vector<std::string>& args, std::chrono::milliseconds within) {
  static int seq = 0;
  const fs::path errPath = sb.root() / ("err-watched" + std::to_string(seq++));
  const int fi = ::open("/dev/null", O_RDONLY), fo = ::open("/dev/null", O_WRONLY),
            fe = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto t0 = Clock::now();
  const pid_t pid = sb.spawn(bin, args, fi, fo, fe);
  ::close(fi);
  ::close(fo);
  ::close(fe);
  Ended e;
  int st = 0;
  rusage ru{};
  const bool done = eth::testing::eventually([&] { return ::wait4(pid, &st, WNOHANG, &ru) == pid; }, within + 10s, 10ms);
  e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &st, 0, &ru);
  }
  e.ended = done;
  e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  e.peakKb = ru.ru_maxrss;
  e.err = slurp(errPath);
  return e;
}

TEST(DaemonClients, SilentAndEndlessDaemonsEndEachCallWithinItsLimits) {
  Sandbox sb;
  sb.env = {{"CLIENT_CALL_TIMEOUT", "2s"}, {"ADMIN_SPACE", std::string(server::dev::kValidator)}};
  MuteServer muteTcp, muteUnix;
  ASSERT_EQ(muteTcp.StartTcp(), "");
  const std::string mutePath = (sb.root() / "mute.ipc").string();
  ASSERT_EQ(muteUnix.StartUnix(mutePath), "");
  FloodServer floodHttp, floodWs, floodIpc;
  ASSERT_EQ(floodHttp.StartTcp(FloodServer::Kind::Http), "");
  ASSERT_EQ(floodWs.StartTcp(FloodServer::Kind::WebSocket), "");
  const std::string floodPath = (sb.root() / "flood.ipc").string();
  ASSERT_EQ(floodIpc.StartUnix(FloodServer::Kind::Stream, floodPath), "");
  auto port = [](int p) { return "127.0.0.1:" + std::to_string(p); };
  const std::string kBound = std::to_string(eth::net::kDefaultMaxReplyBytes);

  auto attach = [](const std::string& url) { return std::pair<std::string, std::vector<std::string>>{VYNHUBD, {"attach", url, "--exec", "1"}}; };
  auto callRpc = [](const std::string& url) {
    return std::pair<std::string, std::vector<std::string>>{VYNHUBCLI, {"admin", "call-rpc", "eth_blockNumber", "[]", "--ethurl", url}};
  };
  auto watcher = [](const std::string& url) {
    return std::pair<std::string, std::vector<std::string>>{
        VYNHUBCLI, {"admin", "pending-commit", "watcher", "--from-block", "1", "--to-block", "2", "--ethurl", url}};
  };
  // What each program takes when it fails at once: the growth is measured from there.
  const fs::path nobody = sb.root() / "nobody.ipc";
  long baseKb[2] = {0, 0};
  std::chrono::milliseconds baseTook[2] = {};  // its start and end, which a loaded machine or a sanitizer stretch
  for (int i = 0; i < 2; ++i) {
    auto [bin, args] = i == 0 ? attach(nobody.string()) : callRpc(nobody.string());
    auto e = runWatched(sb, bin, args, kCallLimit);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.status, 1) << e.err;
    baseKb[i] = e.peakKb;
    baseTook[i] = e.took;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory in quarantine and shadows what is live: a bounded reply weighs more.
  constexpr long kGrowthKb = 600 * 1024;
#else
  constexpr long kGrowthKb = 200 * 1024;
#endif

  struct Case {
    std::string name;
    std::pair<std::string, std::vector<std::string>> run;
    std::string error;  // a pattern of a part of standard error
    std::chrono::seconds limit = kCallLimit;
    // The requests the server saw (its connections, one per request after a failed one), when it counts them.
    std::function<int()> asked = nullptr;
  };
  auto mutes = [&] { return muteTcp.Connections(); };
  auto floods = [&] { return floodHttp.Connections(); };
  const Case cases[] = {
      {"attach http, silent", attach(muteTcp.Url()), "no complete answer within 2000 ms"},
      {"attach http, endless", attach("http://" + port(floodHttp.Port())), "reply larger than " + kBound + " bytes", kLongLimit},
      {"attach ws, silent", attach("ws://" + muteTcp.Url().substr(7)), "no connection and handshake within 2000 ms"},
      {"attach ws, endless", attach("ws://" + port(floodWs.Port())), "message from server larger than " + kBound + " bytes", kLongLimit},
      {"attach ipc, silent", attach(mutePath), "no answer within 2000 ms"},
      {"attach ipc, endless", attach(floodPath), "message from server larger than " + kBound + " bytes", kLongLimit},
      {"call-rpc http, silent", callRpc(muteTcp.Url()), "Timeout was reached"},
      {"call-rpc http, endless", callRpc("http://" + port(floodHttp.Port())), "reply larger than " + kBound + " bytes", kLongLimit},
      // A block it cannot read is one request: the error names the block and what became of the request.
      {"pending-commit watcher, silent", watcher(muteTcp.Url()), "Error: block 1: Post \"http://[^\"]+\": no complete answer within 2000 ms\n", kCallLimit, mutes},
      {"pending-commit watcher, endless", watcher("http://" + port(floodHttp.Port())),
       "Error: block 1: Post \"http://[^\"]+\": reply larger than " + kBound + " bytes\n", kLongLimit, floods},
      {"call-rpc ipc, silent", callRpc(mutePath), "timed out after 2000 ms"},
      {"call-rpc ipc, endless", callRpc(floodPath), "answer larger than " + kBound + " bytes", kLongLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.env["CLIENT_CALL_TIMEOUT"] = std::to_string(c.limit.count()) + "s";
    const int askedBefore = c.asked ? c.asked() : 0;
    auto e = runWatched(sb, c.run.first, c.run.second, c.limit);
    ASSERT_TRUE(e.ended) << "still waiting after " << e.took.count() << " ms";
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_TRUE(std::regex_search(e.err, std::regex(c.error))) << e.err;
    if (c.asked) {
      ASSERT_GE(askedBefore, 0) << "the server cannot count its connections";
      EXPECT_EQ(c.asked() - askedBefore, 1) << "requests seen by the server";
    }
    const int k = c.run.first == VYNHUBD ? 0 : 1;
    EXPECT_LT(e.took - baseTook[k], c.limit + 1s) << "took " << e.took.count() << " ms, failing at once "
                                                  << baseTook[k].count() << " ms";
    EXPECT_LT(e.peakKb - baseKb[k], kGrowthKb) << "peak " << e.peakKb << " kB, at rest " << baseKb[k] << " kB";
  }
}

}  // namespace
}  // namespace vyn::cmd::testing
