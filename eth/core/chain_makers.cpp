/*
 * Builds a run of blocks on a parent: each takes its header fields from the block before, opens
 * the state at that block's root, lets a callback add transactions through BlockGen, and is then
 * assembled by the engine. The state commit ends each round, because the next block opens its
 * state at the new root. Blocks are returned, not stored, so a reader keeps their headers in
 * memory and puts them in front of the store for the engine and for ancestor lookups.
 */
#include "eth/core/chain_makers.hpp"

#include <map>

#include "eth/core/block_validator.hpp"
#include "eth/core/rawdb.hpp"
#include "eth/core/state_processor.hpp"

namespace eth::core {
namespace {

// The engine's view while generating: the generated headers, then the store.
class GenReader final : public consensus::ChainHeaderReader {
 public:
  GenReader(const params::ChainConfig& c, db::KeyValueStore& db, const Header& parent) : config_(c), db_(db), last_(parent) {
    // The parent counts as generated, so it is found even when the store lacks its header.
    add(parent);
  }
  void add(const Header& h) {
    byHash_[h.hash()] = h;
    last_ = h;
  }
  const params::ChainConfig& config() const override { return config_; }
  Header currentHeader() const override { return last_; }
  std::optional<Header> getHeader(const Hash& hash, uint64_t number) const override {
    if (auto it = byHash_.find(hash); it != byHash_.end()) return it->second;
    return rawdb::readHeader(db_, hash, number);
  }
  std::optional<Header> getHeaderByNumber(uint64_t number) const override {
    for (const auto& [_, h] : byHash_)
      if (h.number == number) return h;
    auto hash = rawdb::readCanonicalHash(db_, number);
    if (!hash) return std::nullopt;
    return rawdb::readHeader(db_, *hash, number);
  }
  std::optional<Header> getHeaderByHash(const Hash& hash) const override {
    if (auto it = byHash_.find(hash); it != byHash_.end()) return it->second;
    auto n = rawdb::readHeaderNumber(db_, hash);
    if (!n) return std::nullopt;
    return rawdb::readHeader(db_, hash, *n);
  }

 private:
  const params::ChainConfig& config_;
  db::KeyValueStore& db_;
  Header last_;
  std::map<Hash, Header> byHash_;
};

}  // namespace

Result<void> BlockGen::addTx(const Transaction& tx) {
  if (!gasLeft_) gasLeft_ = header_.gasLimit;
  // The pool is a local copy, written back only when the transaction succeeds, so a refused one
  // leaves gasLeft_ as it was.
  GasPool gp(*gasLeft_);
  auto r = applyTransaction(*config_, ChainHashes{{}, ancestor_}, header_.coinbase, gp, *state_, header_, tx, usedGas_, uint32_t(txs_.size()));
  if (!r) return std::unexpected(r.error());
  gasLeft_ = gp.gas();
  txs_.push_back(tx);
  receipts_.push_back(std::move(*r));
  return {};
}

Result<std::vector<Block>> generateChain(const params::ChainConfig& config, const Block& parent, consensus::Engine& engine,
                                         db::KeyValueStore& db, int n, const std::function<void(BlockGen&)>& gen) {
  std::vector<Block> out;
  GenReader reader(config, db, parent.header);
  Block prev = parent;
  for (int i = 0; i < n; ++i) {
    auto st = state::StateDB::open(&db, prev.header.root);
    if (!st) return std::unexpected(st.error());
    BlockGen g;
    g.index_ = i;
    g.config_ = &config;
    g.state_ = &*st;
    Header& h = g.header_;
    h.parentHash = prev.hash();
    h.coinbase = prev.header.coinbase;
    h.number = prev.number() + 1;
    h.time = prev.header.time + 10;
    h.gasLimit = prev.header.gasLimit;
    auto diff = engine.calcDifficulty(reader, h.time, prev.header);
    h.difficulty = diff ? *diff : uint256(1);
    // Walks back by parent hash, so it follows this branch and not the canonical one. With block 5
    // being built, top is 4: asking for 4 returns the parent hash with no read, and asking for 2
    // reads headers 4 and 3 and returns the parent hash of 3.
    g.ancestor_ = [&reader, parent = h.parentHash, top = h.number - 1](uint64_t n) -> Result<Hash> {
      if (n > top) return fail(ErrorKind::MachineFault, "block " + std::to_string(n) + " is past the chain asked");
      Hash at = parent;
      for (uint64_t i = top; i > n; --i) {
        auto hdr = reader.getHeader(at, i);
        if (!hdr) return fail(ErrorKind::MachineFault, "missing block " + std::to_string(i));
        at = hdr->parentHash;
      }
      return at;
    };
    // The callback may be empty, which gives blocks without transactions; usedGas_ is final only
    // once it has returned.
    if (gen) gen(g);
    h.gasUsed = g.usedGas_;
    auto block = engine.finalizeAndAssemble(reader, h, *st, g.txs_, {}, g.receipts_);
    if (!block) return std::unexpected(block.error());
    if (auto r = st->commit(config.isEIP158(h.number)); !r) return std::unexpected(r.error());
    reader.add(block->header);
    prev = *block;
    out.push_back(std::move(*block));
  }
  return out;
}

}  // namespace eth::core
