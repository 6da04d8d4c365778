// Several chain nodes as real processes on 127.0.0.1, each with its own port, data folder and static-node
// list, on a Clique chain: validators converge on one chain, a node started later syncs it all, a killed
// node restarts from its folder and catches up, and a transaction given to one node is sealed by another.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/crypto/node_key.hpp"
#include "eth/p2p/enode/enode.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string netnodePath() {
  if (const char* p = std::getenv("VYN_NETNODE")) return p;
  return VYN_NETNODE;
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

// One node: its identity and folder stay while its process comes and goes.
class NodeProc {
 public:
  NodeProc(const fs::path& root, std::string name) : dir_(root / name), port_(freePort()) {
    fs::create_directories(dir_);
    key_ = eth::PrivateKey::generate();
    EXPECT_TRUE(eth::writeNodeKeyFile(dir_ / "nodekey", *key_).has_value());
  }
  ~NodeProc() { stop(); }

  std::string url() const { return eth::p2p::enode::fromKey(*key_, "127.0.0.1", port_, port_).url(); }
  eth::Address address() const { return key_->address(); }

  // Starts the process with its static peers; validators sign the genesis and seal when seal is set.
  void start(const std::vector<const NodeProc*>& statics, const std::vector<const NodeProc*>& validators, bool seal) {
    std::string list, signers;
    for (const auto* s : statics) list += (list.empty() ? "" : ",") + s->url();
    for (const auto* v : validators) signers += (signers.empty() ? "" : ",") + eth::toHex0x(v->address().view());
    std::vector<std::string> args = {netnodePath(), "--datadir", dir_.string(), "--port",
                                     std::to_string(port_), "--validators", signers};
    if (!list.empty()) args.insert(args.end(), {"--static", list});
    if (seal) args.push_back("--seal");
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (!std::getenv("VYN_NETNODE_LOGS")) ::dup2(devnull, 2);
      for (int fd : {in[0], in[1], out[0], out[1], devnull}) ::close(fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    buf_.clear();
    std::string first = readLine(10s);
    ASSERT_EQ(first, "enode " + url());
  }

  // Ends the process at once, as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  void stop() {
    if (pid_ <= 0) return;
    send("quit");
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid_, SIGKILL);
    reap();
  }

  std::string cmd(const std::string& line) {
    send(line);
    return readLine(10s);
  }
  uint64_t height() {
    std::string r = cmd("height");
    return r.rfind("height ", 0) == 0 ? std::stoull(r.substr(7)) : 0;
  }
  std::string hashAt(uint64_t n) { return cmd("hash " + std::to_string(n)); }

 private:
  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(toChild_, l.data(), l.size());
  }
  std::string readLine(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(fromChild_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(toChild_);
    ::close(fromChild_);
  }

  fs::path dir_;
  uint16_t port_;
  std::optional<eth::PrivateKey> key_;
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buf_;
};

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vyn-network-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(netnodePath())) GTEST_SKIP() << "node program missing: " << netnodePath();
    ::signal(SIGPIPE, SIG_IGN);
  }
  TempDir tmp;
};

// The same block at height n on every node.
bool agreeAt(std::vector<NodeProc*> nodes, uint64_t n) {
  std::string first = nodes[0]->hashAt(n);
  if (first.empty() || first == "hash none") return false;
  for (auto* p : nodes)
    if (p->hashAt(n) != first) return false;
  return true;
}

TEST_F(Network, ValidatorsConvergeAndSealWhatAnotherNodeReceived) {
  NodeProc a(tmp.path, "a"), b(tmp.path, "b"), c(tmp.path, "c");
  const std::vector<const NodeProc*> validators = {&a, &b};
  a.start({&b, &c}, validators, true);
  b.start({&a, &c}, validators, true);
  c.start({&a, &b}, validators, false);  // not a validator
  ASSERT_TRUE(eventually([&] { return c.cmd("peers") == "peers 2" && b.cmd("peers") == "peers 2"; }));
  ASSERT_TRUE(eventually([&] { return a.height() >= 6 && b.height() >= 6 && c.height() >= 6; }));
  EXPECT_TRUE(eventually([&] { return agreeAt({&a, &b, &c}, 4); }));

  // A transfer handed to c, which does not seal, travels to the validators and comes back in a block.
  auto key = eth::engines::testing::testKey(1);
  auto tx = eth::engines::testing::signedTx(key, 0, eth::engines::testing::testKey(2).address(), eth::uint256(7));
  std::string hash = eth::toHex(tx.hash());
  ASSERT_EQ(c.cmd("tx " + eth::toHex(tx.encode())), "ok " + hash);
  ASSERT_TRUE(eventually([&] {
    std::string where = a.cmd("lookup " + hash);
    return where != "block none" && b.cmd("lookup " + hash) == where && c.cmd("lookup " + hash) == where;
  }));
}

TEST_F(Network, LateNodeSyncsAndKilledNodeCatchesUp) {
  NodeProc a(tmp.path, "a"), b(tmp.path, "b"), late(tmp.path, "late");
  const std::vector<const NodeProc*> validators = {&a};
  a.start({&b}, validators, true);
  b.start({&a}, validators, false);
  ASSERT_TRUE(eventually([&] { return b.height() >= 5; }));

  // Started after five blocks: it syncs them all from its static peer.
  late.start({&a}, validators, false);
  ASSERT_TRUE(eventually([&] { return late.height() >= 5; }));
  EXPECT_TRUE(agreeAt({&a, &b, &late}, 5));

  // Killed mid-run: it restarts from its folder where it was and catches up with what was sealed meanwhile.
  uint64_t before = b.height();
  b.kill();
  ASSERT_TRUE(eventually([&] { return a.height() >= before + 3; }));
  b.start({&a}, validators, false);
  uint64_t target = a.height();
  EXPECT_GE(b.height() + 1, before);  // a block being written when killed at most is lost
  ASSERT_TRUE(eventually([&] { return b.height() >= target; }));
  EXPECT_TRUE(agreeAt({&a, &b}, target));
}

}  // namespace
