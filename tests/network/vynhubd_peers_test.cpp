// What an operator sees of a validator network's peers: two vynhubd validators on 127.0.0.1 and an
// independent peer of the project's own peer library, which a validator dials as a static node. Each
// validator counts its peers in net_peerCount and lists them with admin_peers on its IPC endpoint; admin_*
// adds and removes peers there and in the console, and is not served over HTTP unless listed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/common/testing.hpp"
#include "eth/p2p/ethwire/messages.hpp"
#include "eth/p2p/server.hpp"
#include "eth/rpc/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Two of the development mnemonic's accounts (every keystore made by wallet create dev holds them).
const char* kValidatorA = "0x3d6c75a5b56ee5c3613fac4ec49b3cef8a21c2d4";  // account 0
const char* kValidatorB = "0x7469ca2e93542d954965436ed946f1ea5b60e980";  // account 2

bool eventually(const std::function<bool()>& f) { return eth::testing::eventually(f, 60s, 100ms); }

// A call's result, or {"error": message}.
json call(const eth::Result<std::shared_ptr<eth::rpc::Client>>& c, const std::string& method,
          const std::vector<std::string>& params) {
  if (!c) return {{"error", c.error().message}};
  auto r = (*c)->call(method, params);
  (*c)->close();
  return r ? json::parse(*r) : json{{"error", r.error().message}};
}

// One validator: its folder, peer port and, once started, its HTTP URL and IPC file.
class Validator {
 public:
  Validator(const fs::path& root, const std::string& name, int account)
      : dir_(root / name), home_(root), account_(account), port_(eth::testing::freePort(eth::testing::PortUse::TcpAndUdp)) {
    fs::create_directories(dir_);
  }

  // Runs a command to its end; its standard output (the log goes to standard error, into the command log).
  ::testing::AssertionResult command(const std::vector<std::string>& args, std::string* out = nullptr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "no pipe";
    eth::testing::ChildProcess cmd;
    std::vector<std::string> argv = {VYNHUBD, "--datadir", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const bool started = cmd.start(argv, dir_ / "commands.log", {.name = args.front(), .out = p[1], .env = env()});
    ::close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; started && (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(p[0]);
    if (out) *out = text;
    if (!started || cmd.stop(0, 60s) != 0) return ::testing::AssertionFailure() << cmd.report() << "\nprinted: " << text;
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult prepare(const std::string& validators) {
    std::string id;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"wallet", "create", "dev"},
             {"init", "--validators", validators, "--validators-amount", "400ether", "--blocktime", "1"}})
      if (auto r = command(args); !r) return r;
    if (auto r = command({"config", "enode"}, &id); !r) return r;
    id_ = id.substr(0, id.find('\n'));
    return ::testing::AssertionSuccess();
  }
  std::string enode() const { return "enode://" + id_ + "@127.0.0.1:" + std::to_string(port_); }
  const std::string& id() const { return id_; }
  uint16_t port() const { return port_; }

  void start(const std::string& staticNodes) {
    ASSERT_TRUE(child_.start({VYNHUBD, "--datadir", dir_.string(), "--verbosity", "2", "start", "--node-account",
                              std::to_string(account_), "--passphrase", "test", "--port", std::to_string(port_),
                              "--rpcport", "0", "--vynport", "0", "--rpcapi", "eth,net,web3", "--ipcenable",
                              "--staticnodes", staticNodes},
                             dir_ / "vynhubd.log", {.name = "vynhubd " + dir_.filename().string(), .env = env()}));
    static const std::regex ready(R"(HTTP JSON-RPC: +(http://\S+)\n[\s\S]*IPC: +(\S+)\n[\s\S]*node account:.*\n)");
    std::smatch m;
    std::string text;
    ASSERT_TRUE(eventually([&] { return std::regex_search(text = child_.log(std::string::npos), m, ready) || !child_.running(); }))
        << child_.report();
    ASSERT_TRUE(child_.running()) << child_.report();
    url_ = m[1];
    ipc_ = m[2];
  }
  int stop() { return child_.stop(SIGINT, 60s); }
  std::string report() const { return child_.report(); }
  const std::string& ipc() const { return ipc_; }

