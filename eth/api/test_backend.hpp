#pragma once
// For test programs: an api::Backend over the test chain of eth/core's test Env; its pool only records what it
// is given, with the sender it recovers once as it takes each in (none: no valid signature).
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "eth/api/backend.hpp"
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
inline void addTransferAndLogBlocks(TestBackend& b) {
  auto blocks = b.env.makeBlocks(b.env.chain->genesis(), 2, [&](core::BlockGen& g) {
    if (g.index() == 0) (void)g.addTx(signedTx(b.env.key, 0, addressOf(b.env.key2), ether(1)));
    else (void)g.addTx(logTx(b.env.key, 1));
  });
  if (auto n = b.env.chain->insertChain(blocks); !n) throw std::runtime_error(n.error().message);
}

}  // namespace eth::api::testing
