// Which block ExternalCall reads: the block at the number on the chain of the execution it runs in, named to
// the endpoint by its hash. A chain with a side branch whose block 2 sets the slot that makes a target revert
// shows the difference: the branch reads its own block 2, the canonical chain the canonical one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth/api/apis.hpp"
#include "eth/api/test_backend.hpp"
#include "eth/common/hex.hpp"
#include "eth/rpc/http.hpp"
#include "eth/types/contract_address.hpp"
#include "src/server/precomp/call_input_testing.hpp"
#include "src/server/precomp/precomp.hpp"

namespace vyn::server::precomp {
namespace {

using eth::Bytes;
using namespace eth::api::testing;
using testing::callUintAt;

struct NoChain final : IChainContext {
  int64_t CurrentBlock() const override { return 0; }
  uint64_t NetworkId() const override { return 1; }
};

// A target that reverts once its slot 0 is set; a call with any data sets it.
//   CALLDATASIZE PUSH1 set JUMPI  PUSH1 0 SLOAD ISZERO PUSH1 ok JUMPI  PUSH1 0 DUP1 REVERT
//   set: JUMPDEST PUSH1 1 PUSH1 0 SSTORE STOP   ok: JUMPDEST STOP
// deployed by code that returns those 24 bytes.
const Bytes kRevertsOnceSet = *eth::fromHex("601880600b6000396000f3" "36600f5760005415601657600080fd5b6001600055005b00");

// Canonical: 1 deploys the target, 2 and 3 are transfers. Side: 2' on 1 sets the target's slot. The node's
// endpoint serves the standard namespaces over that chain.
struct Chain {
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  Env& env = backend->env;
  eth::api::StandardAPIs apis{backend};
  std::shared_ptr<eth::rpc::Server> server = std::make_shared<eth::rpc::Server>();
  std::unique_ptr<eth::rpc::HttpEndpoint> endpoint;
  eth::Address target = eth::CreateAddress(env.addr, 0);
  std::vector<eth::Block> canon, side;

  Chain() {
    canon = env.makeBlocks(env.chain->genesis(), 3, [&](eth::core::BlockGen& g) {
      const auto tx = g.index() == 0 ? signedTx(env.key, 0, std::nullopt, 0, 1337, eth::uint256(1000000000), 200'000,
                                                kRevertsOnceSet)
                                     : signedTx(env.key, uint64_t(g.index()), addressOf(env.key2), 1);
      ASSERT_TRUE(g.addTx(tx));
    });
    side = env.makeBlocks(canon[0], 1, [&](eth::core::BlockGen& g) {
      ASSERT_TRUE(g.addTx(signedTx(env.key, 1, target, 0, 1337, eth::uint256(1000000000), 100'000, Bytes{1})));
    });
    EXPECT_TRUE(env.chain->insertChain(canon));
    EXPECT_TRUE(env.chain->insertChain(side));
    for (auto& a : apis.apis()) server->registerAPI(a);
    endpoint = std::make_unique<eth::rpc::HttpEndpoint>(server, eth::rpc::HttpConfig{});
    EXPECT_TRUE(endpoint->start());
  }
  ~Chain() { endpoint->stop(); }
};

TEST(ExternalCallChain, TheBlockIsTheOneOnTheChainOfTheExecution) {
  Chain c;
  ASSERT_EQ(c.env.chain->currentBlock().hash(), c.canon[2].hash());
  ExternalCall ec(std::make_shared<NoChain>());
  ec.Endpoint = c.endpoint->url();
  ec.Timeout = std::chrono::seconds(30);

  const eth::Block& side2 = c.side[0];
  const eth::Block& canon3 = c.canon[2];
  // The execution of a block built or imported on parent, and a read-only call made at a stored block.
  auto onParent = [&](const eth::Block& parent) {
    eth::Header child;
    child.parentHash = parent.hash();
    child.number = parent.number() + 1;
    return c.env.chain->chainHashes(child);
  };
  struct Row {
    std::string name;
    eth::core::ChainHashes hashes;
    uint32_t block;
    std::optional<eth::Hash> named;  // none: a machine fault, the endpoint never asked
    bool reverts = false;
  };
  const std::vector<Row> rows = {
      {"a block on the side branch reads the branch's block", onParent(side2), 2, side2.hash(), true},
      {"a block on the canonical chain reads the canonical block", onParent(canon3), 2, c.canon[1].hash()},
      {"the side branch reads the common block below it", onParent(side2), 1, c.canon[0].hash()},
      {"the side branch reads block 0", onParent(side2), 0, c.env.chain->genesis().hash()},
      {"the canonical chain reads its parent", onParent(canon3), 3, canon3.hash()},
      {"a read-only call at the side block reads it", c.env.chain->callHashes(side2.header), 2, side2.hash(), true},
      {"past the side block's parent", onParent(side2), 3, std::nullopt},
      {"past the canonical block's parent", onParent(canon3), 4, std::nullopt},
      {"a call at the side block, past it", c.env.chain->callHashes(side2.header), 3, std::nullopt},
  };
  auto st = c.env.chain->state();
  ASSERT_TRUE(st);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    eth::vm::Evm evm(*st, eth::vm::Rules::Istanbul, eth::vm::TxContext{}, row.hashes.blockHash, row.hashes.ancestor);
    auto named = evm.ancestorHash(row.block);
    const Bytes input = callUintAt(c.target, row.block);
    auto r = ec.RunIn(input, evm);
    if (!row.named) {
      ASSERT_FALSE(named);
      EXPECT_TRUE(named.error().is(eth::ErrorKind::MachineFault)) << named.error().message;
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(eth::ErrorKind::MachineFault)) << r.error().message;
      EXPECT_NE(r.error().message.find("is past block"), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(*named, *row.named);
    if (row.reverts) {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().is(eth::ErrorKind::MachineFault)) << r.error().message;
      EXPECT_EQ(r.error().message, "execution reverted");
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->at(31), 100);
    }
    // On the canonical chain the answer is the one the block's number gives.
    if (c.env.chain->getHeaderByNumber(row.block)->hash() == *row.named) {
      auto byNumber = ec.Run(input);
      EXPECT_EQ(byNumber.has_value(), r.has_value());
      if (byNumber && r) {
        EXPECT_EQ(*byNumber, *r);
      }
    }
  }
}

}  // namespace
}  // namespace vyn::server::precomp
