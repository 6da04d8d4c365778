/*
 * Replays blockchain test fixtures through a real chain object and gathers the outcome in a
 * Summary. Paths become JSON files and files become named tests; a test that passes the skip and
 * network filters gets its own in-memory store, where the genesis is written first, the chain is
 * opened on it, the blocks go in one by one, and the final head and state are compared. The
 * fixture readers and the checks report trouble by throwing Mismatch, which is caught per test, so
 * the next test still runs.
 */
#include "tools/blocktest/runner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/engines/ethash_rules.hpp"
#include "eth/core/blockchain.hpp"
#include "eth/core/genesis.hpp"
#include "eth/db/kv.hpp"
#include "eth/state/statedb.hpp"

namespace vyn::tools::blocktest {

namespace fs = std::filesystem;
using nlohmann::json;

// The list is a function-local static, so the returned reference stays valid for the whole run.
// While it is empty, only Options::exclude leaves tests out by name.
const std::vector<std::pair<std::string, std::string>>& skipList() {
  static const std::vector<std::pair<std::string, std::string>> kSkips = {};
  return kSkips;
}

namespace {

// A fixture failure: what went wrong, as one line.
struct Mismatch {
  std::string what;
};

// Quantities of the fixtures are hex with "0x" and may carry leading zeros ("0x020000").
eth::uint256 quantity(const json& j) {
  std::string s = j.get<std::string>();
  if (s.starts_with("0x") || s.starts_with("0X")) s = s.substr(2);
  // Leading zeros go before parsing: "0x020000" becomes "20000", which is 131072. With no other
  // digit left, as in "0x" or "0x00", the value is zero.
  const size_t nz = s.find_first_not_of('0');
  auto v = eth::uint256::fromHex(nz == std::string::npos ? "0" : s.substr(nz));
  if (!v) throw Mismatch{"not a 256-bit quantity: " + j.get<std::string>()};
  return *v;
}

uint64_t quantity64(const json& j) {
  const eth::uint256 v = quantity(j);
  // Checked before low64, which would otherwise drop the upper bits of a larger value without
  // notice.
  if (!v.fitsU64()) throw Mismatch{"not a 64-bit quantity: " + j.get<std::string>()};
  return v.low64();
}

eth::Bytes data(const json& j) {
  auto b = eth::fromHex0x(j.get<std::string>());
  if (!b) throw Mismatch{"not hex data: " + j.get<std::string>()};
  return std::move(*b);
}

eth::Hash hash32(const json& j) {
  const eth::Bytes b = data(j);
  // The copy below writes as many bytes as the input holds, so any other length has to be turned
  // away first.
  if (b.size() != 32) throw Mismatch{"not a 32-byte hash: " + j.get<std::string>()};
  eth::Hash h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// Reads both the "pre" and the "postState" objects, so the two are parsed by the same rules. Each
// account needs balance, nonce, code and storage; at() throws a JSON error when one is absent.
std::map<eth::Address, eth::core::GenesisAccount> accounts(const json& j) {
  std::map<eth::Address, eth::core::GenesisAccount> out;
  for (const auto& [addr, acc] : j.items()) {
    eth::core::GenesisAccount a;
    a.balance = quantity(acc.at("balance"));
    a.nonce = quantity64(acc.at("nonce"));
    a.code = data(acc.at("code"));
    for (const auto& [k, v] : acc.at("storage").items()) {
      // The slot key is a JSON object key, a plain string, and is wrapped in json so that quantity
      // can read it. Going through a number makes "0x1" and "0x01" the same 32-byte slot; if both
      // occur, the later one wins.
      const eth::uint256 key = quantity(json(k)), value = quantity(v);
      eth::Hash hk, hv;
      key.store32(hk.data());
      value.store32(hv.data());
      a.storage[hk] = hv;
    }
    out.emplace(eth::HexToAddress(addr), std::move(a));
  }
  return out;
}

eth::core::Genesis genesisOf(const json& tc) {
  const json& h = tc.at("genesisBlockHeader");
  eth::core::Genesis g;
  // Each test gets this same chain config. The network name only selects tests in runFile and is
  // not passed on to here.
  g.config = eth::params::ChainConfig::allAtGenesis(1);
  const eth::Bytes nonce = data(h.at("nonce"));
  if (nonce.size() != 8) throw Mismatch{"genesis nonce is not 8 bytes"};
  // The first byte ends up highest: 00 00 00 00 00 00 01 02 gives 0x0102, which is 258.
  for (uint8_t b : nonce) g.nonce = (g.nonce << 8) | b;
  g.timestamp = quantity64(h.at("timestamp"));
  g.extraData = data(h.at("extraData"));
  g.gasLimit = quantity64(h.at("gasLimit"));
  g.difficulty = quantity(h.at("difficulty"));
  g.mixHash = hash32(h.at("mixHash"));
  g.coinbase = eth::HexToAddress(h.at("coinbase").get<std::string>());
  // These header fields are copied as well because runTest compares the hash of the built genesis
  // with the one in the fixture.
  g.number = quantity64(h.at("number"));
  g.gasUsed = quantity64(h.at("gasUsed"));
  g.parentHash = hash32(h.at("parentHash"));
  g.alloc = accounts(tc.at("pre"));
  return g;
}

// Every account of want against the state, then the whole state by its root (which also catches accounts
// the state has and want does not).
void checkState(eth::state::StateDB& st, const json& want) {
  const auto post = accounts(want);
  // Accounts are compared field by field before the root, because a differing root alone would not
  // tell which account or slot is wrong.
  for (const auto& [addr, acc] : post) {
    const std::string a = addr.lowerHex();
    if (!st.exist(addr)) throw Mismatch{"account " + a + " missing"};
    if (st.getBalance(addr) != acc.balance)
      throw Mismatch{"account " + a + " balance " + st.getBalance(addr).toDecimal() + " want " + acc.balance.toDecimal()};
    if (st.getNonce(addr) != acc.nonce)
      throw Mismatch{"account " + a + " nonce " + std::to_string(st.getNonce(addr)) + " want " + std::to_string(acc.nonce)};
    if (st.getCode(addr) != acc.code) throw Mismatch{"account " + a + " code differs"};
    for (const auto& [k, v] : acc.storage) {
      const eth::uint256 have = st.getState(addr, eth::uint256::load32(k.data()));
      if (have != eth::uint256::load32(v.data()))
        throw Mismatch{"account " + a + " storage " + k.hex() + " = " + have.toDecimal() + " want " +
                       eth::uint256::load32(v.data()).toDecimal()};
    }
  }
  // The wanted root comes from building a throwaway genesis block whose only content is the
  // expected accounts; just its state root is used.
  eth::core::Genesis expected;
  expected.alloc = post;
  auto b = expected.toBlock(nullptr);
  if (!b) throw Mismatch{"post-state: " + b.error().message};
  const eth::Hash root = st.intermediateRoot(true);
  // By now each listed account and slot has matched, so a difference here points to something the
  // fixture does not list, be it an account or a further storage slot of a listed one.
  if (root != b->header.root)
    throw Mismatch{"state root " + root.hex() + " want " + b->header.root.hex() + " (accounts beyond the post-state)"};
}

// Runs one test; throws Mismatch (or a JSON error for a malformed fixture) when it fails.
void runTest(const json& tc, std::vector<std::string>* refusals) {
  // A fresh store for each test keeps tests independent. It is declared before the chain, so it is
  // destroyed after it.
  eth::db::MemoryDB store;
  const eth::core::Genesis genesis = genesisOf(tc);
  auto setup = eth::core::setupGenesisBlock(store, &genesis);
  if (!setup) throw Mismatch{"genesis: " + setup.error().message};
  const eth::Hash wantGenesis = hash32(tc.at("genesisBlockHeader").at("hash"));
  // Comparing here separates a misread header or pre-state from a fault in block import, before
  // any block is run.
  if (setup->genesisHash != wantGenesis)
    throw Mismatch{"genesis hash " + setup->genesisHash.hex() + " want " + wantGenesis.hex()};

  eth::core::BlockChainOptions bopts;
  bopts.retryFutureBlocks = false;
  // An empty callback keeps the chain's own messages out of the tool's output.
  bopts.log = [](std::string_view, std::string_view, const std::vector<std::pair<std::string, std::string>>&) {};
  auto chain = eth::core::BlockChain::open(store, std::make_shared<eth::engines::EthashRules>(), std::move(bopts));
  if (!chain) throw Mismatch{"open chain: " + chain.error().message};
  eth::core::BlockChain& bc = **chain;

  const json& blocks = tc.at("blocks");
  for (size_t i = 0; i < blocks.size(); ++i) {
    const json& entry = blocks[i];
    // Counts the position in the fixture's list from 1, which need not be the block's number when
    // the list holds competing branches.
    const std::string label = "block " + std::to_string(i + 1);
    // The presence of the key alone decides that the block must be refused. Its text is only shown
    // in messages and is not compared with the error the chain gives.
    const bool refuse = entry.contains("expectException");
    const std::string expected = refuse ? entry["expectException"].get<std::string>() : std::string();
    auto raw = eth::fromHex0x(entry.at("rlp").get<std::string>());
    std::optional<eth::Block> block;
    std::string error;
    if (!raw) {
      error = "rlp is not hex";
    } else if (auto b = eth::Block::decode(*raw); !b) {
      error = "rlp: " + b.error().message;
    } else {
      block = std::move(*b);
    }
    // A block that cannot even be decoded counts as refused if the test wants a refusal. The chain
    // was not touched then, so the head needs no check.
    if (!block) {
      if (!refuse) throw Mismatch{label + ": " + error};
      if (refusals) refusals->push_back(label + " (" + expected + "): " + error);
      continue;
    }
    const eth::Hash headBefore = bc.currentBlock().hash();
    auto r = bc.insertChain({*block});
    if (refuse) {
      if (r) throw Mismatch{label + " imported, want it refused (" + expected + ")"};
      // Recorded before the two checks below, so the refusal is listed even when one of them fails
      // the test.
      if (refusals) refusals->push_back(label + " (" + expected + "): " + r.error().message);
      // An error from insertChain is not enough: the refused block must leave the head where it
      // was and must not be stored with its state.
      if (bc.currentBlock().hash() != headBefore) throw Mismatch{label + " refused, but the head moved"};
      if (bc.hasBlockAndState(block->hash(), block->number())) throw Mismatch{label + " refused, but stored"};
    } else {
      if (!r) throw Mismatch{label + " refused: " + r.error().message};
      // Success from insertChain is not enough either, since a block put aside for later has not
      // been imported.
      if (bc.futureBlockCount() != 0) throw Mismatch{label + " queued as a future block"};
    }
  }

  const eth::Block head = bc.currentBlock();
  const eth::Hash wantHead = hash32(tc.at("lastblockhash"));
  // Compared after the whole list, so it tests which branch the chain settled on, not just the
  // last block inserted.
  if (head.hash() != wantHead)
    throw Mismatch{"last block " + head.hash().hex() + " (#" + std::to_string(head.number()) + ") want " + wantHead.hex()};
  auto st = bc.stateAt(head.header.root);
  if (!st) throw Mismatch{"state of the head: " + st.error().message};
  checkState(*st, tc.at("postState"));
}

std::optional<std::string> skipReason(const std::string& name, const Options& opts) {
  // The run's own exclusions are searched first, so their reason is the one shown when a name is
  // in both lists.
  for (const auto& list : {&opts.exclude, &skipList()})
    for (const auto& [n, reason] : *list)
      if (name == n) return reason;
  return std::nullopt;
}

}  // namespace

Summary runFile(const fs::path& file, const Options& opts) {
  Summary sum;
  std::ifstream in(file);
  // The false turns parse exceptions off: bad JSON, or a file that cannot be opened, gives a
  // discarded value and is counted below as one failure.
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    ++sum.failed;
    sum.failures.push_back(file.generic_string() + ": not a JSON object");
    return sum;
  }
  for (const auto& [name, tc] : doc.items()) {
    if (auto why = skipReason(name, opts)) {
      sum.skipped.emplace_back(name, *why);
      continue;
    }
    // A test without a "network" entry reads as an empty name and is therefore skipped unless that
    // is what was asked for.
    const std::string network = tc.value("network", "");
    if (network != opts.network) {
      sum.skipped.emplace_back(name, "network " + network + ", not " + opts.network);
      continue;
    }
    std::string failure;
    std::vector<std::string> refusals;
    try {
      runTest(tc, opts.verbose ? &refusals : nullptr);
    } catch (const Mismatch& m) {
      failure = m.what;
    } catch (const std::exception& e) {  // malformed fixture JSON
      failure = std::string("fixture: ") + e.what();
    }
    for (auto& r : refusals) sum.refusals.push_back(file.filename().string() + " " + name + " " + r);
    // An empty text stands for success, so each way to fail has to leave a non-empty message.
    if (failure.empty()) {
      ++sum.passed;
    } else {
      ++sum.failed;
      sum.failures.push_back(file.filename().string() + " " + name + ": " + failure);
    }
  }
  return sum;
}

Summary runPaths(const std::vector<fs::path>& paths, const Options& opts) {
  Summary all;
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    if (fs::is_directory(p)) {
      auto below = eth::testing::jsonFiles(p);
      files.insert(files.end(), below.begin(), below.end());
    } else if (fs::is_regular_file(p)) {
      files.push_back(p);
    } else {
      // A path that does not exist counts as a failure, so a mistyped folder cannot end in a
      // successful run.
      ++all.failed;
      all.failures.push_back(p.generic_string() + ": no such file or folder");
    }
  }
  for (const auto& f : files) {
    Summary r = runFile(f, opts);
    all.passed += r.passed;
    all.failed += r.failed;
    all.failures.insert(all.failures.end(), r.failures.begin(), r.failures.end());
    all.skipped.insert(all.skipped.end(), r.skipped.begin(), r.skipped.end());
    all.refusals.insert(all.refusals.end(), r.refusals.begin(), r.refusals.end());
  }
  return all;
}

}  // namespace vyn::tools::blocktest
