// vynhubd nodes as real processes on 127.0.0.1: three validators of one genesis converge on one chain, a fourth
// is voted in and seals once started on the chain that names it, and a validator restarted from its folder
// recovers its voting snapshots and goes on with the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "eth/common/test_fixtures.hpp"
#include "tests/network/vynhubd_node_test.hpp"

namespace {

using namespace vyn::tests::network;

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
