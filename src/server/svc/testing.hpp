/*
 * Builds an in-process Ethereum node with a proof-of-authority chain, registers the service on it,
 * and gives tests handles to drive and inspect both. Control runs through Register, which creates
 * the node, keys, genesis and configuration, then Start, which starts the node and sealing, then
 * PostStart; Up does all three in that order. NodeSetup is read during Register, so later changes
 * to a test's own copy have no effect. When a test supplies a feed switch, the feeds the service
 * asks for share that one switch, which lets the test cut and count subscriptions from outside.
 */
#pragma once
// The node service's tests: a real node with the service registered on it (ServiceNode), the watchers' feed
// that a test can take down (FlakyFeed), and small helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eth/common/test_fixtures.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/ethclient/client.hpp"
#include "src/format/hash/hash.hpp"
#include "src/server/svc/service.hpp"
#include "tests/chainsim/memory_log.hpp"

namespace vyn::server::svc::testing {

using namespace std::chrono_literals;
using eth::Address;
namespace id = format::id;

inline constexpr uint64_t kChainId = 1337;

// Polls f about every 10 ms until it holds or the deadline passes. The closing call gives f a last
// chance after the deadline, so f runs at least once even with a deadline of zero.
template <class F>
inline bool eventually(F f, std::chrono::seconds deadline = 60s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The raw form is the code byte followed by the address bytes, so a 20-byte address gives a
// 21-byte ID.
inline id::ID idOf(id::Code code, const Address& a) {
  eth::Bytes raw{code};
  raw.insert(raw.end(), a.begin(), a.end());
  return id::ID(std::move(raw));
}

// Every digest byte is set to fill, so two fills give two distinct version hashes of the same
// content without any real data behind them.
inline std::string versionHash(const Address& content, uint8_t fill) {
  format::hash::Hash h;
  h.Type = {format::hash::Q, format::hash::Unencrypted};
  h.Digest = eth::Bytes(32, fill);
  h.Size = 1000;
  h.ID = idOf(id::Q, content);
  return h.String();
}

// The watchers' chain feed over the node's in-process RPC, which a test can take down: while down, new
// subscriptions fail and the live ones end.
class FlakyFeed final : public ChainFeed {
 public:
  // Kept outside the feed because a watcher makes a new feed on each retry, while the test needs
  // one lasting handle. The subscriptions count grows with each accepted subscription and is not
  // lowered when one ends, so a test can wait for it to rise to see a resubscription.
  struct Switch {
    std::atomic<bool> down{false};
    std::atomic<int> subscriptions{0};
    std::mutex mu;
    // Weak pointers, so that the switch does not keep a subscription alive after its watcher has
    // dropped it.
    std::vector<std::weak_ptr<eth::event::Subscription>> live;
    void takeDown() {
      down = true;
      std::lock_guard lk(mu);
      for (auto& w : live)
        if (auto s = w.lock()) s->unsubscribe();
      live.clear();
    }
  };
  FlakyFeed(std::shared_ptr<eth::rpc::Client> rpc, std::shared_ptr<Switch> sw)
      : c_(std::make_shared<eth::ethclient::Client>(std::move(rpc))), sw_(std::move(sw)) {}
  eth::Result<std::shared_ptr<eth::event::Subscription>> SubscribeNewHead(
      std::shared_ptr<eth::event::Chan<eth::Header>> sink) override {
    return track(c_->subscribeNewHead(std::move(sink)));
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> SubscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    return track(c_->subscribeFilterLogs(q, std::move(sink)));
  }
  // Plain reads do not consult the switch; they still reach the node while subscriptions are
  // refused.
  eth::Result<std::vector<eth::Log>> FilterLogs(const eth::bind::FilterQuery& q) override { return c_->filterLogs(q); }
  eth::Result<uint64_t> BlockNumber() override { return c_->blockNumber(); }
  void Close() override { c_->close(); }

 private:
  // Takes the result of a subscription already made on the node. While the feed is down that
  // subscription is ended again and an error returned, so the watcher sees a failed subscribe; an
  // error from the node itself passes through uncounted.
  eth::Result<std::shared_ptr<eth::event::Subscription>> track(eth::Result<std::shared_ptr<eth::event::Subscription>> s) {
    if (sw_->down) {
      if (s) (*s)->unsubscribe();
      return eth::fail("feed is down");
    }
    if (s) {
      std::lock_guard lk(sw_->mu);
      sw_->live.push_back(*s);
      ++sw_->subscriptions;
    }
    return s;
  }
  std::shared_ptr<eth::ethclient::Client> c_;
  std::shared_ptr<Switch> sw_;
};

struct NodeSetup {
  size_t kmsAccounts = 0;
  // The KMS keys are imported under "kms-pass" whatever is set here, so another value gives the
  // service a passphrase that does not open them.
  std::string kmsPassphrase = "kms-pass";
  // Any value below 1 makes watchAllEventLogs run without its log history.
  int64_t logHistory = -1;
  std::chrono::milliseconds initTimeout = 5s;
  int64_t initSpace = config::SpaceInitOff;
  std::string spaceId;
  std::string fabricUrl;  // the content node of the key manager; none: not configured
  Extensions ext;
  std::shared_ptr<FlakyFeed::Switch> feed;  // none: the node's own feed
};

// A node whose chain seals a block whenever transactions wait, with the service registered on it. The node
// account is the chain's first validator unless another zero validator is given to PostStart.
class ServiceNode {
 public:
  explicit ServiceNode(NodeSetup s = {}) : setup_(std::move(s)) {}
  // The node is closed in the destructor body, while all members still exist. This matters for the
  // data directory: dir_ is declared last and so is destroyed first.
  ~ServiceNode() {
    if (node) (void)node->close();
  }

  errors::Result<void> Register() {
    eth::node::Config nc;
    nc.dataDir = dir_.path();
    nc.useLightweightKDF = true;
    auto n = eth::node::Node::create(nc);
    if (!n) return std::unexpected(errors::Str(n.error().message));
    node = std::move(*n);
    auto ks = node->keyStore();
    EXPECT_TRUE(ks->ImportECDSA(nodeKey, "node-pass"));
    std::string kmsSetting;
    for (size_t i = 0; i < setup_.kmsAccounts; ++i) {
      kmsKeys.push_back(eth::engines::testing::testKey(uint8_t(10 + i)));
      EXPECT_TRUE(ks->ImportECDSA(kmsKeys.back(), "kms-pass"));
      // The list is built with spaces around the commas and a leading one, as in " A , B" for two
      // accounts, so the service has to cope with blanks in the setting.
      kmsSetting += (i ? " , " : " ") + eth::toChecksumHex(kmsKeys.back().address());
    }
    eth::service::Config sc;
    eth::core::Genesis g;
    g.config = eth::params::ChainConfig::allAtGenesis(kChainId);
    g.config.clique = eth::params::CliqueConfig{0, 30000};  // a block only when transactions wait
    g.gasLimit = 30'000'000;
    g.difficulty = eth::uint256(1);
    // The node account and each KMS account get a balance in the genesis block, so they can pay
    // for transactions from the first block on.
    g.alloc[nodeKey.address()].balance = eth::engines::testing::ether(1000000);
    for (const auto& k : kmsKeys) g.alloc[k.address()].balance = eth::engines::testing::ether(1000);
    sc.genesis = g;
    sc.minerGasFloor = sc.minerGasCeil = 30'000'000;
    auto e = eth::service::Ethereum::create(*node, sc);
    if (!e) return std::unexpected(errors::Str(e.error().message));
    chain = *e;

    cfg = std::make_shared<config::VynServerConfig>();
    cfg->InitDefaults();
    cfg->NetworkID = 955101;
    cfg->NodeAccount = eth::toChecksumHex(nodeKey.address());
    cfg->NodePassphrase = "node-pass";
    cfg->KmsAccount = kmsSetting;
    cfg->KmsPassphrase = setup_.kmsPassphrase;
    cfg->VynAddr = "127.0.0.1";
    cfg->VynPort = 0;
    cfg->InitInternKeyServer = true;
    cfg->InitSpaceMode = setup_.initSpace;
    cfg->SvcConfig->LogHistory = setup_.logHistory;
    cfg->SvcConfig->ApiRequestInitTimeout = setup_.initTimeout;
    cfg->SvcConfig->SpaceIdStr = setup_.spaceId;
    cfg->SvcConfig->FabricUrl = setup_.fabricUrl;
    Options o;
    o.lg = logs.lg();
    // Short delays keep reconnect tests quick: the watchers wait 20, 40, 80 and then 100 ms, since
    // the doubled 160 is cut to the maximum.
    o.resubscribeFirst = 20ms;
    o.resubscribeMax = 100ms;
    o.wait = trans::WaitOptions{20ms, 60s, 5s};
    if (setup_.feed) {
      auto sw = setup_.feed;
      eth::node::Node* raw = node.get();
      // Each call attaches a new RPC client to the node, because a watcher closes its feed after
      // every round. The node is captured as a raw pointer, so it has to outlive the service's use
      // of this factory.
      o.feed = [raw, sw] { return std::make_shared<FlakyFeed>(raw->attach(), sw); };
    }
    auto s = VynService::RegisterVynService(*node, cfg, setup_.ext, o);
    if (!s) return std::unexpected(s.error());
    svc = *s;
    return {};
  }

  // Starts the node (and so the service) and the sealing.
  void Start() {
    ASSERT_TRUE(node->start());
    chain->setEtherbase(nodeKey.address());
    ASSERT_TRUE(chain->startMining(1));
  }

  // Needs svc and chain from Register. Without an argument the node account is passed both as the
  // zero validator and as the second address.
  errors::Result<void> PostStart(std::optional<Address> zeroValidator = std::nullopt) {
    return svc->PostStart(zeroValidator.value_or(nodeKey.address()), nodeKey.address(), *chain);
  }

  // Registered, started and ready.
  void Up() {
    auto r = Register();
    ASSERT_TRUE(r) << errors::NoTraceText(r.error());
    Start();
    auto p = PostStart();
    ASSERT_TRUE(p) << errors::NoTraceText(p.error());
  }

  // Returns at most the first 100 contents. A failed index read gives an empty list too, so a test
  // cannot tell it from an empty library.
  std::vector<id::ID> contentsOf(const Address& space, const Address& lib) {
    auto page = svc->IndexDB()->GetContentObjs(idOf(id::QSpace, space), idOf(id::QLib, lib), 0, 100);
    return page ? page->ids : std::vector<id::ID>{};
  }
  std::string latestOf(const Address& content) {
    auto info = svc->IndexDB()->GetContentInfo(idOf(id::Q, content));
    if (!info || !*info) return "<none>";
    return format::hash::String((*info)->Latest);
  }
  trans::TransactionManager& tm() { return *svc->NodeTransMan(); }

  eth::PrivateKey nodeKey = eth::engines::testing::testKey(1);
  std::vector<eth::PrivateKey> kmsKeys;
  // Declared before node and svc, so it is destroyed after them and the logger handed to the
  // service stays valid while they shut down.
  tests::chainsim::MemoryLog logs;
  std::unique_ptr<eth::node::Node> node;
  std::shared_ptr<eth::service::Ethereum> chain;
  std::shared_ptr<config::VynServerConfig> cfg;
  std::shared_ptr<VynService> svc;

 private:
  NodeSetup setup_;
  eth::testing::TempDir dir_{"svc"};
};

}  // namespace vyn::server::svc::testing
