// Three validators with one-second blocks, each serving its own JSON-RPC endpoint to the ExternalCall contract
// at 0x..fd. Around a common head F, the validator c in turn at F + 1 is split off and seals its own block
// F + 1; on the other side a seals F + 1' setting slot 0 of a target T (after which T reverts), and b seals
// F + 2' holding a transaction that calls T through 0x..fd "at block F + 1": on that branch the call reverts,
// so the transaction ends with status 0. After the heal c must take the heavier branch, and runs F + 2' while
// its canonical block F + 1 is still its own, where T does not revert: the call must read the branch's block
// F + 1', not c's. Every node ends on the same blocks, and none calls a block bad (by the number on c's own
// chain, c finds "invalid gas used" in F + 2' and stays on its block F + 1 for good).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/types/contract_address.hpp"
#include "eth/vm/precompiles.hpp"
#include "src/server/precomp/call_input_testing.hpp"
#include "src/server/precomp/precomp.hpp"
#include "tests/network/testing.hpp"

namespace {

using namespace std::chrono_literals;
using eth::Bytes;
using eth::testing::eventually;
using vyn::server::precomp::testing::callUintAt;
using vyn::tests::network::Network;
using vyn::tests::network::NodeProc;
using Group = std::vector<NodeProc*>;

// A target that reverts once its slot 0 is set; a call with any data sets it.
//   CALLDATASIZE PUSH1 set JUMPI  PUSH1 0 SLOAD ISZERO PUSH1 ok JUMPI  PUSH1 0 DUP1 REVERT
//   set: JUMPDEST PUSH1 1 PUSH1 0 SSTORE STOP   ok: JUMPDEST STOP
// deployed by code that returns those 24 bytes.
const Bytes kRevertsOnceSet = *eth::fromHex("601880600b6000396000f3" "36600f5760005415601657600080fd5b6001600055005b00");

class BranchCall : public Network {
 protected:
  void SetUp() override {
    Network::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"n0", "n1", "n2"}) {
      nodes_.push_back(std::make_unique<NodeProc>(tmp.path(), name));
      nodes_.back()->addArgs({"--external-call"});
      all_.push_back(nodes_.back().get());
      signers_.push_back(nodes_.back().get());
    }
    inTurnOrder_ = all_;  // signer i of the ascending address list is in turn at blocks i mod 3
    std::sort(inTurnOrder_.begin(), inTurnOrder_.end(),
              [](const NodeProc* x, const NodeProc* y) { return x->address() < y->address(); });
  }
  void TearDown() override {
    for (auto* n : all_) n->stop();
  }

  // Stops every node, then starts each group with the group's other members as its only static peers.
  void run(const std::vector<Group>& groups, bool seal) {
    for (auto* n : all_) n->stop();
    for (const auto& g : groups)
      for (auto* n : g) {
        std::vector<const NodeProc*> statics;
        for (auto* o : g)
          if (o != n) statics.push_back(o);
        ASSERT_NO_FATAL_FAILURE(n->start(statics, signers_, seal));
      }
  }
  static uint64_t height(NodeProc& n) { return n.height(); }
  static std::optional<std::string> oneHead(const Group& g) {
    const std::string first = g[0]->cmd("height");
    for (auto* n : g)
      if (n->cmd("height") != first) return std::nullopt;
    return first;
  }
  static std::string send(NodeProc& n, const eth::Transaction& tx) { return n.cmd("tx " + eth::toHex(tx.encode())); }
  std::string state() {
    std::string out;
    for (auto* n : all_)
      out += "\n  " + eth::toHex0x(n->address().view()).substr(0, 8) + ": " + n->cmd("height") + ", " + n->cmd("peers");
    return out;
  }

  std::vector<std::unique_ptr<NodeProc>> nodes_;
  Group all_, inTurnOrder_;
  std::vector<const NodeProc*> signers_;
};

