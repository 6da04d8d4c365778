/*
 * Exercises the switch, the meter and histogram arithmetic, the Influx text format and reporter,
 * and the process collector. Updates count only while the process-wide switch is on, so the tests
 * hold an Enabled guard while they record. Rates are checked by handing the meter chosen times
 * instead of sleeping. The reporter tests talk over loopback to small socket servers: one answers
 * a single request with a given status, the other stays silent so that a write can be stopped
 * midway.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "eth/metrics/influx.hpp"
#include "eth/metrics/metrics.hpp"
#include "eth/metrics/process.hpp"

namespace eth::metrics {
namespace {

// Polls until cond holds or a generous deadline passes.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    // The deadline is looked at only after cond failed, so cond is tried at least once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Scope guard for the switch: it goes off again even when an ASSERT leaves the test early, so the
// state does not leak into the next test.
struct Enabled {
  Enabled() { setEnabled(true); }
  ~Enabled() { setEnabled(false); }
};

TEST(Metrics, SwitchMakesUpdatesNoOps) {
  Registry r;
  setEnabled(false);
  // The lookup itself registers the counter even while the switch is off; only the update is
  // dropped.
  r.counter("a")->inc(5);
  r.histogram("h")->update(3);
  EXPECT_EQ(r.counter("a")->count(), 0);
  EXPECT_EQ(r.histogram("h")->snapshot().count, 0);
  Enabled on;
  r.counter("a")->inc(5);
  r.counter("a")->dec(2);
  EXPECT_EQ(r.counter("a")->count(), 3);
  // Same name, other kind: a working metric that is not registered.
  r.gauge("a")->update(7);
  // Still 3: the gauge's 7 went to an object of its own, not to the counter registered under the
  // name.
  EXPECT_EQ(r.counter("a")->count(), 3);
}

TEST(Metrics, MeterRatesAndHistogramPercentiles) {
  Enabled on;
  auto start = Meter::Clock::now();
  Meter m(start);
  // mark() reads the real clock, so it has to run within 5 s of start for the events to fall into
  // the first tick.
  m.mark(60);
  auto s = m.snapshot(start + std::chrono::seconds(5));
  EXPECT_EQ(s.count, 60);
  // One tick closes: 60 events / 5 s = 12, taken over unsmoothed as the first reading.
  EXPECT_DOUBLE_EQ(s.rate1, 12.0);
  EXPECT_DOUBLE_EQ(s.rateMean, 12.0);
  // A quiet minute decays the one-minute rate by exp(-1).
  s = m.snapshot(start + std::chrono::seconds(65));
  // 60 s are 12 empty ticks, each scaling the rate by exp(-5/60), together exp(-1).
  EXPECT_NEAR(s.rate1, 12.0 * std::exp(-1.0), 1e-9);

  Histogram h;
  // Fed in falling order, so the percentiles below hold only if the snapshot sorts its sample.
  for (int i = 100; i >= 1; --i) h.update(i);
  auto hs = h.snapshot();
  EXPECT_EQ(hs.count, 100);
  EXPECT_EQ(hs.min, 1);
  EXPECT_EQ(hs.max, 100);
  EXPECT_DOUBLE_EQ(hs.mean, 50.5);
  auto p = hs.percentiles({0.5, 0.99, 1.0});
  EXPECT_DOUBLE_EQ(p[0], 50.5);
  // 0.99 * 101 = 99.99, which lies between rank 99 (value 99) and rank 100 (value 100).
  EXPECT_DOUBLE_EQ(p[1], 99.99);
  EXPECT_DOUBLE_EQ(p[2], 100);
  // The reservoir stays bounded.
  Histogram small(10);
  for (int i = 0; i < 1000; ++i) small.update(i);
  EXPECT_EQ(small.snapshot().sample.size(), 10u);
  EXPECT_EQ(small.snapshot().count, 1000);
}

TEST(Influx, LineProtocol) {
  Enabled on;
  Registry r;
  r.counter("chain/inserts")->inc(3);
  r.gauge("txpool/pending")->update(-2);
  r.gaugeFloat("cpu load")->update(1.5);
  InfluxConfig c;
  c.prefix = "vynhubd.";
  // The entry without an equals sign is dropped, and the value eu=1 keeps its second one, which
  // the line format then escapes.
  c.tags = parseTags("host=local host,region=eu=1,bad");
  EXPECT_EQ(c.tags.size(), 2u);
  // Lines come in name order, not in the order of registration, and each kind has its own field:
  // count, value or gauge. Integers carry an i suffix, the float does not.
  EXPECT_EQ(influxLines(r, c, 42),
            "vynhubd.chain/inserts,host=local\\ host,region=eu\\=1 count=3i 42\n"
            "vynhubd.cpu\\ load,host=local\\ host,region=eu\\=1 value=1.5 42\n"
            "vynhubd.txpool/pending,host=local\\ host,region=eu\\=1 gauge=-2i 42\n");
  Registry t;
  t.timer("rpc")->update(std::chrono::milliseconds(2));
  auto line = influxLines(t, {}, 1);
  // Durations are recorded in nanoseconds, so 2 ms shows as 2000000.
  EXPECT_NE(line.find("rpc count=1i,max=2000000i,"), std::string::npos) << line;
  EXPECT_NE(line.find(",meanrate="), std::string::npos) << line;
}

// A one-request HTTP server on 127.0.0.1 that records what it receives.
struct FakeInflux {
  int fd = -1;
  int port = 0;
  std::future<std::string> got;
  explicit FakeInflux(int status) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Listening starts before the task does, so a client may connect before accept is reached.
    listen(fd, 1);
    got = std::async(std::launch::async, [this, status] {
      int c = accept(fd, nullptr, nullptr);
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      // need stays npos until the headers are complete, then becomes the full request size: a
      // blank line found at 100 and a length of 20 give 100 + 4 + 20 = 124.
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
        auto end = req.find("\r\n\r\n");
        auto cl = req.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos)
          need = end + 4 + std::stoul(req.substr(cl + 16));
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, resp.data(), resp.size());
      close(c);
      return req;
    });
  }
  ~FakeInflux() { close(fd); }
};

TEST(Influx, ReporterWritesWithAuthAndReportsFailures) {
  Enabled on;
  Registry r;
  r.counter("c")->inc();
  {
    FakeInflux srv(204);
    InfluxConfig c;
    c.endpoint = "http://127.0.0.1:" + std::to_string(srv.port) + "/";
    c.database = "my db";
    c.username = "u";
    c.password = "p";
    InfluxReporter rep(r, c);
    EXPECT_TRUE(rep.reportOnce());
    auto req = srv.got.get();
    // rfind from position 0 is a prefix test. The endpoint's trailing slash is not doubled in the
    // path, and the blank in the database name is percent-encoded.
    EXPECT_EQ(req.rfind("POST /write?precision=ns&db=my%20db HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Basic dTpw\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\n\r\nc count=1i "), std::string::npos) << req;
  }
  {
    FakeInflux srv(500);
    InfluxConfig c;
    c.endpoint = "http://127.0.0.1:" + std::to_string(srv.port);
    c.password = "secret";
    c.username = "u";
    std::string err;
    InfluxReporter rep(r, c, [&](const std::string& e) { err = e; });
    EXPECT_FALSE(rep.reportOnce());
    srv.got.get();
    // The exact match also shows that the message carries no credentials.
    EXPECT_EQ(err, "write failed: HTTP status 500");
  }
}

// A server that reads each request whole and never answers; `got` is fulfilled with the first one.
struct SilentInflux {
  int fd = -1;
  int port = 0;
  std::promise<void> arrived;
  // Needs arrived to be constructed already, so it has to stay declared after it.
  std::future<void> got = arrived.get_future();
  std::thread reader;
  SilentInflux() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 4);
    reader = std::thread([this] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      for (bool told = false;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;  // the client went away
        req.append(buf, size_t(n));
        // Searches everything received so far, since the text may be split across reads. told
        // keeps set_value to one call, as a second would throw.
        if (!told && req.find("c count=") != std::string::npos) {
          told = true;
          arrived.set_value();
        }
      }
      close(c);
    });
  }
  ~SilentInflux() {
    // Wakes a reader still blocked in accept, which then returns; without that the join below
    // could wait forever. A reader with a connection ends when the client closes it.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    reader.join();
  }
};

// The reporter's stop ends a write in flight at once (its own limit is 5 s): the reporter's task is the owner
// of the request.
TEST(Influx, TheReportersStopEndsAWriteInFlight) {
  Enabled on;
  Registry r;
  r.counter("c")->inc();
  SilentInflux srv;
  InfluxConfig c;
  c.endpoint = "http://127.0.0.1:" + std::to_string(srv.port);
  c.interval = std::chrono::milliseconds(10);
  std::string err;
  {
    InfluxReporter rep(r, c, [&](const std::string& e) { err = e; });
    rep.start();
    // Stopping only makes sense once the request has arrived, otherwise no write would be in
    // flight.
    ASSERT_EQ(srv.got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto t0 = std::chrono::steady_clock::now();
    rep.stop();
    // The bound lies well under the write's own 5 s limit, so running into that limit cannot pass
    // for a prompt stop.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  EXPECT_EQ(err, "write failed: aborted");
}

TEST(Process, StatsAndCollector) {
  Enabled on;
  auto s = readProcessStats();
  EXPECT_GE(s.threads, 1);
  EXPECT_GT(s.residentBytes, 0);
  EXPECT_GT(s.openFiles, 0);
  Registry r;
  ProcessCollector pc(r);
  pc.start(std::chrono::milliseconds(5));
  // The gauges are written on the collector's thread, so they are polled; a lookup that comes
  // first simply registers them at 0.
  EXPECT_TRUE(eventually([&] {
    return r.gauge("system/cpu/threads")->value() >= 1 && r.gauge("system/memory/resident")->value() > 0;
  }));
  pc.stop();
}

}  // namespace
}  // namespace eth::metrics
