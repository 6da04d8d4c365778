#pragma once
// For the tests of the vynhubd program: a sandbox (home and data folders, the environment of a child), the
// program run to its end or kept running while its output is read, and JSON-RPC calls to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eth/rpc/client.hpp"

extern char** environ;

namespace vyn::cmd::vynhubd::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::string out, err;
};

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/vynhubd-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(home());
    fs::create_directories(data());
  }
  ~Sandbox() { fs::remove_all(root_); }
  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "data"; }
  const fs::path& root() const { return root_; }
  std::map<std::string, std::string> env;
  // How a child meets the stop signals at its exec: blocked (see spawn), or not blocked with the disposition
  // the kernel applies until the program sets its own (the default one, or ignored as a job started in the
  // background inherits them).
  enum class StopSignals { Blocked, Default, Ignored } stopSignals = StopSignals::Blocked;

  // The environment of a child: this process's, less every setting variable, with HOME and env in place of
  // this process's.
  std::vector<std::string> childEnv() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* p : {"NODE_", "SVC_CONFIG_", "HDWALLET_", "GENESIS_", "ENC_BLOCK=", "HOME="})
        if (v.rfind(p, 0) == 0) v.clear();
      if (env.count(v.substr(0, v.find('=')))) v.clear();  // given below
      if (!v.empty()) out.push_back(v);
    }
    out.push_back("HOME=" + home().string());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  pid_t spawn(const std::vector<std::string>& args, int out, int err) const {
    auto envs = childEnv();
    // Stop signals stay pending across the exec, as a supervisor that starts the program with them blocked
    // keeps them: one sent before the program's first instruction then reaches it (without that, the kernel
    // applies the disposition the program inherited, before it can run at all). They are blocked before the
    // fork, so the child has them blocked from its first moment, and the parent's mask is restored after it.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    pid_t pid = ::fork();
    if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid == 0) {
      if (stopSignals != StopSignals::Blocked) {
        struct sigaction sa {};
        sa.sa_handler = stopSignals == StopSignals::Ignored ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
      }
      ::dup2(out, 1);
      ::dup2(err, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      std::vector<char*> argv, envp;
      std::string bin = VYNHUBD;
      argv.push_back(bin.data());
      for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs a command that ends by itself.
  Output run(const std::vector<std::string>& args) const {
    fs::path o = root_ / "out.txt", e = root_ / "err.txt";
    int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = spawn(args, fo, fe);
    ::close(fo);
    ::close(fe);
    int st = 0;
    ::waitpid(pid, &st, 0);
    Output r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path root_;
};

// A running start command: its output and its log (standard output and error together) are read until a
// line matches.
class Daemon {
 public:
  Daemon(const Sandbox& sb, const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = sb.spawn(args, p[1], p[1]);
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  // The first capture of re in the output, or "" when the deadline passes or the program ends.
  std::string await(const std::regex& re, std::chrono::seconds deadline = 60s) {
    std::smatch m;
    if (!readUntil([&] { return std::regex_search(out_, m, re); }, deadline)) return "";
    return m.size() > 1 ? m[1].str() : m[0].str();
  }
  // Whether the output comes to hold text n times before the deadline.
  bool awaitCount(const std::string& text, size_t n, std::chrono::seconds deadline = 60s) {
    return readUntil([&] {
      size_t count = 0;
      for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++count;
      return count >= n;
    }, deadline);
  }
  // Sends a signal and waits for the exit status.
  int stop(int sig) {
    ::kill(pid_, sig);
    int st = 0;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -2;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string out() const { return out_; }
  std::string err() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  bool readUntil(const std::function<bool()>& done, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return done();
      out_.append(buf, size_t(n));
    }
    return done();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

inline std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One JSON-RPC call over HTTP: the result's text, or "error: ..." / "dial: ...".
inline std::string rpc(const std::string& url, const std::string& method, const std::vector<std::string>& params = {}) {
  auto c = eth::rpc::dialHttp(url);
  if (!c) return "dial: " + c.error().message;
  auto r = (*c)->call(method, params);
  (*c)->close();
  return r ? *r : "error: " + r.error().message;
}

}  // namespace vyn::cmd::vynhubd::testing
