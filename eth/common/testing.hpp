#pragma once
// For test programs: loopback ports for the servers a test starts, the programs a test starts as child
// processes, and waiting for a condition while they run.
//
// Ports. A port the kernel picks (a bind to port 0) lies in its ephemeral range, the range it also takes the
// local ports of outgoing connections from: any program's connection may take it between the check and the
// server's own bind, or while a server restarts on it. These ports come from below that range instead, each
// handed out at most once per process and checked free by a bind on 127.0.0.1 (TCP, and UDP too for a
// server that listens on both, as a devp2p node does). Every process starts at an offset of its own,
// derived from its pid, so that test programs running side by side rarely probe the same ports.
//
//   uint16_t http = eth::testing::freePort();
//   uint16_t p2p = eth::testing::freePort(eth::testing::PortUse::TcpAndUdp);
//
// Programs. A ChildProcess writes its standard error (and its output, unless the test reads that) to a log
// file; a test that waits with eventually() gives up at once when a program it started ends on its own, and
// the failure names the program and shows the end of its log, instead of the wait running out its deadline.
//
//   ChildProcess node;
//   ASSERT_TRUE(node.start({program, "--port", std::to_string(port)}, dir / "node.log", {.name = "node a"}));
//   ASSERT_TRUE(eventually([&] { return ready(); }, 60s));
//   EXPECT_EQ(node.stop(SIGINT), 0) << node.report();
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace eth::testing {

enum class PortUse { Tcp, TcpAndUdp };

struct PortRange {
  uint16_t first = 0, last = 0;  // both included
  uint32_t size() const { return uint32_t(last) - first + 1; }
  bool operator==(const PortRange&) const = default;
};

// The ports for tests, given the kernel's ephemeral range as /proc/sys/net/ipv4/ip_local_port_range reads
// ("32768\t60999"; the kernel's default when the text says nothing usable): from 10000 (above the well-known
// ports and those services are commonly set to) up to just below the ephemeral range; from 1024 where the
// range starts too low for that; above the range where there is no room below it; all unprivileged ports
// when the range covers nearly all of them.
inline PortRange testPortRange(const std::string& ephemeral) {
  uint32_t lo = 32768, hi = 60999;
  std::istringstream in(ephemeral);
  if (uint32_t a = 0, b = 0; in >> a >> b && a <= b && b <= 65535) lo = a, hi = b;
  constexpr uint32_t kFloor = 10000, kLowest = 1024, kRoom = 1000;
  if (lo >= kFloor + kRoom) return {uint16_t(kFloor), uint16_t(lo - 1)};
  if (lo >= kLowest + kRoom) return {uint16_t(kLowest), uint16_t(lo - 1)};
  if (hi + kRoom <= 65535) return {uint16_t(hi + 1), 65535};
  return {uint16_t(kLowest), 65535};
}

inline PortRange testPortRange() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  std::stringstream text;
  text << f.rdbuf();
  return testPortRange(text.str());
}

// Whether a socket of the type binds to 127.0.0.1:port at this moment.
inline bool bindsOnLoopback(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A TCP socket listening on 127.0.0.1 at a port the system picks: its descriptor (-1 when it cannot) and port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
};
inline Listener loopbackListener(int backlog = 8) {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l.fd >= 0) ::close(l.fd);
    return Listener{};
  }
  l.port = ntohs(a.sin_port);
  return l;
}

// Walks a range once, from a start that the seed picks, wrapping around at its end; thread-safe.
class PortPicker {
 public:
  PortPicker(PortRange range, uint32_t seed) : range_(range), start_(seed % range.size()) {}

  // The next port of the walk that binds now; throws once every port of the range has been handed out or
  // found taken.
  uint16_t next(PortUse use) {
    std::lock_guard lk(mu_);
    while (walked_ < range_.size()) {
      const auto port = uint16_t(range_.first + (start_ + walked_++) % range_.size());
      if (bindsOnLoopback(port, SOCK_STREAM) && (use == PortUse::Tcp || bindsOnLoopback(port, SOCK_DGRAM))) return port;
    }
    throw std::runtime_error("no free loopback port left in " + std::to_string(range_.first) + "-" +
                             std::to_string(range_.last));
  }

 private:
  std::mutex mu_;
  PortRange range_;
  uint32_t start_;
  uint32_t walked_ = 0;
};

// A free loopback port below the ephemeral range, never the same twice in this process.
inline uint16_t freePort(PortUse use = PortUse::Tcp) {
  // Consecutive pids start far apart: a multiplicative hash spreads them over the range.
  static PortPicker picker(testPortRange(), uint32_t(::getpid()) * 2654435761u);
  return picker.next(use);
}

// The text of a file from the offset on, at most its last maxBytes ("[...]" before them when cut); empty when
// the file cannot be read.
inline std::string readFile(const std::filesystem::path& p, size_t from = 0, size_t maxBytes = std::string::npos) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const auto size = static_cast<size_t>(in.tellg());
  from = std::min(size, from);
  const bool cut = size - from > maxBytes;
  if (cut) from = size - maxBytes;
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(size - from, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return cut ? "[...]" + out : out;
}

