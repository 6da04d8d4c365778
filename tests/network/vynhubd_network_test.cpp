// vynhubd nodes as real processes on 127.0.0.1: three validators of one genesis converge on one chain, a fourth
// is voted in and seals once started on the chain that names it, and a validator restarted from its folder
// recovers its voting snapshots and goes on with the others.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "eth/common/test_fixtures.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The development mnemonic's accounts 0, 2, 3 and 4 (wallet create dev puts all ten in every keystore).
const char* kAccounts[] = {"0x3d6c75a5b56ee5c3613fac4ec49b3cef8a21c2d4", "0x4252ae3e0f94cf2a09ddaec46da79ef1bace166c",
                           "0x7469ca2e93542d954965436ed946f1ea5b60e980", "0x6a67014dbdcab7df63713f9c8c9a67f5651b788b",
                           "0x2b639f961a50049ade769fff71c63196b5949c5d"};

bool eventually(const std::function<bool()>& f, std::chrono::seconds deadline = 90s) {
  return eth::testing::eventually(f, deadline, 200ms);
}

// A vynhubd node: its folder, key and port stay while its process comes and goes. Each run of the program
// writes to "vynhubd.log" in the folder: a node that ends on its own or does not become ready fails the test
// with what it wrote (set VYN_NETNODE_LOGS to see it of every node when it stops).
class Node {
 public:
  Node(const fs::path& root, std::string name, int account)
      : name_(std::move(name)), dir_(root / name_), home_(root), account_(account),
        port_(eth::testing::freePort(eth::testing::PortUse::TcpAndUdp)) {
    fs::create_directories(dir_);
  }
  ~Node() { stop(); }

  ::testing::AssertionResult prepare(const std::string& validators) {
    std::string out;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--datadir", dir_.string(), "--verbosity", "2", "wallet", "create", "dev"},
             {"--datadir", dir_.string(), "--verbosity", "2", "init", "--validators", validators, "--validators-amount",
              "400ether", "--amount", "1ether", "--blocktime", "1"},
             {"--datadir", dir_.string(), "config", "enode"},
         })
      if (auto r = run(args, out); !r) return r;
    if (out.size() < 128) return ::testing::AssertionFailure() << "config enode printed \"" << out << "\"";
    enode_ = "enode://" + out.substr(0, 128) + "@127.0.0.1:" + std::to_string(port_);
    return ::testing::AssertionSuccess();
  }
  const std::string& enode() const { return enode_; }
  const char* address() const { return kAccounts[account_]; }

  // A fatal failure when it does not become ready (call it in ASSERT_NO_FATAL_FAILURE).
  void start(const std::vector<const Node*>& peers) {
    std::string statics;
    for (const auto* p : peers) statics += (statics.empty() ? "" : ",") + p->enode();
    started_ = true;
    ASSERT_TRUE(child_.start({VYNHUBD, "--datadir", dir_.string(), "--verbosity", "2", "start", "--node-account",
                              std::to_string(account_), "--passphrase", "test", "--port", std::to_string(port_),
                              "--rpcport", "0", "--vynport", "0", "--rpcapi", "eth,net,web3,clique", "--staticnodes",
                              statics},
                             dir_ / "vynhubd.log", {.name = "vynhubd " + name_, .env = {{"HOME", home_.string()}}}));
    // Ready once it has printed its endpoints and, last, its account.
    static const std::regex ready(R"(HTTP JSON-RPC: +(http://\S+)[\s\S]*node account: +\S+( \(validator, sealing\))?\n)");
    std::smatch m;
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!std::regex_search(text = child_.log(std::string::npos), m, ready)) {
      if (!child_.running() || std::chrono::steady_clock::now() > until) {
        child_.stop(SIGKILL, 0s);
        FAIL() << "not ready: " << child_.report();
      }
      std::this_thread::sleep_for(100ms);
    }
    url_ = m[1];
    sealing_ = m[2].matched;
  }
  // Interrupts the process and waits for its end; its exit status.
  int stop() {
    if (!std::exchange(started_, false)) return 0;
    const int st = child_.stop(SIGINT, 60s);
    if (std::getenv("VYN_NETNODE_LOGS")) std::cerr << child_.report() << "\n";
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string report() const { return child_.report(); }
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
  // Runs a command to its end; its standard output in out.
  ::testing::AssertionResult run(const std::vector<std::string>& args, std::string& out) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "no pipe";
    eth::testing::ChildProcess cmd;
    std::vector<std::string> argv = {VYNHUBD};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    const bool started = cmd.start(argv, dir_ / "commands.log", {.name = line, .out = p[1], .env = {{"HOME", home_.string()}}});
    ::close(p[1]);
    out.clear();
    char buf[4096];
    for (ssize_t n; started && (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(p[0]);
    if (!started || cmd.stop(0, 60s) != 0) return ::testing::AssertionFailure() << cmd.report();
    return ::testing::AssertionSuccess();
  }

  std::string name_;
  fs::path dir_, home_;
  int account_;
  uint16_t port_;
  std::string enode_, url_;
  eth::testing::ChildProcess child_;
  bool started_ = false, sealing_ = false;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(VynhubdNetwork, ValidatorsConvergeVoteInAFourthAndRecoverAfterRestart) {
  eth::testing::TempDir root("vynhubd-net");
  {
    Node a(root.path(), "a", 0), b(root.path(), "b", 2), c(root.path(), "c", 3), d(root.path(), "d", 4);
    std::string validators = std::string(a.address()) + "," + b.address() + "," + c.address();
    for (auto* n : {&a, &b, &c, &d}) ASSERT_TRUE(n->prepare(validators));
    ASSERT_NO_FATAL_FAILURE(a.start({&b, &c, &d}));
    ASSERT_NO_FATAL_FAILURE(b.start({&a, &c, &d}));
    ASSERT_NO_FATAL_FAILURE(c.start({&a, &b, &d}));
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
    ASSERT_NO_FATAL_FAILURE(d.start({&a, &b, &c}));
    ASSERT_TRUE(eventually([&] { return d.height() + 1 >= a.height() && has(d.signers(), d.address()); }));
    EXPECT_EQ(d.stop(), 0) << d.report();
    ASSERT_NO_FATAL_FAILURE(d.start({&a, &b, &c}));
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
    EXPECT_EQ(a.stop(), 0) << a.report();
    uint64_t before = b.height();
    ASSERT_NO_FATAL_FAILURE(a.start({&b, &c, &d}));
    EXPECT_TRUE(a.sealing());
    EXPECT_TRUE(has(a.signers(), d.address()));
    ASSERT_TRUE(eventually([&] { return a.height() > before + 2 && a.hashAt(before + 1) == b.hashAt(before + 1); }));
    for (auto* n : {&a, &b, &c, &d}) EXPECT_EQ(n->stop(), 0) << n->report();
  }
}

}  // namespace
