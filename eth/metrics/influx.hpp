#pragma once
// Reporter that writes every metric of a registry to an InfluxDB (v1 HTTP API, line protocol) at an interval.
#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "eth/metrics/metrics.hpp"

namespace eth::metrics {

struct InfluxConfig {
  std::string endpoint = "http://localhost:8086";
  std::string database = "metrics";
  std::string username;  // empty: no authentication
  std::string password;
  std::string prefix;    // prepended to every measurement name
  std::map<std::string, std::string> tags;
  std::chrono::milliseconds interval{10000};
};

// Parses "k1=v1,k2=v2" into tags; entries without "=" are ignored.
std::map<std::string, std::string> parseTags(const std::string& text);

// Line protocol of every metric in the registry at the given time (nanoseconds since 1970), one line each.
std::string influxLines(const Registry& r, const InfluxConfig& c, int64_t unixNanos);

class InfluxReporter {
 public:
  // onError receives failures of a write (never the password); the default writes them to standard error.
  InfluxReporter(Registry& r, InfluxConfig c, std::function<void(const std::string&)> onError = {});
  ~InfluxReporter() { stop(); }
  // One write of the current figures; false with onError called when it failed.
  bool reportOnce();
  void start();
  void stop();

 private:
  bool report(std::stop_token stop);

  Registry& reg_;
  InfluxConfig cfg_;
  std::function<void(const std::string&)> onError_;
  std::jthread task_;
};

}  // namespace eth::metrics
