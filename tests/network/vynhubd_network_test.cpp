// vynhubd nodes as real processes on 127.0.0.1: three validators of one genesis converge on one chain, a fourth
// is voted in and seals once started on the chain that names it, and a validator restarted from its folder
// recovers its voting snapshots and goes on with the others.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "eth/rpc/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The development mnemonic's accounts 0, 2, 3 and 4 (wallet create dev puts all ten in every keystore).
const char* kAccounts[] = {"0x3d6c75a5b56ee5c3613fac4ec49b3cef8a21c2d4", "0x4252ae3e0f94cf2a09ddaec46da79ef1bace166c",
                           "0x7469ca2e93542d954965436ed946f1ea5b60e980", "0x6a67014dbdcab7df63713f9c8c9a67f5651b788b",
                           "0x2b639f961a50049ade769fff71c63196b5949c5d"};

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

pid_t spawn(const std::vector<std::string>& args, const fs::path& home, int out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    if (!std::getenv("VYN_NETNODE_LOGS")) ::dup2(devnull, 2);
    std::vector<char*> argv;
    std::string bin = VYNHUBD;
    argv.push_back(bin.data());
    for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a command to its end; its standard output, none on failure.
std::optional<std::string> run(const std::vector<std::string>& args, const fs::path& home) {
  int p[2];
  if (::pipe(p) != 0) return "";
  pid_t pid = spawn(args, home, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

bool eventually(const std::function<bool()>& f, std::chrono::seconds deadline = 90s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

class Node {
 public:
  Node(const fs::path& root, std::string name, int account) : dir_(root / name), home_(root), account_(account), port_(freePort()) {
    fs::create_directories(dir_);
  }
  ~Node() { stop(); }

  bool prepare(const std::string& validators) {
    if (!run({"--datadir", dir_.string(), "--verbosity", "2", "wallet", "create", "dev"}, home_)) return false;
    if (!run({"--datadir", dir_.string(), "--verbosity", "2", "init", "--validators", validators, "--validators-amount",
             "400ether", "--amount", "1ether", "--blocktime", "1"},
            home_))
      return false;
    std::string id = run({"--datadir", dir_.string(), "config", "enode"}, home_).value_or("");
    if (id.size() < 128) return false;
    enode_ = "enode://" + id.substr(0, 128) + "@127.0.0.1:" + std::to_string(port_);
    return true;
  }
  const std::string& enode() const { return enode_; }
  const char* address() const { return kAccounts[account_]; }

  void start(const std::vector<const Node*>& peers) {
    std::string statics;
    for (const auto* p : peers) statics += (statics.empty() ? "" : ",") + p->enode();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_ = spawn({"--datadir", dir_.string(), "--verbosity", "2", "start", "--node-account", std::to_string(account_),
                  "--passphrase", "test", "--port", std::to_string(port_), "--rpcport", "0", "--vynport", "0",
                  "--rpcapi", "eth,net,web3,clique", "--staticnodes", statics},
                 home_, p[1]);
    ::close(p[1]);
    out_ = p[0];
    std::string text;
    std::smatch m;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!std::regex_search(text, m, std::regex("HTTP JSON-RPC: +(http://\\S+)")) && std::chrono::steady_clock::now() < until) {
      pollfd pf{out_, POLLIN, 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      ASSERT_GT(n, 0) << "vynhubd ended: " << text;
      text.append(buf, size_t(n));
    }
    ASSERT_FALSE(m.empty()) << text;
    url_ = m[1];
    sealing_ = text.find("(validator, sealing)") != std::string::npos;
  }
  int stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGINT);
    int st = 0;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    ::close(out_);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool sealing() const { return sealing_; }

  nlohmann::json call(const std::string& method, const std::vector<std::string>& params = {}) const {
    auto c = eth::rpc::dialHttp(url_);
    if (!c) return nullptr;
    auto r = (*c)->call(method, params);
    (*c)->close();
    return r ? nlohmann::json::parse(*r) : nlohmann::json(nullptr);
  }
  uint64_t height() const {
    auto r = call("eth_blockNumber");
    return r.is_string() ? std::stoull(r.get<std::string>(), nullptr, 16) : 0;
  }
  std::string hashAt(uint64_t n) const {
    std::stringstream hex;
    hex << "\"0x" << std::hex << n << "\"";
    auto b = call("eth_getBlockByNumber", {hex.str(), "false"});
    return b.is_object() ? b["hash"].get<std::string>() : "";
  }
  std::vector<std::string> signers() const {
    auto r = call("clique_getSigners", {"\"latest\""});
    std::vector<std::string> out;
    if (r.is_array())
      for (auto& s : r) {
        std::string a = s.get<std::string>();
        for (auto& ch : a) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        out.push_back(a);
      }
    return out;
  }

 private:
  fs::path dir_, home_;
  int account_;
  uint16_t port_;
  std::string enode_, url_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool sealing_ = false;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(VynhubdNetwork, ValidatorsConvergeVoteInAFourthAndRecoverAfterRestart) {
  char tmpl[] = "/tmp/vynhubd-net-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  {
    Node a(root, "a", 0), b(root, "b", 2), c(root, "c", 3), d(root, "d", 4);
    std::string validators = std::string(a.address()) + "," + b.address() + "," + c.address();
    for (auto* n : {&a, &b, &c, &d}) ASSERT_TRUE(n->prepare(validators));
    a.start({&b, &c, &d});
    b.start({&a, &c, &d});
    c.start({&a, &b, &d});
    for (auto* n : {&a, &b, &c}) EXPECT_TRUE(n->sealing());

    // Three validators seal one chain.
    ASSERT_TRUE(eventually([&] { return a.height() >= 4 && b.height() >= 4 && c.height() >= 4; }));
    ASSERT_TRUE(eventually([&] {
      uint64_t h = std::min({a.height(), b.height(), c.height()}) - 1;
      auto ha = a.hashAt(h);
      return !ha.empty() && ha == b.hashAt(h) && ha == c.hashAt(h);
    }));

    // A fourth is voted in by the three.
    for (auto* n : {&a, &b, &c}) n->call("clique_propose", {"\"" + std::string(d.address()) + "\"", "true"});
    ASSERT_TRUE(eventually([&] { return has(a.signers(), d.address()) && has(c.signers(), d.address()); }));
    // It syncs the chain that names it a signer; started again, it seals.
    d.start({&a, &b, &c});
    ASSERT_TRUE(eventually([&] { return d.height() + 1 >= a.height() && has(d.signers(), d.address()); }));
    EXPECT_EQ(d.stop(), 0);
    d.start({&a, &b, &c});
    EXPECT_TRUE(d.sealing());
    // It takes its turns: some block after the vote carries its signature.
    ASSERT_TRUE(eventually([&] {
      auto st = d.call("clique_status");
      if (!st.is_object()) return false;
      for (auto& [addr, n] : st["sealerActivity"].items()) {
        std::string a = addr;
        for (auto& ch : a) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (a == d.address() && n.get<int>() > 0) return true;
      }
      return false;
    }));

    // A restarted validator recovers its snapshots and goes on with the others.
    EXPECT_EQ(a.stop(), 0);
    uint64_t before = b.height();
    a.start({&b, &c, &d});
    EXPECT_TRUE(a.sealing());
    EXPECT_TRUE(has(a.signers(), d.address()));
    ASSERT_TRUE(eventually([&] { return a.height() > before + 2 && a.hashAt(before + 1) == b.hashAt(before + 1); }));
    for (auto* n : {&a, &b, &c, &d}) EXPECT_EQ(n->stop(), 0);
  }
  fs::remove_all(root);
}

}  // namespace
