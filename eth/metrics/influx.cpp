/*
 * Renders the metrics of a registry as InfluxDB line protocol and posts them to the server.
 * influxLines() builds one batch, taking the fields of each metric from fieldsOf(), and report()
 * sends it. reportOnce() does this on the caller's thread, while start() repeats it on a
 * background thread until stop(). The registry is held by reference and must outlive the reporter,
 * and onError_ may run on the background thread.
 */
#include "eth/metrics/influx.hpp"

#include <condition_variable>
#include <cstdio>
#include <charconv>
#include <mutex>

#include "eth/common/unit.hpp"
#include "eth/net/http_client.hpp"

namespace eth::metrics {

namespace {

// Line protocol escaping: measurement names escape commas and blanks; tag keys and values also '='.
std::string escape(std::string_view s, bool tag) {
  std::string out;
  for (char c : s) {
    if (c == ',' || c == ' ' || (tag && c == '=')) out += '\\';
    out += c;
  }
  return out;
}

// Shortest text that reads back as the same double.
std::string num(double v) {
  // The shortest form of a double has at most 24 characters, so the buffer always suffices.
  // to_chars writes no terminator; r.ptr marks the end.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// The suffix marks an integer in line protocol: 3 becomes "3i", while a bare 3 would be stored as
// a float.
std::string i(int64_t v) { return std::to_string(v) + "i"; }

std::string fieldsOf(const Metric& m) {
  // One overload per metric type; std::visit does not compile if an alternative of Metric has
  // none.
  struct V {
    std::string operator()(const std::shared_ptr<Counter>& c) { return "count=" + i(c->count()); }
    std::string operator()(const std::shared_ptr<Gauge>& g) { return "gauge=" + i(g->value()); }
    std::string operator()(const std::shared_ptr<GaugeFloat>& g) { return "value=" + num(g->value()); }
    std::string operator()(const std::shared_ptr<Meter>& m) { return meter(m->snapshot()); }
    std::string operator()(const std::shared_ptr<Histogram>& h) { return hist(h->snapshot()); }
    std::string operator()(const std::shared_ptr<Timer>& t) {
      // The rates are added by hand because meter() would repeat the "count" and "mean" names that
      // hist() already writes.
      auto ms = t->meter().snapshot();
      return hist(t->histogram().snapshot()) + ",m1=" + num(ms.rate1) + ",m5=" + num(ms.rate5) +
             ",m15=" + num(ms.rate15) + ",meanrate=" + num(ms.rateMean);
    }
    static std::string meter(const Meter::Snapshot& s) {
      return "count=" + i(s.count) + ",m1=" + num(s.rate1) + ",m5=" + num(s.rate5) + ",m15=" + num(s.rate15) +
             ",mean=" + num(s.rateMean);
    }
    static std::string hist(const Histogram::Snapshot& s) {
      // The results are read by position below, so this list and the p50 to p9999 fields must
      // change together.
      auto p = s.percentiles({0.5, 0.75, 0.95, 0.99, 0.999, 0.9999});
      return "count=" + i(s.count) + ",max=" + i(s.max) + ",mean=" + num(s.mean) + ",min=" + i(s.min) +
             ",stddev=" + num(s.stddev) + ",variance=" + num(s.variance) + ",p50=" + num(p[0]) +
             ",p75=" + num(p[1]) + ",p95=" + num(p[2]) + ",p99=" + num(p[3]) + ",p999=" + num(p[4]) +
             ",p9999=" + num(p[5]);
    }
  };
  return std::visit(V{}, m);
}

// The server answers a write with an empty body or a short error text.
constexpr size_t kMaxReplyBytes = 64 << 10;

}  // namespace

std::map<std::string, std::string> parseTags(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The "<=" with end + 1 ends the loop: for "a=1,b=2" start goes 0, 4, 8 and stops past the size
  // of 7.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    auto item = text.substr(start, end - start);
    // Splits at the first "=", so "a=b=c" gives the value "b=c". An empty key is dropped, and the
    // last of repeated keys wins.
    if (auto eq = item.find('='); eq != std::string::npos && eq > 0) out[item.substr(0, eq)] = item.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

std::string influxLines(const Registry& r, const InfluxConfig& c, int64_t unixNanos) {
  std::string tags;
  for (auto& [k, v] : c.tags) tags += "," + escape(k, true) + "=" + escape(v, true);
  std::string out;
  r.each([&](const std::string& name, const Metric& m) {
    // Gives lines such as "chain/inserts,region=eu count=3i 1000". The batch shares one timestamp.
    out += escape(c.prefix + name, false) + tags + " " + fieldsOf(m) + " " + std::to_string(unixNanos) + "\n";
  });
  return out;
}

InfluxReporter::InfluxReporter(Registry& r, InfluxConfig c, std::function<void(const std::string&)> onError)
    : reg_(r), cfg_(std::move(c)), onError_(std::move(onError)) {
  // Calling an empty std::function throws, so a default is put in place here.
  if (!onError_) onError_ = [](const std::string& e) { std::fprintf(stderr, "metrics: influxdb: %s\n", e.c_str()); };
}

// An empty stop token never asks to stop, so only the timeout cuts this write short.
bool InfluxReporter::reportOnce() { return report({}); }

bool InfluxReporter::report(std::stop_token stop) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  std::string body = influxLines(reg_, cfg_, now);
  if (body.empty()) return true;
  std::string url = cfg_.endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The precision must match the nanosecond timestamps in the body.
  url += "/write?precision=ns&db=" + net::escape(cfg_.database);
  net::Request req{.method = "POST", .url = url, .body = body};
  req.protocols.clear();
  req.maxReplyBytes = kMaxReplyBytes;
  req.keepFirstPart = true;  // only the status counts
  req.timeout = std::chrono::milliseconds(5000);
  req.username = cfg_.username;
  req.password = cfg_.password;
  // The reporter's stop ends the write at once.
  auto reply = [&] {
    eth::StopUnit unit{stop};
    return net::fetch(req);
  }();
  if (!reply) {
    onError_("write failed: " + reply.error().text);
    return false;
  }
  // Integer division accepts each 2xx status: 204 / 100 is 2, 401 / 100 is 4.
  if (reply->status / 100 != 2) {
    onError_("write failed: HTTP status " + std::to_string(reply->status));
    return false;
  }
  return true;
}

void InfluxReporter::start() {
  // Ends an earlier thread first; otherwise the new one would already run while the assignment
  // waits for the old.
  stop();
  task_ = std::jthread([this](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lk(mu);
        // The predicate is always false, so only the interval or a stop ends the wait. The first
        // write therefore comes one interval after start().
        if (cv.wait_for(lk, st, cfg_.interval, [] { return false; }), st.stop_requested()) return;
      }
      report(st);  // the reporter's stop ends a write in flight at once
    }
  });
}

// Does nothing when no thread runs, so repeated calls are fine. It joins the thread and so must
// not be called from onError_ on that thread.
void InfluxReporter::stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

}  // namespace eth::metrics
