// The stop of the node service while its tasks wait on another server: the content node of the key manager
// takes every request and never answers. The contract-log watcher and a validation scan each wait for a group's
// verifier configuration there; the stop ends both reads at once, the tasks end and are joined, and no scan
// starts afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include "src/contracts/build/BaseAccessControlGroup.hpp"
#include "src/server/svc/service.hpp"
#include "src/server/svc/testing.hpp"
#include "tests/chainsim/space.hpp"
#include "tests/fakes/content_node.hpp"

namespace vyn::server::svc {
namespace {

using namespace std::chrono_literals;
using namespace svc::testing;
using Clock = std::chrono::steady_clock;

// The log prefix a started scan names.
std::string prefixOf(const std::string& started) {
  const auto open = started.find('\''), close = started.rfind('\'');
  return open == std::string::npos || close <= open ? std::string() : started.substr(open + 1, close - open - 1);
}

TEST(VynServiceStop, EndsTheContentNodeReadsOfItsTasksAndItsValidationScan) {
  tests::fakes::ContentNode contentNode;
  ASSERT_EQ(contentNode.Start(), "");
  contentNode.SetFault(tests::fakes::ContentNode::Fault::Silent);
  ServiceNode n(NodeSetup{.kmsAccounts = 1, .fabricUrl = contentNode.Url()});
  n.Up();

  // A group whose OAuth is enabled: the log watcher asks the content node for its verifier configuration.
  auto space = tests::chainsim::DeployContentSpace(n.tm(), 1);
  ASSERT_TRUE(space) << errors::NoTraceText(space.error());
  auto group = n.tm().CreateGroup(space->space);
  ASSERT_TRUE(group) << errors::NoTraceText(group.error());
  {
    auto client = n.svc->MakeEthClient();
    trans::ClientCloser closer(client);
    auto g = contracts::build::NewBaseAccessControlGroup(*group, client);
    ASSERT_TRUE(g);
    auto set = n.tm().ExecWaitTrans([&](const auto& o) { return g->SetOAuthEnabled(o, true); }, true);
    ASSERT_TRUE(set) << errors::NoTraceText(set.error());
  }
  ASSERT_TRUE(contentNode.AwaitHeld(1, 60000ms)) << "the log watcher's read";

  // A validation scan replays the event and asks again, on the service's scan task.
  auto started = n.svc->validateIndexes();
  ASSERT_TRUE(started) << errors::NoTraceText(started.error());
  ASSERT_TRUE(contentNode.AwaitHeld(2, 60000ms)) << "the scan's read";
  const std::string prefix = prefixOf(*started);
  ASSERT_FALSE(prefix.empty()) << *started;

  const auto stopping = Clock::now();
  ASSERT_TRUE(n.svc->Stop());
  const auto took = Clock::now() - stopping;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The scan ended with the stop (its error logged under its prefix), not with an answer.
  const std::string scanEnd = n.logs.field(prefix, "error");
  EXPECT_NE(scanEnd, "<none>");
  EXPECT_NE(scanEnd, "");
  auto after = n.svc->validateIndexes();
  ASSERT_FALSE(after);
  EXPECT_EQ(errors::NoTraceText(after.error()), "node service stopped");
  contentNode.ClearFaults();
}

}  // namespace
}  // namespace vyn::server::svc
