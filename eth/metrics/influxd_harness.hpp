#pragma once
// For test programs: a real InfluxDB 1.x server (influxd) started in a temporary folder on free loopback
// ports, and plain HTTP calls to its API.
//
//   auto program = findProgram("influxd");
//   if (program.empty()) GTEST_SKIP() << kNoInfluxd;
//   Influxd server(program, {.auth = true});
//   ASSERT_TRUE(server.waitReady()) << server.report();
//   http(server.url() + "/query", "q=" + esc("CREATE DATABASE m"));
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "eth/common/testing.hpp"

namespace eth::metrics::testing {

inline constexpr const char* kNoInfluxd = "influxd not installed (Debian package influxdb)";

// The program's path as the shell would find it on PATH; empty when it is not there.
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

inline size_t collectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET (no body) or POST of form fields; the status (0 when unreachable) and the body.
inline std::pair<long, std::string> http(const std::string& url, const std::string& form = "") {
  std::string body;
  long status = 0;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (!form.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, body};
}

// A text escaped for a URL query or a form field.
inline std::string esc(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), int(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

struct InfluxdOptions {
  bool auth = false;  // the HTTP API asks for credentials (the first user may be created without)
};

// influxd with its HTTP API and its meta service on free loopback ports, data and log in a temporary folder;
// stopped (SIGTERM, then SIGKILL) and the folder removed on destruction.
class Influxd {
 public:
  explicit Influxd(const std::string& program, InfluxdOptions opts = {}) {
    char tmpl[] = "/tmp/vyn-influx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = eth::testing::freePort();
    std::ofstream(dir_ / "influxd.conf") << "reporting-disabled = true\n"
                                         << "bind-address = \"127.0.0.1:" << eth::testing::freePort() << "\"\n"
                                         << "[meta]\n  dir = \"" << (dir_ / "meta").string() << "\"\n"
                                         << "[data]\n  dir = \"" << (dir_ / "data").string() << "\"\n"
                                         << "  wal-dir = \"" << (dir_ / "wal").string() << "\"\n"
                                         << "  query-log-enabled = false\n"
                                         << "[monitor]\n  store-enabled = false\n"
                                         << "[subscriber]\n  enabled = false\n"
                                         << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n"
                                         << "  auth-enabled = " << (opts.auth ? "true" : "false") << "\n"
                                         << "  log-enabled = false\n  pprof-enabled = false\n"
                                         << "[logging]\n  level = \"warn\"\n  suppress-logo = true\n";
    child_.start({program, "run", "-config", (dir_ / "influxd.conf").string()}, dir_ / "influxd.log", {.name = "influxd"});
  }
  ~Influxd() {
    child_.stop(SIGTERM, std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Influxd(const Influxd&) = delete;
  Influxd& operator=(const Influxd&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Whether the server answers its ping within the deadline; false at once when it has ended.
  bool waitReady(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (http(url() + "/ping").first == 204) return true;
      if (!child_.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Whether it runs or how it ended, and what it wrote to its standard output and error.
  std::string report() const { return child_.report(); }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  eth::testing::ChildProcess child_;
};

}  // namespace eth::metrics::testing
