#pragma once
// For the vynhubd network tests: a vynhubd node as a real process on 127.0.0.1 (its folder, wallet, genesis
// and ports), started with static peers, asked over HTTP JSON-RPC, stopped with an interrupt.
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"

namespace vyn::tests::network {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The development mnemonic's accounts 0 to 4, by index (wallet create dev puts all ten in every keystore).
inline const char* kAccounts[] = {"0x3d6c75a5b56ee5c3613fac4ec49b3cef8a21c2d4", "0x4252ae3e0f94cf2a09ddaec46da79ef1bace166c",
                                  "0x7469ca2e93542d954965436ed946f1ea5b60e980", "0x6a67014dbdcab7df63713f9c8c9a67f5651b788b",
                                  "0x2b639f961a50049ade769fff71c63196b5949c5d"};

// A JSON string's text; a number as a JSON-RPC quantity ("0x2a"); a quantity read back (UINT64_MAX: none).
inline std::string jsonText(const std::string& s) { return "\"" + s + "\""; }
inline std::string hexNumber(uint64_t n) {
  std::stringstream s;
  s << "0x" << std::hex << n;
  return s.str();
}
inline uint64_t number(const nlohmann::json& j) {
  return j.is_string() ? std::stoull(j.get<std::string>(), nullptr, 16) : UINT64_MAX;
}

inline bool eventually(const std::function<bool()>& f, std::chrono::seconds deadline = 90s) {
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
  // extra: more flags of start.
  void start(const std::vector<const Node*>& peers, const std::vector<std::string>& extra = {}) {
    std::string statics;
    for (const auto* p : peers) statics += (statics.empty() ? "" : ",") + p->enode();
    started_ = true;
    std::vector<std::string> args = {VYNHUBD, "--datadir", dir_.string(), "--verbosity", "2", "start", "--node-account",
                                     std::to_string(account_), "--passphrase", "test", "--port", std::to_string(port_),
                                     "--rpcport", "0", "--vynport", "0", "--rpcapi", "eth,net,web3,clique,txpool",
                                     "--staticnodes", statics};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(child_.start(args, dir_ / "vynhubd.log", {.name = "vynhubd " + name_, .env = {{"HOME", home_.string()}}}));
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
  // What this run of the process has written so far.
  std::string log() const { return child_.log(std::string::npos); }
  bool sealing() const { return sealing_; }

  nlohmann::json call(const std::string& method, const std::vector<std::string>& params = {}) const {
    auto c = eth::rpc::dialHttp(url_);
    if (!c) return nullptr;
    auto r = (*c)->call(method, params);
    (*c)->close();
    return r ? nlohmann::json::parse(*r) : nlohmann::json(nullptr);
  }
  // The same, or {"error": message} when the call fails.
  nlohmann::json callOrError(const std::string& method, const std::vector<std::string>& params = {}) const {
    auto c = eth::rpc::dialHttp(url_);
    if (!c) return {{"error", c.error().message}};
    auto r = (*c)->call(method, params);
    (*c)->close();
    return r ? nlohmann::json::parse(*r) : nlohmann::json{{"error", r.error().message}};
  }
  // The same over the node's IPC endpoint (started with --ipcenable), where every namespace is served.
  nlohmann::json callIpcOrError(const std::string& method, const std::vector<std::string>& params = {}) const {
    static const std::regex ipc(R"(IPC: +(\S+)\n)");
    std::smatch m;
    const std::string text = log();
    if (!std::regex_search(text, m, ipc)) return {{"error", "no IPC endpoint in the log"}};
    auto c = eth::rpc::dialIpc(m[1]);
    if (!c) return {{"error", c.error().message}};
    auto r = (*c)->call(method, params);
    (*c)->close();
    return r ? nlohmann::json::parse(*r) : nlohmann::json{{"error", r.error().message}};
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

}  // namespace vyn::tests::network
