// Several chain nodes as real processes on 127.0.0.1, each with its own port, data folder and static-node
// list, on a Clique chain: validators converge on one chain, a node started later syncs it all, a killed
// node restarts from its folder and catches up, and a transaction given to one node is sealed by another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/engines/test_env.hpp"
#include "tests/network/testing.hpp"

namespace {

using namespace std::chrono_literals;
using eth::testing::eventually;
using vyn::tests::network::agreeAt;
using vyn::tests::network::Network;
using vyn::tests::network::NodeProc;

TEST_F(Network, ValidatorsConvergeAndSealWhatAnotherNodeReceived) {
  NodeProc a(tmp.path(), "a"), b(tmp.path(), "b"), c(tmp.path(), "c");
  const std::vector<const NodeProc*> validators = {&a, &b};
  ASSERT_NO_FATAL_FAILURE(a.start({&b, &c}, validators, true));
  ASSERT_NO_FATAL_FAILURE(b.start({&a, &c}, validators, true));
  ASSERT_NO_FATAL_FAILURE(c.start({&a, &b}, validators, false));  // not a validator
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
  NodeProc a(tmp.path(), "a"), b(tmp.path(), "b"), late(tmp.path(), "late");
  const std::vector<const NodeProc*> validators = {&a};
  ASSERT_NO_FATAL_FAILURE(a.start({&b}, validators, true));
  ASSERT_NO_FATAL_FAILURE(b.start({&a}, validators, false));
  ASSERT_TRUE(eventually([&] { return b.height() >= 5; }));

  // Started after five blocks: it syncs them all from its static peer.
  ASSERT_NO_FATAL_FAILURE(late.start({&a}, validators, false));
  ASSERT_TRUE(eventually([&] { return late.height() >= 5; }));
  EXPECT_TRUE(agreeAt({&a, &b, &late}, 5));

  // Killed mid-run: it restarts from its folder where it was and catches up with what was sealed meanwhile.
  uint64_t before = b.height();
  b.kill();
  ASSERT_TRUE(eventually([&] { return a.height() >= before + 3; }));
  ASSERT_NO_FATAL_FAILURE(b.start({&a}, validators, false));
  uint64_t target = a.height();
  EXPECT_GE(b.height() + 1, before);  // a block being written when killed at most is lost
  ASSERT_TRUE(eventually([&] { return b.height() >= target; }));
  EXPECT_TRUE(agreeAt({&a, &b}, target));
}

}  // namespace
