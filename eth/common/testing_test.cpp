#include "eth/common/testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>

#include "eth/common/test_fixtures.hpp"

namespace eth::testing {
namespace {

TEST(TestPorts, RangeLiesOutsideTheEphemeralOne) {
  struct Case {
    const char* procText;
    PortRange want;
  };
  for (const auto& [text, want] : {
           Case{"32768\t60999\n", {10000, 32767}},
           Case{"49152 65535", {10000, 49151}},
           Case{"5000 60999", {1024, 4999}},   // too low for the usual floor
           Case{"1024 60000", {60001, 65535}},  // no room below: above it
           Case{"1024 65000", {1024, 65535}},   // no room anywhere: every unprivileged port
           Case{"", {10000, 32767}},            // unreadable: the kernel's default range
           Case{"60999 32768", {10000, 32767}},
           Case{"1024 70000", {10000, 32767}},
       }) {
    EXPECT_EQ(testPortRange(text), want) << text;
  }
}

// Holds a port the way another program would.
struct Held {
  int fd;
  Held(uint16_t port, int type) : fd(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    if (type == SOCK_STREAM) ::listen(fd, 1);
  }
  ~Held() { ::close(fd); }
};

TEST(TestPorts, PickerWalksOnceFromItsSeedAndSkipsTakenPorts) {
  // Four neighbouring ports, free for both protocols now; the first held by a UDP socket, the second by a
  // listening TCP one.
  const PortRange all = testPortRange();
  auto freeFrom = [](uint16_t p) {
    for (uint16_t q = p; q < p + 4; ++q)
      if (!bindsOnLoopback(q, SOCK_STREAM) || !bindsOnLoopback(q, SOCK_DGRAM)) return false;
    return true;
  };
  uint16_t a = all.first;
  while (a + 3 <= all.last && !freeFrom(a)) ++a;
  ASSERT_LE(a + 3, all.last);
  Held udp(a, SOCK_DGRAM), tcp(a + 1, SOCK_STREAM);
  const PortRange four{a, uint16_t(a + 3)};

  PortPicker fromThird(four, 6);  // 6 % 4: a+2, a+3, then a and a+1
  EXPECT_EQ(fromThird.next(PortUse::Tcp), a + 2);
  EXPECT_EQ(fromThird.next(PortUse::TcpAndUdp), a + 3);
  EXPECT_THROW(fromThird.next(PortUse::TcpAndUdp), std::runtime_error);  // a: UDP taken, a+1: TCP taken

  PortPicker fromFirst(four, 4);
  EXPECT_EQ(fromFirst.next(PortUse::Tcp), a);  // a UDP socket does not stand in a TCP server's way
  EXPECT_EQ(fromFirst.next(PortUse::Tcp), a + 2);
  EXPECT_EQ(fromFirst.next(PortUse::Tcp), a + 3);
  EXPECT_THROW(fromFirst.next(PortUse::Tcp), std::runtime_error);  // none twice
}

TEST(TestPorts, ProcessPortsAreDistinctBelowTheEphemeralRangeAndFree) {
  const PortRange range = testPortRange();
  std::set<uint16_t> seen;
  for (int i = 0; i < 50; ++i) {
    const PortUse use = i % 2 ? PortUse::TcpAndUdp : PortUse::Tcp;
    const uint16_t p = freePort(use);
    EXPECT_TRUE(seen.insert(p).second) << p << " handed out twice";
    EXPECT_GE(p, range.first);
    EXPECT_LE(p, range.last);
    EXPECT_TRUE(bindsOnLoopback(p, SOCK_STREAM)) << p;
    if (use == PortUse::TcpAndUdp) {
      EXPECT_TRUE(bindsOnLoopback(p, SOCK_DGRAM)) << p;
    }
  }
}

// What eventually() adds to the test's failures while it runs cond for the deadline.
struct Waited {
  bool held = false;
  std::chrono::steady_clock::duration took{};
  std::vector<std::string> failures;
};
Waited wait(bool cond, std::chrono::milliseconds deadline) {
  Waited w;
  ::testing::TestPartResultArray results;
  const auto start = std::chrono::steady_clock::now();
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    w.held = eventually([&] { return cond; }, deadline, std::chrono::milliseconds(20));
  }
  w.took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < results.size(); ++i) w.failures.push_back(results.GetTestPartResult(i).message());
  return w;
}

TEST(ChildProcesses, AWaitEndsAtOnceWithTheReportOfAProgramThatEndedOnItsOwn) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  using namespace std::chrono_literals;
  TempDir dir("child-process");
  ChildProcess quiet, dying, missing;
  ASSERT_TRUE(quiet.start({"/bin/sh", "-c", "exec sleep 60"}, dir.path() / "quiet.log", {.name = "quiet"}));
  ASSERT_TRUE(dying.start({"/bin/sh", "-c", "echo \"$GREETING\" >&2; exit 3"}, dir.path() / "dying.log",
                          {.name = "dying", .env = {{"GREETING", "boom"}}}));

  Waited w = wait(false, 60s);
  EXPECT_FALSE(w.held);
  EXPECT_LT(w.took, 30s);
  ASSERT_EQ(w.failures.size(), 1u);
  EXPECT_THAT(w.failures[0], HasSubstr("dying exited with status 3"));
  EXPECT_THAT(w.failures[0], HasSubstr("boom"));
  EXPECT_EQ(dying.waitStatus(), std::optional<int>(3 << 8));
  EXPECT_TRUE(quiet.running());
  // Reported once; a program stopped by the test is not reported at all.
  EXPECT_TRUE(wait(true, 1s).failures.empty());
  EXPECT_EQ(exitText(quiet.stop(SIGTERM)), "ended by signal 15");
  w = wait(false, 200ms);
  EXPECT_FALSE(w.held);
  EXPECT_TRUE(w.failures.empty()) << w.failures[0];

  // Started again, a program's log keeps what it wrote before, and its report shows what it wrote since; one
  // that cannot be run says so in its log.
  ASSERT_TRUE(dying.start({"/bin/sh", "-c", "echo again >&2; exit 4"}, dir.path() / "dying.log", {.name = "dying"}));
  ASSERT_TRUE(missing.start({(dir.path() / "no-such-program").string()}, dir.path() / "missing.log", {.name = "missing"}));
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (dying.running() || missing.running()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  w = wait(false, 0s);  // both are reported at the first look
  ASSERT_EQ(w.failures.size(), 2u);
  std::sort(w.failures.begin(), w.failures.end());
  EXPECT_THAT(w.failures[0], HasSubstr("dying exited with status 4"));
  EXPECT_THAT(w.failures[0], HasSubstr("again"));
  EXPECT_THAT(w.failures[0], Not(HasSubstr("boom")));
  EXPECT_EQ(readFile(dir.path() / "dying.log"), "boom\nagain\n");
  EXPECT_EQ(readFile(dir.path() / "dying.log", 5), "again\n");
  EXPECT_EQ(readFile(dir.path() / "dying.log", 2, 4), "[...]ain\n");
  EXPECT_THAT(w.failures[1], HasSubstr("missing exited with status 127"));
  EXPECT_THAT(w.failures[1], HasSubstr("cannot run " + (dir.path() / "no-such-program").string()));
}

}  // namespace
}  // namespace eth::testing
