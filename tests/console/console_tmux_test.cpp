// The console in a real terminal: tmux runs it against a node serving a test chain over IPC; statements are
// typed with send-keys and the answers read from the screen with capture-pane.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (::access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
  return "";
}

// A child with the given standard input and output (/dev/null for -1) and no error output.
pid_t spawn(std::vector<std::string> args, int in, int out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : devnull, 0);
    ::dup2(out >= 0 ? out : devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a program to its end.
void run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args, -1, -1);
  ::waitpid(pid, nullptr, 0);
}

// Runs a program that starts no background process to its end; its standard output.
std::string output(const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  pid_t pid = spawn(args, -1, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// The node program serving over IPC; it ends when its standard input closes.
class NodeProcess {
 public:
  NodeProcess(const std::string& program, const std::string& ipc) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn({program, "serve", ipc}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~NodeProcess() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  // True once it printed "ready".
  bool ready() {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fromChild_, &c, 1) != 1) return false;
      if (c == '\n') return got == "ready";
      got.push_back(c);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

// A tmux server of its own (private socket, no configuration) with one detached session.
class Tmux {
 public:
  Tmux(std::string tmux, fs::path socket) : tmux_(std::move(tmux)), socket_(std::move(socket)) {}
  ~Tmux() { run(cmd({"kill-server"})); }
  std::vector<std::string> cmd(std::vector<std::string> args) const {
    std::vector<std::string> all{tmux_, "-f", "/dev/null", "-S", socket_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  void start(const std::string& command) { run(cmd({"new-session", "-d", "-s", "console", "-x", "200", "-y", "50", command})); }
  void type(const std::string& text) {
    run(cmd({"send-keys", "-t", "console", "-l", text}));
    run(cmd({"send-keys", "-t", "console", "Enter"}));
  }
  std::vector<std::string> screen() const {
    std::vector<std::string> lines;
    std::stringstream s(output(cmd({"capture-pane", "-p", "-t", "console"})));
    for (std::string l; std::getline(s, l);) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }
  std::string text() const {
    std::string t;
    for (auto& l : screen()) t += l + "\n";
    return t;
  }
  // The line printed after the prompt line holding statement, once it appears on the screen.
  std::string answer(const std::string& statement) const {
    for (int i = 0; i < 200; ++i) {
      auto lines = screen();
      for (size_t k = 0; k + 1 < lines.size(); ++k)
        if (lines[k] == "> " + statement && !lines[k + 1].starts_with(">") && !lines[k + 1].empty()) return lines[k + 1];
      std::this_thread::sleep_for(50ms);
    }
    return "(no answer on screen)";
  }

 private:
  std::string tmux_;
  fs::path socket_;
};

TEST(ConsoleTmux, EvaluatesChainReadsAndExtensions) {
  auto tmux = findProgram("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux not installed";
  char tmpl[] = "/tmp/vyn-console-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    std::string ipc = (dir / "node.ipc").string();
    NodeProcess node(VYN_CONSOLE_PROGRAM, ipc);
    ASSERT_TRUE(node.ready());
    Tmux t(tmux, dir / "tmux.sock");
    t.start(std::string(VYN_CONSOLE_PROGRAM) + " attach " + ipc + " " + dir.string());
    bool welcomed = false;
    for (int i = 0; i < 200 && !welcomed; ++i) {
      welcomed = t.text().find("at block: 3") != std::string::npos;
      if (!welcomed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(welcomed) << t.text();

    struct Case {
      std::string statement, want;
    };
    for (auto& [statement, want] : std::vector<Case>{
             {"eth.blockNumber", "3"},
             {"web3._extend({property: 'vyn', methods: [new web3._extend.Method({name: 'double', call: 'vyn_double', "
              "params: 1})]})",
              "undefined"},
             {"web3.vyn.double(21)", "42"},
             {"web3.vyn.double(1, 2)", "Error: Invalid number of parameters for \"double\". Got 2 expected 1!"},
         }) {
      t.type(statement);
      EXPECT_EQ(t.answer(statement), want) << t.text();
    }
    t.type("exit");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

#ifdef VYNHUBD
// vynhubd's console attached to a development node over its IPC file knows the node service's methods.
TEST(ConsoleTmux, VynhubdAttachKnowsVynMethods) {
  auto tmux = findProgram("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux not installed";
  char tmpl[] = "/tmp/vyn-vconsole-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    // The node, its output in a file; it stops at an interrupt.
    int log = ::open((dir / "node.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::setenv("HOME", dir.c_str(), 1);
    pid_t node = spawn({VYNHUBD, "--datadir", dir.string(), "start", "dev", "--rpcport", "0", "--port", "0",
                        "--vynport", "0", "--ipcenable"},
                       -1, log);
    ::close(log);
    fs::path ipc = dir / "vynhubd" / "vynhubd.ipc";
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = fs::exists(ipc) && output({VYNHUBD, "--verbosity", "0", "--datadir", dir.string(), "attach", ipc.string(),
                                      "--exec", "eth.blockNumber"}).find("0") != std::string::npos;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up);
    // A statement given with --exec runs without the extension.
    EXPECT_NE(output({VYNHUBD, "--verbosity", "0", "--datadir", dir.string(), "attach", ipc.string(), "--exec",
                      "typeof vyn"}).find("undefined"),
              std::string::npos);

    Tmux t(tmux, dir / "tmux.sock");
    t.start(std::string(VYNHUBD) + " --verbosity 0 --datadir " + dir.string() + " attach " + ipc.string());
    bool welcomed = false;
    for (int i = 0; i < 200 && !welcomed; ++i) {
      welcomed = t.text().find("at block: 0") != std::string::npos;
      if (!welcomed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(welcomed) << t.text();
    for (auto& [statement, want] : std::vector<std::pair<std::string, std::string>>{
             {"typeof vyn.getKMSInfo", "\"function\""},
             {"typeof vyn.getTenantUsageMapping", "\"function\""},
             {"eth.chainId", "955101"},
         }) {
      t.type(statement);
      EXPECT_EQ(t.answer(statement), want) << t.text();
    }
    t.type("exit");
    // vyn.js holds one extension, readable by all and writable by its owner.
    auto file = dir / "js" / "vyn.js";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::ifstream in(file);
    std::string js((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(js.find("web3._extend({"), js.rfind("web3._extend({"));
    EXPECT_NE(js.find("}),\n\t]\n"), std::string::npos);
    ::kill(node, SIGINT);
    int st = 0;
    ::waitpid(node, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
#endif

}  // namespace
