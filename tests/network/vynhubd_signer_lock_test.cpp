// A validator's administrator locks the signing account over IPC, or unlocks it for two seconds that run out:
// the node says so in one warning (the account, the reason, how to resume), eth_mining answers false and no block
// is sealed; once the account is unlocked again, sealing resumes with nothing else asked. Its start log names
// each JSON-RPC module once.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "eth/common/address.hpp"
#include "eth/common/test_fixtures.hpp"
#include "tests/network/vynhubd_node_test.hpp"

namespace {

using namespace vyn::tests::network;
using nlohmann::json;

// The lines of text that hold every one of parts.
size_t linesWith(const std::string& text, const std::vector<std::string>& parts) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    n += std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return line.find(p) != std::string::npos; });
  return n;
}

TEST(VynhubdNetwork, ASignerThatCannotSignSaysSoAndSealsAgainOnceUnlocked) {
  eth::testing::TempDir root("vynhubd-signer-lock");
  Node v(root.path(), "validator", 0);
  ASSERT_TRUE(v.prepare(v.address()));
  ASSERT_NO_FATAL_FAILURE(v.start({}, {"--ipcenable"}));
  ASSERT_TRUE(v.sealing());
  EXPECT_EQ(linesWith(v.log(), {"rpcapi=net,web3,eth,clique,txpool "}), 1u) << v.report();

  const std::string account = jsonText(v.address());
  const std::vector<std::string> warning = {"Sealing paused: the signing account cannot sign",
                                            eth::HexToAddress(v.address()).hex(),
                                            "authentication needed: password or unlock", "personal_unlockAccount"};
  struct Way {
    const char* name;
    const char* method;
    std::vector<std::string> params;
  };
  const Way ways[] = {
      {"personal_lockAccount", "personal_lockAccount", {account}},
      {"an unlock for 2 s that runs out", "personal_unlockAccount", {account, "\"test\"", "2"}},
  };
  size_t periods = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const uint64_t before = v.height();
    ASSERT_TRUE(eventually([&] { return v.height() >= before + 2 && v.call("eth_mining") == json(true); }))
        << v.report();
    EXPECT_EQ(v.callIpcOrError(way.method, way.params), json(true));
    ASSERT_TRUE(eventually([&] { return v.call("eth_mining") == json(false); })) << v.report();
    ++periods;
    const uint64_t held = v.height();
    EXPECT_TRUE(eventually([&] { return linesWith(v.log(), warning) == periods; })) << v.report();
    EXPECT_EQ(v.height(), held);
    EXPECT_EQ(v.call("eth_mining"), json(false));

    // Unlocked until the node stops: sealing resumes by itself.
    EXPECT_EQ(v.callIpcOrError("personal_unlockAccount", {account, "\"test\"", "0"}), json(true));
    ASSERT_TRUE(eventually([&] { return v.height() > held && v.call("eth_mining") == json(true); })) << v.report();
    EXPECT_EQ(linesWith(v.log(), {warning[0]}), periods) << v.report();
  }
  EXPECT_EQ(v.stop(), 0) << v.report();
}

}  // namespace
