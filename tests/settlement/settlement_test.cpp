// A node killed with SIGKILL between sending its settlement transactions and applying their outcome, then
// started again: every queued charge ends up recorded on the chain exactly once and the queue is empty.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "eth/common/test_fixtures.hpp"

namespace vyn::tests::settlement {
namespace {

using namespace std::chrono_literals;

// One run of the node; its standard output is read line by line.
class NodeRun {
 public:
  NodeRun(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {VYN_SETTLENODE, dir});
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (!std::getenv("VYN_SETTLENODE_LOGS")) ::dup2(devnull, 2);
      ::close(out[0]);
      ::close(out[1]);
      ::close(devnull);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    from_ = out[0];
  }
  ~NodeRun() {
    kill();
    ::close(from_);
  }
  // The next line, or "" when none came within the deadline.
  std::string line(std::chrono::milliseconds timeout = 120s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char b[1024];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  std::string buf_;
};

std::string step(const std::string& dir, std::vector<std::string> args) {
  NodeRun r(dir, std::move(args));
  std::string l = r.line();
  EXPECT_EQ(r.wait(), 0) << l;
  return l;
}

TEST(Settlement, KilledBetweenSendAndWaitEveryChargeSettlesOnce) {
  struct Case {
    const char* send;
    const char* signal;
    const char* recovered;
  };
  // Unmined: the node keeps the transactions it acknowledged (its pool journal) across the kill and mines them
  // after its restart, so recovery finds them applied and sends nothing again.
  // Mined: the receipts are found and applied; nothing is sent again.
  const Case cases[] = {
      {"send-unmined", "waiting", "recovered applied 3 resubmitted 0 abandoned 0 unresolved 0 queued 0 failed 0 journal 0"},
      {"send-mined", "mined", "recovered applied 3 resubmitted 0 abandoned 0 unresolved 0 queued 0 failed 0 journal 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send);
    eth::testing::TempDir tmp(std::string("settle-") + c.send);
    const std::string dir = tmp.path().string();
    ASSERT_EQ(step(dir, {"setup", "250"}), "ready 250");
    {
      NodeRun send(dir, {c.send});
      ASSERT_EQ(send.line(), c.signal);
      send.kill();
    }
    EXPECT_EQ(step(dir, {"recover"}), c.recovered);
    EXPECT_EQ(step(dir, {"verify"}), "logs 250 distinct 250 most 1");
  }
}

TEST(Settlement, AFlushKilledMidwaySettlesEveryChargeOnceOnTheNextRun) {
  // The node's batch run (grouping, context data, settlement) killed after sending its settlement
  // transactions, unmined and mined; the next batch run finishes the work.
  for (const char* send : {"flush-unmined", "flush-mined"}) {
    SCOPED_TRACE(send);
    eth::testing::TempDir tmp(std::string("settle-") + send);
    const std::string dir = tmp.path().string();
    ASSERT_EQ(step(dir, {"setup", "250"}), "ready 250");
    {
      NodeRun run(dir, {send});
      ASSERT_EQ(run.line(), std::string(send) == "flush-unmined" ? "waiting" : "mined");
      run.kill();
    }
    EXPECT_EQ(step(dir, {"flush"}), "flushed queued 0 failed 0 journal 0");
    EXPECT_EQ(step(dir, {"verify"}), "logs 250 distinct 250 most 1");
  }
}

TEST(Settlement, SIGTERMDuringAFlushEndsItAtOnceAndLosesNothing) {
  // The chunks are sent and never mined: the run waits for their receipts when the stop comes. It ends at
  // once with everything still queued and in the journal; the next run settles every charge once.
  eth::testing::TempDir tmp("settle-term");
  const std::string dir = tmp.path().string();
  ASSERT_EQ(step(dir, {"setup", "250"}), "ready 250");
  {
    NodeRun run(dir, {"flush-term"});
    ASSERT_EQ(run.line(), "waiting");
    const auto t0 = std::chrono::steady_clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.line(30s), "stopped cancelled queued 250 failed 0 journal 3");
    EXPECT_EQ(run.wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  }
  EXPECT_EQ(step(dir, {"flush"}), "flushed queued 0 failed 0 journal 0");
  EXPECT_EQ(step(dir, {"verify"}), "logs 250 distinct 250 most 1");
}

TEST(LostAnswers, TheManagerAsksTheNodeBeforeAnsweringOrSendingAgain) {
  // One transfer through a proxy that loses the node's answer, on a node that does not seal yet. Taken by the
  // node, it is found pending and answered as sent, whether the answer was a status, a closed connection or a
  // JSON-RPC error object; the next transfer takes the next nonce. Never seen by the node, while the gateway's
  // status leaves open whether it will be, it is in doubt: its nonce is held until the node, asked again once
  // the call time limit has passed, still does not know it; then the next transfer takes it. Refused by the node (too little gas; a nonce a mined transfer used), it is
  // asked for too (once more when its nonce is used: it may have been mined meanwhile), and reported refused in
  // the node's words.
  struct Case {
    const char* step;
    const char* outcome;
    const char* next;
  };
  const Case cases[] = {
      {"transfer-502", "sent reported pending lookups 1", "next nonce 1"},
      {"transfer-close", "sent reported pending lookups 1", "next nonce 1"},
      {"transfer-stall", "sent reported pending lookups 1", "next nonce 1"},
      {"transfer-rpcerror", "sent reported pending lookups 1", "next nonce 1"},
      {"transfer-504", "sent reported pending lookups 1", "next nonce 1"},
      {"transfer-unsent", "in doubt reported in doubt lookups 1", "next nonce 0"},
      {"transfer-refused", "refused: intrinsic gas too low reported none lookups 1", "next nonce 0"},
      {"transfer-stale",
       "refused: nonce too low - nonce 0 of 0xc50d87F19C20dFDd140a387a20365F7e4198ca6a is used by another transaction "
       "reported none lookups 2",
       "next nonce 1"},
      {"transfer-pass", "sent reported none lookups 0", "next nonce 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    eth::testing::TempDir tmp(std::string("lost-") + c.step);
    NodeRun run(tmp.path().string(), {c.step});
    EXPECT_EQ(run.line(), c.outcome);
    EXPECT_EQ(run.line(), c.next);
    EXPECT_EQ(run.wait(), 0);
  }
}

TEST(LostAnswers, EveryChargeSettlesOnceWhateverBecomesOfTheAnswers) {
  // Every submission's answer (or one: @n) is lost on its way back from the node. Where the node took the
  // transaction the settlement finds it and finishes at once, a JSON-RPC error object in place of the answer
  // included. Where it never reached the node, the chunks stay in the journal; the next run sends the first
  // again as the same signed transaction and the charges of the others (whose nonce that one took) in a new
  // batch. Killed between the forward and the answer (the first chunk's answer an error object), the next run
  // finishes.
  struct Case {
    const char* step;
    const char* first;  // the first line of the lost run
    bool killed;        // then, at once
  };
  const Case cases[] = {
      {"lost-502", "settled queued 0 failed 0 journal 0", false},
      {"lost-close", "settled queued 0 failed 0 journal 0", false},
      {"lost-stall", "settled queued 0 failed 0 journal 0", false},
      {"lost-rpcerror", "settled queued 0 failed 0 journal 0", false},
      {"lost-rpcerror@2", "settled queued 0 failed 0 journal 0", false},
      {"lost-unsent", "unsettled queued 250 failed 0 journal 3", false},
      {"lost-hang", "forwarded", true},
      {"killed-rpcerror@2", "forwarded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    eth::testing::TempDir tmp(std::string("settle-") + c.step);
    const std::string dir = tmp.path().string();
    ASSERT_EQ(step(dir, {"setup", "250"}), "ready 250");
    {
      NodeRun run(dir, {c.step});
      EXPECT_EQ(run.line(), c.first);
      if (c.killed) run.kill();
      else EXPECT_EQ(run.wait(), 0);
    }
    EXPECT_EQ(step(dir, {"flush"}), "flushed queued 0 failed 0 journal 0");
    EXPECT_EQ(step(dir, {"verify"}), "logs 250 distinct 250 most 1");
  }
}

}  // namespace
}  // namespace vyn::tests::settlement
