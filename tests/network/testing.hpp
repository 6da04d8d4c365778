#pragma once
// For the network tests: vyn-netnode processes on 127.0.0.1 (NodeProc), each with its own port, data folder
// and static-node list, driven through their standard input, and the fixture that runs them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "eth/common/address.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/common/testing.hpp"
#include "eth/crypto/node_key.hpp"
#include "eth/p2p/enode/enode.hpp"

namespace vyn::tests::network {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string netnodePath() {
  if (const char* p = std::getenv("VYN_NETNODE")) return p;
  return VYN_NETNODE;
}

// One node: its identity, port and folder stay while its process comes and goes. What the process writes
// besides its replies goes to "node.log" in its folder: a node that ends on its own or does not become ready
// fails the test with that log (set VYN_NETNODE_LOGS to see it of every node when it stops).
class NodeProc {
 public:
  NodeProc(const fs::path& root, std::string name)
      : name_(std::move(name)), dir_(root / name_), port_(eth::testing::freePort(eth::testing::PortUse::TcpAndUdp)) {
    fs::create_directories(dir_);
    key_ = eth::PrivateKey::generate();
    EXPECT_TRUE(eth::writeNodeKeyFile(dir_ / "nodekey", *key_).has_value());
  }
  ~NodeProc() { stop(); }

  std::string url() const { return urlAt(port_); }
  // Its URL with another port: that of a relay in front of it.
  std::string urlAt(uint16_t port) const { return eth::p2p::enode::fromKey(*key_, "127.0.0.1", port, port).url(); }
  uint16_t port() const { return port_; }
  eth::Address address() const { return key_->address(); }
  const fs::path& dir() const { return dir_; }
  // More arguments for every later start.
  void addArgs(std::vector<std::string> args) { extra_.insert(extra_.end(), args.begin(), args.end()); }
  // What every run of the process has written besides its replies.
  std::string log() const {
    std::ifstream in(dir_ / "node.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts the process with its static peers; validators sign the genesis and seal when seal is set. A fatal
  // failure when it does not print its ready line (call it in ASSERT_NO_FATAL_FAILURE).
  void start(const std::vector<const NodeProc*>& statics, const std::vector<const NodeProc*>& validators, bool seal) {
    std::vector<std::string> urls;
    for (const auto* s : statics) urls.push_back(s->url());
    startWith(urls, validators, seal);
  }
  // The same with the static peers' URLs.
  void startWith(const std::vector<std::string>& statics, const std::vector<const NodeProc*>& validators, bool seal) {
    std::string list, signers;
    for (const auto& s : statics) list += (list.empty() ? "" : ",") + s;
    for (const auto* v : validators) signers += (signers.empty() ? "" : ",") + eth::toHex0x(v->address().view());
    std::vector<std::string> args = {netnodePath(), "--datadir", dir_.string(), "--port",
                                     std::to_string(port_), "--validators", signers};
    if (!list.empty()) args.insert(args.end(), {"--static", list});
    if (seal) args.push_back("--seal");
    args.insert(args.end(), extra_.begin(), extra_.end());
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const bool started = child_.start(args, dir_ / "node.log", {.name = "node " + name_, .in = in[0], .out = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    buf_.clear();
    ASSERT_TRUE(started) << "cannot start " << args[0];
    const auto first = readLine(30s);
    if (first == "enode " + url()) return;
    end(SIGKILL, 0s);
    FAIL() << "not ready (its first line: \"" << first.value_or("") << "\"): " << child_.report();
  }

  // Ends the process at once, as a crash would.
  void kill() { end(SIGKILL, 0s); }
  void stop() {
    send("quit");
    end(0, 5s);
  }

  std::string cmd(const std::string& line) {
    send(line);
    return readLine(10s).value_or("");
  }
  uint64_t height() {
    std::string r = cmd("height");
    return r.rfind("height ", 0) == 0 ? std::stoull(r.substr(7)) : 0;
  }
  std::string hashAt(uint64_t n) { return cmd("hash " + std::to_string(n)); }

 private:
  void send(const std::string& line) {
    if (toChild_ < 0) return;
    std::string l = line + "\n";
    (void)!::write(toChild_, l.data(), l.size());
  }
  // The next reply; none when the process has ended or says nothing within the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (fromChild_ < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(fromChild_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  void end(int sig, std::chrono::milliseconds grace) {
    if (toChild_ < 0) return;
    child_.stop(sig, grace);
    if (std::getenv("VYN_NETNODE_LOGS")) std::cerr << child_.report() << "\n";
    ::close(std::exchange(toChild_, -1));
    ::close(std::exchange(fromChild_, -1));
  }

  std::string name_;
  fs::path dir_;
  std::vector<std::string> extra_;
  uint16_t port_;
  std::optional<eth::PrivateKey> key_;
  eth::testing::ChildProcess child_;
  int toChild_ = -1, fromChild_ = -1;
  std::string buf_;
};

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(netnodePath())) GTEST_SKIP() << "node program missing: " << netnodePath();
    ::signal(SIGPIPE, SIG_IGN);
  }
  eth::testing::TempDir tmp{"network"};
};

// The same block at height n on every node.
inline bool agreeAt(std::vector<NodeProc*> nodes, uint64_t n) {
  std::string first = nodes[0]->hashAt(n);
  if (first.empty() || first == "hash none") return false;
  for (auto* p : nodes)
    if (p->hashAt(n) != first) return false;
  return true;
}

// Each of the transactions is mined once: in the same block on every node, with a successful receipt. what
// names the first that is not.
inline bool minedOnEvery(const std::vector<NodeProc*>& nodes, const std::vector<eth::Hash>& sent, std::string& what) {
  for (const auto& h : sent) {
    const std::string first = nodes[0]->cmd("status " + eth::toHex(h));
    if (first.rfind("status 1 block ", 0) != 0) return what = eth::toHex(h) + " on the first node: " + first, false;
    for (auto* n : nodes)
      if (n->cmd("status " + eth::toHex(h)) != first) return what = eth::toHex(h) + " differs", false;
  }
  return true;
}

}  // namespace vyn::tests::network