TEST_F(BranchCall, ACallOnASideBranchReadsTheBranchsOwnBlock) {
  const auto key = eth::engines::testing::testKey(1);  // funded in the network's genesis
  const auto gwei = eth::uint256(1000000000);
  const eth::Address target = eth::CreateAddress(key.address(), 0);

  ASSERT_NO_FATAL_FAILURE(run({all_}, true));
  const auto deploy = eth::engines::testing::signedTx(key, 0, std::nullopt, 0, 1337, gwei, 200'000, kRevertsOnceSet);
  ASSERT_EQ(send(*all_[0], deploy), "ok " + eth::toHex(deploy.hash()));
  ASSERT_TRUE(eventually(
      [&] {
        for (auto* n : all_)
          if (n->cmd("status " + eth::toHex(deploy.hash())).rfind("status 1 ", 0) != 0) return false;
        return true;
      },
      60s))
      << "the target was not deployed" << state();

  // A common head F whose signer is not the one in turn at F + 1 (who must be able to seal F + 1 alone).
  uint64_t f = 0;
  NodeProc *a = nullptr, *b = nullptr, *c = nullptr;
  for (int attempt = 0; attempt < 10 && !c; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(run({all_}, false));
    std::optional<std::string> head;
    ASSERT_TRUE(eventually([&] { return (head = oneHead(all_)).has_value(); }, 60s)) << state();
    f = all_[0]->height();
    NodeProc* inTurn = inTurnOrder_[(f + 1) % 3];
    NodeProc* signer = nullptr;
    for (auto* n : all_)
      if (all_[0]->cmd("author " + std::to_string(f)) == "author " + eth::toHex0x(n->address().view())) signer = n;
    ASSERT_NE(signer, nullptr);
    if (signer != inTurn) {
      c = inTurn;
      b = signer;
      for (auto* n : all_)
        if (n != b && n != c) a = n;
      break;
    }
    ASSERT_NO_FATAL_FAILURE(run({all_}, true));
    ASSERT_TRUE(eventually([&] { return all_[0]->height() > f; }, 60s)) << state();
  }
  ASSERT_NE(c, nullptr) << "no head whose signer is out of turn at the next block";
  std::cout << "F = " << f << std::endl;

  // The split: c alone seals its own F + 1 in turn and then can seal no more.
  ASSERT_NO_FATAL_FAILURE(run({{a, b}, {c}}, false));
  const auto set = eth::engines::testing::signedTx(key, 1, target, 0, 1337, gwei, 100'000, Bytes{1});
  ASSERT_EQ(send(*a, set), "ok " + eth::toHex(set.hash()));
  ASSERT_EQ(c->cmd("seal"), "sealing");
  ASSERT_TRUE(eventually([&] { return c->height() == f + 1; }, 60s)) << state();
  // a seals F + 1' with the setting transaction, then waits (it signed the last block; b does not seal yet).
  ASSERT_EQ(a->cmd("seal"), "sealing");
  ASSERT_TRUE(eventually([&] { return b->cmd("status " + eth::toHex(set.hash())) == "status 1 block " + std::to_string(f + 1); },
                         60s))
      << state();
  // b seals F + 2' with the call of T at block F + 1, which reverts there: status 0.
  const auto call = eth::engines::testing::signedTx(key, 2, eth::vm::precompileAddress(vyn::server::precomp::kExternalCallByte), 0, 1337, gwei, 300'000,
                                                    callUintAt(target, uint32_t(f + 1)));
  ASSERT_EQ(send(*b, call), "ok " + eth::toHex(call.hash()));
  ASSERT_EQ(b->cmd("seal"), "sealing");
  const std::string sealedAsFailed = "status 0 block " + std::to_string(f + 2);
  ASSERT_TRUE(eventually([&] { return a->cmd("status " + eth::toHex(call.hash())) == sealedAsFailed; }, 60s))
      << b->cmd("status " + eth::toHex(call.hash())) << state();
  ASSERT_NE(c->hashAt(f + 1), a->hashAt(f + 1));
  // One block more, and the branch outweighs c's in-turn block F + 1 whoever was in turn at F + 2.
  ASSERT_TRUE(eventually([&] { return a->height() >= f + 3; }, 60s)) << state();

  // The heal: c takes the branch, the call answers there as it did on a and b.
  ASSERT_NO_FATAL_FAILURE(run({all_}, true));
  const bool took = eventually(
      [&] { return c->height() > f + 2 && c->cmd("status " + eth::toHex(call.hash())) == sealedAsFailed; }, 60s);
  EXPECT_TRUE(took) << "c did not take the branch" << state();
  ASSERT_NO_FATAL_FAILURE(run({all_}, false));
  std::optional<std::string> head;
  EXPECT_TRUE(eventually([&] { return (head = oneHead(all_)).has_value(); }, 60s)) << state();
  EXPECT_EQ(c->hashAt(f + 1), a->hashAt(f + 1));
  // No block was called bad, in the import of a fetched block or in a synchronisation.
  for (auto* n : all_) {
    const std::string log = n->log();
    for (const char* verdict : {"Bad block", "invalid gas used"})
      EXPECT_EQ(log.find(verdict), std::string::npos) << n->dir() << ":\n" << log.substr(log.find(verdict), 600);
  }
}

}  // namespace