  json http(const std::string& method, const std::vector<std::string>& params = {}) const {
    return call(eth::rpc::dialHttp(url_), method, params);
  }
  json admin(const std::string& method, const std::vector<std::string>& params = {}) const {
    return call(eth::rpc::dialIpc(ipc_), method, params);
  }
  uint64_t peerCount() const {
    auto r = http("net_peerCount");
    return r.is_string() ? std::stoull(r.get<std::string>(), nullptr, 16) : 999;
  }
  // The admin_peers entry of the node with this id, or null.
  json peer(const std::string& pubHex) const {
    const std::string id = eth::toHex(eth::BytesView(eth::keccak256(*eth::fromHex(pubHex))));
    auto peers = admin("admin_peers");
    if (peers.is_array())
      for (auto& p : peers)
        if (p["id"] == id) return p;
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::string>> env() const { return {{"HOME", home_.string()}}; }

  fs::path dir_, home_;
  int account_;
  uint16_t port_;
  std::string id_, url_, ipc_;
  eth::testing::ChildProcess child_;
};

// A peer that speaks the chain protocol only as far as its opening: it answers the node's status with the
// node's own, so that the node takes it as a peer on its chain, and ignores everything else.
std::unique_ptr<eth::p2p::Server> independentPeer(const eth::PrivateKey& key) {
  namespace wire = eth::p2p::ethwire;
  eth::p2p::Protocol eth;
  eth.name = wire::kProtocolName;
  eth.version = wire::kVersion;
  eth.length = wire::kLength;
  eth.onMessage = [](const std::shared_ptr<eth::p2p::Peer>& p, uint64_t code, eth::BytesView payload) -> eth::Result<void> {
    if (code == wire::kStatusMsg) return p->send(wire::kProtocolName, code, payload);
    return {};
  };
  eth::p2p::ServerConfig cfg;
  cfg.key = key;
  cfg.name = "independent-peer";
  cfg.listenAddr = "127.0.0.1:0";
  cfg.noDial = true;
  cfg.protocols = {eth};
  return std::make_unique<eth::p2p::Server>(cfg);
}

TEST(VynhubdPeers, ValidatorsAndAStaticPeerAreCountedListedAndManaged) {
  eth::testing::TempDir root("vynhubd-peers");
  Validator a(root.path(), "a", 0), b(root.path(), "b", 2);
  const std::string validators = std::string(kValidatorA) + "," + kValidatorB;
  ASSERT_TRUE(a.prepare(validators));
  ASSERT_TRUE(b.prepare(validators));

  const auto xKey = eth::PrivateKey::generate();
  auto x = independentPeer(xKey);
  ASSERT_TRUE(x->start());
  const std::string xUrl = x->self().url(), xHex = x->self().pubHex();

  ASSERT_NO_FATAL_FAILURE(a.start(b.enode() + "," + xUrl));
  ASSERT_NO_FATAL_FAILURE(b.start(a.enode()));

  // Each validator counts and lists the other; a counts the independent peer it dialled as well.
  ASSERT_TRUE(eventually([&] { return a.peerCount() == 2 && b.peerCount() == 1; }))
      << a.peerCount() << " " << b.peerCount() << "\n" << a.report() << b.report();
  EXPECT_EQ(x->peerCount(), 1u);
  json ab = a.peer(b.id()), ba = b.peer(a.id()), ax = a.peer(xHex);
  ASSERT_TRUE(ab.is_object() && ba.is_object() && ax.is_object()) << a.admin("admin_peers") << b.admin("admin_peers");
  EXPECT_EQ(ax["name"], "independent-peer");
  EXPECT_EQ(ax["caps"], json::array({"eth/" + std::to_string(eth::p2p::ethwire::kVersion)}));
  EXPECT_EQ(ax["network"]["static"], true);
  EXPECT_EQ(ax["network"]["inbound"], false);
  EXPECT_EQ(ax["network"]["trusted"], false);
  EXPECT_EQ(ax["network"]["remoteAddress"], "127.0.0.1:" + std::to_string(x->listenPort()));
  EXPECT_EQ(ax["enode"], xUrl);
  // Once their status exchange is done, a peer's chain protocol entry tells its head and difficulty.
  ASSERT_TRUE(eventually([&] { return a.peer(b.id())["protocols"]["eth"].is_object(); })) << a.peer(b.id());
  EXPECT_EQ(a.peer(b.id())["protocols"]["eth"]["version"], eth::p2p::ethwire::kVersion);

  // The node's own record.
  json info = a.admin("admin_nodeInfo");
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_EQ(info["enode"], a.enode());
  EXPECT_EQ(info["ports"]["listener"], a.port());
  EXPECT_EQ(info["enr"].get<std::string>().rfind("enr:", 0), 0u) << info;
  auto genesis = a.http("eth_getBlockByNumber", {"\"0x0\"", "false"});
  EXPECT_EQ(info["protocols"]["eth"]["genesis"], genesis["hash"]) << info;
  EXPECT_EQ(info["protocols"]["eth"]["config"]["clique"]["period"], 1) << info;

  // Peer management is private: not over HTTP unless listed there.
  EXPECT_NE(a.http("admin_peers").value("error", "").find("does not exist"), std::string::npos) << a.http("admin_peers");
  EXPECT_NE(a.admin("admin_addPeer", {"\"enode://nothing\""}).value("error", "").find("invalid enode"), std::string::npos);

  // Removed, the static peer is dropped and not dialled again; added, it is back.
  EXPECT_EQ(a.admin("admin_removePeer", {json(xUrl).dump()}), true);
  ASSERT_TRUE(eventually([&] { return a.peerCount() == 1 && x->peerCount() == 0; }));
  EXPECT_EQ(a.admin("admin_addPeer", {json(xUrl).dump()}), true);
  ASSERT_TRUE(eventually([&] { return a.peerCount() == 2 && x->peerCount() == 1; }));
  EXPECT_EQ(a.admin("admin_addTrustedPeer", {json(xUrl).dump()}), true);
  EXPECT_TRUE(eventually([&] { return a.peer(xHex)["network"]["trusted"] == true; }));
  EXPECT_EQ(a.admin("admin_removeTrustedPeer", {json(xUrl).dump()}), true);
  EXPECT_TRUE(eventually([&] { return a.peer(xHex)["network"]["trusted"] == false; }));

  // The console attached to the IPC endpoint has them too.
  std::string printed;
  ASSERT_TRUE(a.command({"attach", a.ipc(), "--exec", "admin.peers.length * 10 + net.peerCount"}, &printed));
  EXPECT_EQ(printed, "22\n");

  EXPECT_EQ(a.stop(), 0) << a.report();
  EXPECT_EQ(b.stop(), 0) << b.report();
  x->stop();
}

}  // namespace
