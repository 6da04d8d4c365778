// The node's stop while it imports a block: no verdict on the block or on the peer that sent it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "eth/common/testing.hpp"
#include "eth/p2p/ethproto/testing.hpp"
#include "eth/vm/gate_testing.hpp"
#include "eth/vm/precompiles.hpp"

namespace eth::p2p::ethproto {
namespace {

using namespace std::chrono_literals;
using testing::Node;

// The node's stop comes while the follower imports a block that waits on another process (its contract holds
// the call until the gate opens): the stop of the peer service ends the import at once, the block is not called
// bad and the peer not dropped for it; the next start on the same store imports the block.
TEST(Handler, AStopDuringAnImportIsNoVerdictAndTheNextStartImports) {
  using vm::testing::gGate;
  const Address held = HexToAddress("0x00000000000000000000000000000000000000f3");
  vm::registerPrecompile(vm::PrecompileSet::Istanbul, held, std::make_shared<vm::testing::GateContract>());
  gGate = std::make_shared<vm::testing::Gate>();
  gGate->setOpen();  // the block is made and inserted at once
  Node a;
  a.insert(a.env.makeBlocks(a.env.chain->genesis(), 1, [&](core::BlockGen& g) {
    (void)g.addTx(engines::testing::signedTx(a.env.key, g.txNonce(a.env.addr), held, uint256(0), 1337,
                                             uint256(1000000000), 100000));
  }));
  gGate = std::make_shared<vm::testing::Gate>();  // b's import of it waits

  std::mutex logMu;
  std::vector<std::string> logged;
  auto logTo = [&](HandlerConfig& c) {
    c.log = [&](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>&) {
      std::lock_guard lk(logMu);
      logged.push_back(std::string(level) + " " + std::string(msg));
    };
  };
  db::MemoryDB store;
  auto b = std::make_unique<Node>(955101, nullptr, logTo, nullptr, nullptr, &store);
  b->server->dial(a.server->self());
  ASSERT_TRUE(gGate->waitInside(1));
  const auto pa = a.server->peer(b->key.publicKey());
  ASSERT_TRUE(pa);
  // The node's stop: the peer service (its handler with it), then the chain.
  const auto stopping = std::chrono::steady_clock::now();
  b->handler->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_FALSE(pa->closed()) << "b dropped a: " << discReasonText(pa->reason().value_or(DiscReason::Requested));
  b->server->stop();
  b->env.chain->stop();
  EXPECT_EQ(b->height(), 0u);
  {
    std::lock_guard lk(logMu);
    for (const auto& line : logged)
      EXPECT_TRUE(line.find("Bad block") == std::string::npos && line.find("dropping peer") == std::string::npos &&
                  line.find("on this machine") == std::string::npos)
          << line;
  }

  b.reset();
  gGate->setOpen();
  Node again(955101, nullptr, nullptr, nullptr, nullptr, &store);
  EXPECT_EQ(again.height(), 0u);
  again.server->dial(a.server->self());
  ASSERT_TRUE(eth::testing::eventually([&] { return again.headHash() == a.headHash(); }, 60s)) << again.height();
}

}  // namespace
}  // namespace eth::p2p::ethproto