// What a wait status says: "exited with status 1", "ended by signal 9".
inline std::string exitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "ended by signal " + std::to_string(WTERMSIG(waitStatus));
  return "ended with wait status " + std::to_string(waitStatus);
}

// How a ChildProcess starts its program.
struct ChildOptions {
  std::string name = "child process";  // how reports call it
  // Descriptors for its standard input and output (-1: /dev/null, the log file). Make them close-on-exec
  // (pipe2 with O_CLOEXEC), so that no other program started here holds a copy.
  int in = -1;
  int out = -1;
  std::vector<std::pair<std::string, std::string>> env;  // set in its environment
};

// A program a test runs. Its standard error, and its standard output unless given a descriptor for it, are
// appended to its log file, so that what a restarted program wrote before stays. Not for use by several
// threads at once; it stops the program (SIGKILL) on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(SIGKILL, std::chrono::milliseconds(0)); }

  // Starts args[0] (a path) with args; false when no process could be made. A program that cannot be run
  // ends at once with status 127, and its log says why.
  bool start(const std::vector<std::string>& args, const std::filesystem::path& log, ChildOptions opts = {}) {
    stop(SIGKILL, std::chrono::milliseconds(0));
    name_ = opts.name;
    log_ = log;
    std::error_code ec;
    logFrom_ = std::filesystem::exists(log, ec) ? size_t(std::filesystem::file_size(log, ec)) : 0;
    status_.reset();
    // Everything the child needs is made here: between fork and exec it may only make async-signal-safe
    // calls (another thread may hold the allocator's lock).
    std::vector<std::string> argStore = args, envStore;
    for (char** e = environ; *e; ++e) {
      const std::string_view v = *e;
      bool replaced = false;
      for (const auto& [k, _] : opts.env) replaced = replaced || (v.starts_with(k) && v.size() > k.size() && v[k.size()] == '=');
      if (!replaced) envStore.emplace_back(v);
    }
    for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    for (auto& e : envStore) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string why = "cannot run " + args.at(0) + "\n";
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(opts.in >= 0 ? opts.in : devnull, 0);
      ::dup2(opts.out >= 0 ? opts.out : logFd, 1);
      ::dup2(logFd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      (void)!::write(2, why.data(), why.size());
      ::_exit(127);
    }
    ::close(devnull);
    if (logFd >= 0) ::close(logFd);
    if (pid_ < 0) return false;
    std::lock_guard lk(registryMutex());
    unstopped().insert(this);
    return true;
  }

  // Whether it is running; notices an end (and collects its status) without blocking.
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = st;
    pid_ = -1;
    return false;
  }

  // Sends sig (none for 0: it was asked to end some other way), waits up to grace for the end and kills it
  // after; the wait status, or -1 when none was started.
  int stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    {
      std::lock_guard lk(registryMutex());
      unstopped().erase(this);
    }
    if (pid_ > 0) {
      if (sig != 0) ::kill(pid_, sig);
      const auto until = std::chrono::steady_clock::now() + grace;
      while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
        pid_ = -1;
      }
    }
    return status_.value_or(-1);
  }

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  std::optional<int> waitStatus() const { return status_; }

  // What it wrote to its log file since it was last started, at most the last maxBytes.
  std::string log(size_t maxBytes = 16 * 1024) const { return readFile(log_, logFrom_, maxBytes); }

  // Its name, whether it runs or how it ended, and the end of its log.
  std::string report() const {
    return name_ + " " + (status_ ? exitText(*status_) : pid_ > 0 ? std::string("is running") : "was not started") +
           "; its log " + log_.string() + " since it started:\n" + log();
  }

  // The reports of the programs started here that have ended without being stopped since the last call,
  // each once.
  static std::vector<std::string> endedOnTheirOwn() {
    std::lock_guard lk(registryMutex());
    std::vector<std::string> out;
    for (auto it = unstopped().begin(); it != unstopped().end();) {
      if ((*it)->running()) {
        ++it;
        continue;
      }
      out.push_back((*it)->report());
      it = unstopped().erase(it);
    }
    return out;
  }

 private:
  static std::mutex& registryMutex() {
    static std::mutex m;
    return m;
  }
  static std::set<ChildProcess*>& unstopped() {
    static std::set<ChildProcess*> s;
    return s;
  }

  std::string name_;
  std::filesystem::path log_;
  size_t logFrom_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls cond until it holds or the deadline passes. A program started by a ChildProcess that ends on its own
// meanwhile ends the wait at once, false, with a test failure that shows its report.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (cond()) return true;
    if (auto ended = ChildProcess::endedOnTheirOwn(); !ended.empty()) {
      for (const auto& r : ended) ADD_FAILURE() << r;
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

// The calling thread's CPU time as a clock, for tests that compare what two runs of a loop cost: unlike a wall
// clock it does not count the time the thread waited for a core while other work had the machine.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// n levels of `open` around `inner`, each closed by `close`: nested("[", "1", "]", 3) is "[[[1]]]". For
// documents nested as deep as a reader's bound, or far past it.
inline std::string nested(std::string_view open, std::string_view inner, std::string_view close, size_t n) {
  std::string s;
  s.reserve(n * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < n; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < n; ++i) s += close;
  return s;
}

}  // namespace eth::testing
