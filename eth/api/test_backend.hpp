#pragma once
// For test programs: an api::Backend over the test chain of eth/core's test Env; its pool only records what it
// is given.
#include <filesystem>

#include "eth/api/backend.hpp"
#include "eth/engines/test_env.hpp"

namespace eth::api::testing {

using namespace eth::engines::testing;

struct TestBackend : Backend {
  Env env;
  std::vector<Transaction> sent;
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
  std::optional<std::pair<Block, state::StateDB>> pending() override { return std::nullopt; }
  Result<void> sendTx(const Transaction& tx) override {
    sent.push_back(tx);
    txFeed.send(core::NewTxsEvent{{tx}});
    return {};
  }
  std::optional<Transaction> poolTransaction(const Hash& h) override {
    for (auto& t : sent)
      if (t.hash() == h) return t;
    return std::nullopt;
  }
  uint64_t poolNonce(const Address& a) override { return env.chain->state()->getNonce(a); }
  PoolContent poolContent() override {
    PoolContent pc;
    for (auto& t : sent) pc.pending[*recoverSender(t)].push_back(t);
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

}  // namespace eth::api::testing
