#pragma once
// For test programs: an api::Backend over the test chain of eth/core's test Env; its pool only records what it
// is given, with the sender it recovers once as it takes each in (none: no valid signature).
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "eth/api/apis.hpp"
#include "eth/api/backend.hpp"
#include "eth/common/hexutil.hpp"
#include "eth/rpc/client.hpp"
#include "eth/types/contract_address.hpp"
#include "eth/engines/test_env.hpp"

namespace eth::api::testing {

using namespace eth::engines::testing;

struct TestBackend : Backend {
  Env env;
  std::vector<Transaction> sent;
  std::map<Hash, Address> senders;
  event::Feed<core::NewTxsEvent> txFeed;
  std::shared_ptr<accounts::KeyStore> ks;
  bool insecure = false;
  TestBackend() {
    char tmpl[] = "/tmp/vyn-api-ks-XXXXXX";
    ks = std::make_shared<accounts::KeyStore>(mkdtemp(tmpl), 4096, 6);
  }
  ~TestBackend() override { std::filesystem::remove_all(ks->dir()); }
  core::BlockChain& chain() override { return *env.chain; }
  uint64_t networkId() const override { return 955101; }
  std::optional<Pending> pending() override { return std::nullopt; }
  size_t maxSent = SIZE_MAX;  // the pool forgets its oldest past this many (long runs such as fuzzing)
  Result<void> sendTx(const Transaction& tx) override {
    if (sent.size() >= maxSent) {
      senders.erase(sent.front().hash());
      sent.erase(sent.begin());
    }
    sent.push_back(tx);
    if (auto from = recoverSender(tx)) senders[tx.hash()] = *from;
    txFeed.send(core::NewTxsEvent{{tx}});
    return {};
  }
  std::optional<core::PooledTx> poolTransaction(const Hash& h) override {
    auto from = senders.find(h);
    if (from == senders.end()) return std::nullopt;  // a real pool refuses what has no sender
    for (auto& t : sent)
      if (t.hash() == h) return core::PooledTx{t, from->second};
    return std::nullopt;
  }
  uint64_t poolNonce(const Address& a) override { return env.chain->state()->getNonce(a); }
  PoolContent poolContent() override {
    PoolContent pc;
    // A transaction without a valid signature has no sender: a real pool refuses it, this one skips it here.
    for (auto& t : sent)
      if (auto from = senders.find(t.hash()); from != senders.end()) pc.pending[from->second].push_back(t);
    return pc;
  }
  uint256 suggestGasPrice() override { return uint256(1000000000); }
  std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) override {
    return txFeed.subscribe(ch);
  }
  std::optional<Address> coinbase() override { return env.addr; }
  bool mining() override { return false; }
  std::shared_ptr<accounts::KeyStore> keyStore() override { return ks; }
  bool insecureUnlockAllowed() const override { return insecure; }
};

// Two blocks on the test chain's genesis: a transfer in block 1, a call of the log contract in block 2.
inline std::vector<Block> addTransferAndLogBlocks(TestBackend& b) {
  auto blocks = b.env.makeBlocks(b.env.chain->genesis(), 2, [&](core::BlockGen& g) {
    if (g.index() == 0) (void)g.addTx(signedTx(b.env.key, 0, addressOf(b.env.key2), ether(1)));
    else (void)g.addTx(logTx(b.env.key, 1));
  });
  if (auto n = b.env.chain->insertChain(blocks); !n) throw std::runtime_error(n.error().message);
  return blocks;
}

// The standard APIs over a TestBackend holding the two blocks of addTransferAndLogBlocks, called in process.
struct ApiFixture {
  std::shared_ptr<TestBackend> b = std::make_shared<TestBackend>();
  std::shared_ptr<StandardAPIs> apis = std::make_shared<StandardAPIs>(b);
  std::shared_ptr<rpc::Server> server = std::make_shared<rpc::Server>();
  std::shared_ptr<rpc::Client> client;
  std::vector<Block> blocks = addTransferAndLogBlocks(*b);
  ApiFixture() {
    for (auto& a : apis->apis()) server->registerAPI(a);
    client = rpc::dialInProc(server);
  }
  nlohmann::json call(const std::string& m, std::vector<std::string> p = {}) {
    auto r = client->call(m, p);
    if (!r) throw std::runtime_error(m + ": " + r.error().message);
    return nlohmann::json::parse(*r);
  }
  // The contract the side block deploys: it answers 42 (a 32-byte word) to any call.
  Address answers42() const { return CreateAddress(b->env.addr, 1); }
  // Inserts a side block at height 2 (a tie: the head stays) and returns it: it deploys answers42() and gives
  // key2 5 ether more than block 1 left it.
  Block addSideBlock() {
    auto& e = b->env;
    auto side = e.makeBlocks(blocks[0], 1, [&](core::BlockGen& g) {
      // PUSH1 0x2a PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN, deployed by code that returns those 10 bytes.
      const Bytes code = *fromHex("600a80600b6000396000f3" "602a60005260206000f3");
      if (!g.addTx(signedTx(e.key, 1, std::nullopt, 0, 1337, uint256(1000000000), 100'000, code)) ||
          !g.addTx(signedTx(e.key, 2, addressOf(e.key2), ether(5))))
        throw std::runtime_error("side block transactions refused");
    });
    if (auto n = e.chain->insertChain(side); !n) throw std::runtime_error(n.error().message);
    if (e.chain->currentBlock().hash() != blocks[1].hash()) throw std::runtime_error("the side block became the head");
    return side[0];
  }
};

}  // namespace eth::api::testing
