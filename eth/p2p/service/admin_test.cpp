/*
 * Runs the admin methods against two real peer servers on loopback, calling them through
 * in-process RPC clients. One test follows a connection through its life: information before any
 * peer, adding, trusting, removing, bad input, and finally calls after the server is destroyed.
 * The steps build on each other, so their order matters.
 */
#include "eth/p2p/service/admin.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/rpc/client.hpp"

namespace eth::p2p {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so expectations must ask listenPort() for it. The
// server is returned unstarted.
std::shared_ptr<Server> server(const std::string& name, std::vector<Protocol> protocols) {
  ServerConfig cfg;
  cfg.key = PrivateKey::generate();
  cfg.name = name;
  cfg.listenAddr = "127.0.0.1:0";
  cfg.dialInterval = 100ms;
  cfg.protocols = std::move(protocols);
  return std::make_shared<Server>(cfg);
}

// Leaves nodeInfo and peerInfo unset, which is what makes a protocol show as "unknown".
Protocol proto(std::string name) {
  Protocol p;
  p.name = std::move(name);
  p.version = 1;
  p.length = 1;
  return p;
}

// The methods over an in-process client, as the node's private endpoints serve them.
struct Admin {
  std::shared_ptr<rpc::Server> rpc = std::make_shared<rpc::Server>();
  // Takes a weak pointer so that this helper does not prolong the server's life; the last check of
  // the test depends on that.
  explicit Admin(std::weak_ptr<Server> s) { rpc->registerAPI(AdminAPI(std::move(s))); }
  // Params are JSON texts, so a string argument must arrive with its quotes. A failed call comes
  // back as an object with an "error" member instead of ending the test.
  json call(const std::string& method, const std::vector<std::string>& params = {}) const {
    auto r = rpc::dialInProc(rpc)->call("admin_" + method, params);
    return r ? json::parse(*r) : json{{"error", r.error().message}};
  }
};

// Node information and peer lists take each protocol's own information where it gives one ("handshake"
// while it has none for a peer yet, "unknown" for a protocol that gives none); peers are added, trusted and
// removed while the servers run.
TEST(AdminAPI, NodeInfoPeersAndPeerChanges) {
  // Atomic because peerInfo may read it on an RPC worker while the test thread sets it. Declared
  // before the servers, it outlives the callbacks that refer to it.
  std::atomic<bool> handshakeDone = false;
  auto withInfo = proto("test");
  withInfo.nodeInfo = [] { return std::string(R"({"network":7})"); };
  withInfo.peerInfo = [&](const std::shared_ptr<Peer>&) { return handshakeDone ? std::string(R"({"head":"0x01"})") : ""; };
  auto a = server("a", {withInfo}), b = server("b", {proto("test"), proto("other")});
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  Admin adminA(a), adminB(b);

  json info = adminA.call("nodeInfo");
  EXPECT_EQ(info["id"], toHex(BytesView(a->self().id())));
  EXPECT_EQ(info["name"], "a");
  EXPECT_EQ(info["enode"], a->self().url());
  EXPECT_EQ(info["enr"].get<std::string>().rfind("enr:", 0), 0u);
  EXPECT_EQ(info["ip"], "127.0.0.1");
  EXPECT_EQ(info["ports"], (json{{"discovery", a->listenPort()}, {"listener", a->listenPort()}}));
  EXPECT_EQ(info["listenAddr"], "127.0.0.1:" + std::to_string(a->listenPort()));
  EXPECT_EQ(info["protocols"], (json{{"test", {{"network", 7}}}}));
  EXPECT_EQ(adminB.call("nodeInfo")["protocols"], (json{{"test", "unknown"}, {"other", "unknown"}}));
  EXPECT_EQ(adminA.call("peers"), json::array());

  const std::string urlB = json(b->self().url()).dump();
  EXPECT_EQ(adminA.call("addPeer", {urlB}), true);
  ASSERT_TRUE(testing::eventually([&] { return a->peerCount() == 1 && b->peerCount() == 1; }));
  json toB = adminA.call("peers")[0];
  EXPECT_EQ(toB["id"], toHex(BytesView(b->self().id())));
  EXPECT_EQ(toB["enode"], b->self().url());
  EXPECT_EQ(toB["name"], "b");
  // The capabilities are all those b announced, including "other", whereas "protocols" below holds
  // just the shared "test".
  EXPECT_EQ(toB["caps"], (json{"test/1", "other/1"}));
  EXPECT_EQ(toB["network"]["remoteAddress"], "127.0.0.1:" + std::to_string(b->listenPort()));
  EXPECT_EQ(toB["network"]["inbound"], false);
  EXPECT_EQ(toB["network"]["static"], true);
  EXPECT_EQ(toB["protocols"], (json{{"test", "handshake"}}));
  // No reconnect happens here: the changed answer shows that peerInfo is asked again on each call.
  handshakeDone = true;
  EXPECT_EQ(adminA.call("peers")[0]["protocols"], (json{{"test", {{"head", "0x01"}}}}));
  json toA = adminB.call("peers")[0];
  EXPECT_EQ(toA["network"]["inbound"], true);
  // Since a dialled, b's local end is its listening port; a's end has a port picked by the system,
  // so it is not checked.
  EXPECT_EQ(toA["network"]["localAddress"], "127.0.0.1:" + std::to_string(b->listenPort()));
  EXPECT_EQ(toA["protocols"], (json{{"test", "unknown"}}));

  EXPECT_EQ(adminA.call("addTrustedPeer", {urlB}), true);
  // Read without polling, so the trust flag must have changed by the time the call returns.
  EXPECT_EQ(adminA.call("peers")[0]["network"]["trusted"], true);
  EXPECT_EQ(adminA.call("removeTrustedPeer", {urlB}), true);
  EXPECT_EQ(adminA.call("peers")[0]["network"]["trusted"], false);
  EXPECT_EQ(adminA.call("removePeer", {urlB}), true);
  // Polled, because b learns of the removal through the connection.
  ASSERT_TRUE(testing::eventually([&] { return a->peerCount() == 0 && b->peerCount() == 0; }));

  // The first has the right scheme but no usable key, the second a wrong scheme. rfind at position
  // 0 tests for the prefix, leaving the parser's wording free.
  for (const char* bad : {"\"enode://nothing\"", "\"http://127.0.0.1:1\""})
    EXPECT_EQ(adminA.call("addPeer", {bad})["error"].get<std::string>().rfind("invalid enode: ", 0), 0u) << bad;
  a->stop();
  b->stop();
  // Stopping is not enough to make lock() fail: the weak pointer expires when the last owner lets
  // go, which is this reset.
  a.reset();
  EXPECT_EQ(adminA.call("nodeInfo")["error"], "peer server stopped");
}

}  // namespace
}  // namespace eth::p2p
