// The chain below a read-only call (BlockChain::callHashes): read only when the execution asks for an ancestor,
// and then the chain of the block the call is made at, a side branch's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "eth/core/blockchain.hpp"
#include "eth/core/call_estimate.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/vm/evm.hpp"

namespace eth::core {
namespace {

using engines::testing::Env;

// A store in memory that keeps the keys read from it.
class ReadLog final : public db::KeyValueStore {
 public:
  Result<std::optional<Bytes>> get(BytesView key) const override {
    note(key);
    return inner_.get(key);
  }
  Result<bool> read(BytesView key, const std::function<void(BytesView)>& use) const override {
    note(key);
    return inner_.read(key, use);
  }
  Result<bool> has(BytesView key) const override {
    note(key);
    return inner_.has(key);
  }
  Result<void> put(BytesView key, BytesView value) override { return inner_.put(key, value); }
  Result<void> del(BytesView key) override { return inner_.del(key); }
  Result<void> write(const db::Batch& batch) override { return inner_.write(batch); }
  std::unique_ptr<db::Iterator> newIterator(BytesView prefix, BytesView start) const override {
    return inner_.newIterator(prefix, start);
  }

  void clear() {
    std::lock_guard l(mu_);
    keys_.clear();
  }
  // Reads of any block header ("h" num hash) since the last clear.
  size_t headerReads() const {
    std::lock_guard l(mu_);
    return size_t(std::count_if(keys_.begin(), keys_.end(), [](const Bytes& k) { return k.size() == 41 && k[0] == 'h'; }));
  }
  // Reads of the header of the block with this header since the last clear.
  size_t readsOf(const Header& h) const {
    Bytes key{uint8_t('h')};
    for (int i = 7; i >= 0; --i) key.push_back(uint8_t(h.number >> (8 * i)));
    const Hash hash = h.hash();
    key.insert(key.end(), hash.begin(), hash.end());
    std::lock_guard l(mu_);
    return size_t(std::count(keys_.begin(), keys_.end(), key));
  }

 private:
  void note(BytesView key) const {
    std::lock_guard l(mu_);
    keys_.emplace_back(key.begin(), key.end());
  }
  db::MemoryDB inner_;
  mutable std::mutex mu_;
  mutable std::vector<Bytes> keys_;
};

// Canonical 1, 2, 3; a side block 2' on 1; a block being assembled on 2' (not stored). A call made at each
// reads no header unless it asks for an ancestor; one that asks gets its block's own chain, and learns whether
// its block is stored once (the block's header is read once for that, and again only by a walk that passes
// over it).
TEST(CallHashes, TheChainIsReadOnlyForAnAncestorAskedAndIsTheBlocksOwn) {
  ReadLog store;
  Env env(&store);
  auto transfer = [&](uint64_t value) {
    return [&env, value](BlockGen& g) {
      ASSERT_TRUE(g.addTx(engines::testing::signedTx(env.key, g.txNonce(env.addr), env.key2.address(), value)));
    };
  };
  const auto canon = env.makeBlocks(env.chain->genesis(), 3, transfer(1));
  const auto side = env.makeBlocks(canon[0], 1, transfer(2));
  ASSERT_TRUE(env.chain->insertChain(canon));
  ASSERT_TRUE(env.chain->insertChain(side));
  ASSERT_EQ(env.chain->currentHeader().hash(), canon[2].hash());
  const Header& side2 = side[0].header;
  Header assembled = side2;
  assembled.parentHash = side2.hash();
  assembled.number = 3;
  assembled.time = side2.time + 1;

  struct Row {
    std::string name;
    Header at;
    std::optional<uint64_t> ask;  // none: a call that asks for no ancestor
    std::optional<Hash> want;     // none: a machine fault (past the call's chain)
    size_t ownReads = 0;          // reads of the header of the block the call is made at
  };
  const std::vector<Row> rows = {
      {"a call at the head", canon[2].header, std::nullopt, std::nullopt, 0},
      {"a call at the side block", side2, std::nullopt, std::nullopt, 0},
      {"a call on the block being assembled", assembled, std::nullopt, std::nullopt, 0},
      {"the head asks below it", canon[2].header, 2, canon[1].hash(), 1},
      {"the head asks for itself", canon[2].header, 3, canon[2].hash(), 1},
      {"the side block asks for itself", side2, 2, side[0].hash(), 1},
      {"the side block asks below it (the walk passes over it)", side2, 1, canon[0].hash(), 3},
      {"the assembled block asks for its parent, the side block", assembled, 2, side[0].hash(), 1},
      {"the assembled block asks for the common block", assembled, 1, canon[0].hash(), 1},
      {"the assembled block asks for its own number", assembled, 3, std::nullopt, 1},
  };
  auto st = env.chain->state();
  ASSERT_TRUE(st);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store.clear();
    const ChainHashes hashes = env.chain->callHashes(row.at);
    if (!row.ask) {
      CallEnv ce;
      ce.block.number = row.at.number;
      ce.block.timestamp = row.at.time;
      ce.block.gasLimit = row.at.gasLimit;
      ce.blockHash = hashes.blockHash;
      ce.ancestor = hashes.ancestor;
      CallArgs args;
      args.from = env.addr;
      args.to = engines::testing::kLogContract;
      args.data = Bytes{1};
      auto r = doCall(*st, ce, args);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(r->failed());
      EXPECT_EQ(store.headerReads(), 0u);
      continue;
    }
    vm::Evm evm(*st, vm::Rules::Istanbul, vm::TxContext{}, hashes.blockHash, hashes.ancestor);
    for (int time = 0; time < 2; ++time) {
      auto got = evm.ancestorHash(*row.ask);
      if (!row.want) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(ErrorKind::MachineFault)) << got.error().message;
        continue;
      }
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *row.want);
    }
    EXPECT_EQ(store.readsOf(row.at), row.ownReads);
  }
}

}  // namespace
}  // namespace eth::core
