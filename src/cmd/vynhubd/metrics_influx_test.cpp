// A development node with metrics exported to a real InfluxDB 1.x server started here on a loopback port.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET (no body) or POST of form fields; the status (0 when unreachable) and the body.
std::pair<long, std::string> http(const std::string& url, const std::string& form = "") {
  std::string body;
  long status = 0;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (!form.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, body};
}

std::string esc(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), int(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// influxd with authentication on, its HTTP API and its meta service on free loopback ports; stopped by its pid.
class Influxd {
 public:
  Influxd(const std::string& program) {
    char tmpl[] = "/tmp/vyn-influx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = freePort();
    std::ofstream(dir_ / "influxd.conf") << "reporting-disabled = true\n"
                                         << "bind-address = \"127.0.0.1:" << freePort() << "\"\n"
                                         << "[meta]\n  dir = \"" << (dir_ / "meta").string() << "\"\n"
                                         << "[data]\n  dir = \"" << (dir_ / "data").string() << "\"\n"
                                         << "  wal-dir = \"" << (dir_ / "wal").string() << "\"\n"
                                         << "  query-log-enabled = false\n"
                                         << "[monitor]\n  store-enabled = false\n"
                                         << "[subscriber]\n  enabled = false\n"
                                         << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n"
                                         << "  auth-enabled = false\n  log-enabled = false\n  pprof-enabled = false\n"
                                         << "[logging]\n  level = \"warn\"\n  suppress-logo = true\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir_ / "influxd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close(log);
      std::string conf = (dir_ / "influxd.conf").string();
      ::execl(program.c_str(), program.c_str(), "run", "-config", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Influxd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      bool done = false;
      for (int i = 0; i < 100 && !done; ++i) {
        done = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!done) std::this_thread::sleep_for(50ms);
      }
      if (!done) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool waitReady() const {
    for (int i = 0; i < 300; ++i) {
      if (http(url() + "/ping").first == 204) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string log() const {
    std::ifstream f(dir_ / "influxd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(VynhubdMetrics, InfluxdbReceivesPrefixedMeasurements) {
  auto program = findProgram("influxd");
  if (program.empty()) GTEST_SKIP() << "influxd not installed (Debian package influxdb)";
  Influxd server(program);
  ASSERT_TRUE(server.waitReady()) << server.log();
  ASSERT_EQ(http(server.url() + "/query", "q=" + esc("CREATE DATABASE nodemetrics")).first, 200);

  char tmpl[] = "/tmp/vynhubd-metrics-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", dir.c_str(), 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string url = server.url();
    ::execl(VYNHUBD, VYNHUBD, "--datadir", dir.c_str(), "start", "dev", "--rpcport", "0", "--port", "0", "--vynport", "0",
            "--metrics", "--influxdb", "--influxdb-endpoint", url.c_str(), "--influxdb-database", "nodemetrics",
            "--influxdb-tags", "host=test,broken", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Exports run every 10 s.
  std::string names;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto [status, body] = http(server.url() + "/query?db=nodemetrics&q=" + esc("SHOW MEASUREMENTS"));
    if (status == 200 && body.find("vynhubd.") != std::string::npos) {
      names = body;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ::kill(pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  fs::remove_all(dir);
  ASSERT_NE(names.find("vynhubd.system/memory"), std::string::npos) << names;
  auto [status, tags] = http(server.url() + "/query?db=nodemetrics&q=" + esc("SHOW TAG VALUES WITH KEY = host"));
  EXPECT_NE(tags.find("test"), std::string::npos) << tags;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
