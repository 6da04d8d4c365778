#include "eth/node/node.hpp"

#include <sys/wait.h>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "eth/common/testing.hpp"

namespace eth::node {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vyn-node-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct Recorder : Lifecycle {
  std::vector<std::string>* log;
  std::string name;
  bool failStart = false;
  Recorder(std::vector<std::string>* l, std::string n, bool f = false) : log(l), name(std::move(n)), failStart(f) {}
  Result<void> start() override {
    if (failStart) return fail(name + " failed");
    log->push_back("start " + name);
    return {};
  }
  Result<void> stop() override {
    log->push_back("stop " + name);
    return {};
  }
};

// The second process of the test below: it tries the folder that test holds. Skipped unless started by it.
TEST(Node, SecondProcessOnTheFolder) {
  const char* folder = std::getenv("VYN_NODE_FOLDER");
  if (!folder) GTEST_SKIP() << "run by Node.InstanceFolderLockKeyAndDatabases";
  Config c;
  c.dataDir = folder;
  c.useLightweightKDF = true;
  _exit(Node::create(c) ? 0 : 3);
}

TEST(Node, InstanceFolderLockKeyAndDatabases) {
  TempDir d;
  Config c;
  c.dataDir = d.path;
  c.useLightweightKDF = true;
  auto n = Node::create(c);
  ASSERT_TRUE(n) << n.error().message;
  auto inst = d.path / "vynhubd";
  EXPECT_TRUE(std::filesystem::exists(inst / "nodekey"));
  EXPECT_EQ(std::filesystem::status(inst / "nodekey").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto key = (*n)->nodeKey();

  // A second node on the same folder, in this process or another, is refused.
  EXPECT_EQ(Node::create(c).error().message, "datadir already used by another process");
  {
    // The other process is this program started afresh (a bare fork of it, which has threads by now, may inherit
    // a lock one of them held and hang).
    eth::testing::ChildProcess other;
    ASSERT_TRUE(other.start({"/proc/self/exe", "--gtest_filter=Node.SecondProcessOnTheFolder"}, d.path / "other.log",
                            {.name = "second process", .env = {{"VYN_NODE_FOLDER", d.path.string()}}}));
    const int st = other.stop(0, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << other.report();
  }

  auto db1 = (*n)->openDatabase("chaindata");
  ASSERT_TRUE(db1);
  ASSERT_TRUE((*db1)->put(asBytes("k"), asBytes("v")));
  EXPECT_EQ(*(*n)->openDatabase("chaindata"), *db1);
  EXPECT_TRUE(std::filesystem::exists(inst / "chaindata"));
  ASSERT_TRUE((*n)->close());
  EXPECT_FALSE((*n)->openDatabase("x"));
  EXPECT_EQ((*db1)->get(asBytes("k")).error().message, "database closed");

  // Reopened: same node key, data kept, lock free again.
  auto again = Node::create(c);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->nodeKey().bytes(), key.bytes());
  auto db2 = (*again)->openDatabase("chaindata");
  ASSERT_TRUE(db2) << db2.error().message;
  EXPECT_EQ(*(*(*db2)->get(asBytes("k"))), toBytes("v"));
}

TEST(Node, EndpointsAndLifecycles) {
  TempDir d;
  Config c;
  c.dataDir = d.path;
  c.useLightweightKDF = true;
  c.httpHost = "127.0.0.1";
  c.httpPort = 0;
  c.httpModules = {"pub", "priv"};
  c.wsHost = "127.0.0.1";
  c.wsPort = 0;
  c.wsModules = {"pub"};
  c.ipcPath = "node.ipc";
  auto n = Node::create(c);
  ASSERT_TRUE(n);
  std::vector<std::string> log;
  rpc::API pub("pub"), priv("priv", "1.0", false), hidden("hidden");
  pub.method("hi", [](rpc::CallContext&) { return std::string("hi"); });
  priv.method("secret", [](rpc::CallContext&) { return std::string("s"); });
  hidden.method("x", [](rpc::CallContext&) { return std::string("x"); });
  ASSERT_TRUE((*n)->registerAPIs({pub, priv, hidden}));
  ASSERT_TRUE((*n)->registerLifecycle(std::make_shared<Recorder>(&log, "a")));
  ASSERT_TRUE((*n)->registerLifecycle(std::make_shared<Recorder>(&log, "b")));
  ASSERT_TRUE((*n)->start());
  EXPECT_FALSE((*n)->registerAPIs({pub}));

  auto http = rpc::dial((*n)->httpEndpoint());
  ASSERT_TRUE(http);
  EXPECT_EQ(*(*http)->call("pub_hi", {}), "\"hi\"");
  EXPECT_EQ(*(*http)->call("priv_secret", {}), "\"s\"");  // listed: served although not public
  auto hiddenCall = (*http)->call("hidden_x", {});
  ASSERT_FALSE(hiddenCall);
  EXPECT_EQ(hiddenCall.error().code, rpc::kMethodNotFound);
  auto ws = rpc::dial((*n)->wsEndpoint());
  ASSERT_TRUE(ws) << ws.error().message;
  auto wsSecret = (*ws)->call("priv_secret", {});
  ASSERT_FALSE(wsSecret);  // not listed for WebSocket
  EXPECT_EQ(wsSecret.error().code, rpc::kMethodNotFound);
  auto ipc = rpc::dial((*n)->ipcEndpoint());
  ASSERT_TRUE(ipc) << ipc.error().message;
  EXPECT_EQ((*n)->ipcEndpoint(), (d.path / "node.ipc").string());
  EXPECT_EQ(*(*ipc)->call("hidden_x", {}), "\"x\"");  // IPC and in-process serve every API
  EXPECT_EQ(*(*n)->attach()->call("hidden_x", {}), "\"x\"");
  (*ws)->close();
  (*ipc)->close();
  ASSERT_TRUE((*n)->close());
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  (*n)->wait();  // returns at once after close

  // A failing life-cycle object stops those started before it.
  Config c2;
  c2.useLightweightKDF = true;
  auto m = Node::create(c2);
  ASSERT_TRUE(m);
  std::vector<std::string> log2;
  ASSERT_TRUE((*m)->registerLifecycle(std::make_shared<Recorder>(&log2, "a")));
  ASSERT_TRUE((*m)->registerLifecycle(std::make_shared<Recorder>(&log2, "b", true)));
  EXPECT_EQ((*m)->start().error().message, "b failed");
  EXPECT_EQ(log2, (std::vector<std::string>{"start a", "stop a"}));
}

}  // namespace
}  // namespace eth::node
