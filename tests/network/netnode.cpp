#include "tests/network/netnode.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "eth/core/chain_makers.hpp"
#include "eth/core/test_env.hpp"
#include "eth/crypto/node_key.hpp"
#include "eth/p2p/enode/enode.hpp"

namespace vyn::tests::network {

using namespace eth;

void MemoryPool::addRemotes(const std::vector<Transaction>& txs) {
  std::vector<Transaction> fresh;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : txs)
      if (txs_.emplace(t.hash(), t).second) fresh.push_back(t);
  }
  if (!fresh.empty()) feed_.send(core::NewTxsEvent{fresh});
}

std::optional<Transaction> MemoryPool::get(const Hash& h) const {
  std::lock_guard lk(mu_);
  auto it = txs_.find(h);
  if (it == txs_.end()) return std::nullopt;
  return it->second;
}

std::vector<Transaction> MemoryPool::pending() const {
  std::lock_guard lk(mu_);
  std::vector<Transaction> out;
  for (const auto& [h, t] : txs_) out.push_back(t);
  std::sort(out.begin(), out.end(), [](const Transaction& a, const Transaction& b) { return a.nonce < b.nonce; });
  return out;
}

std::shared_ptr<event::Subscription> MemoryPool::subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) {
  return feed_.subscribe(std::move(ch));
}

void MemoryPool::dropIncluded(const core::BlockChain& chain) {
  std::lock_guard lk(mu_);
  std::erase_if(txs_, [&](const auto& kv) { return chain.getTransactionLookup(kv.first).has_value(); });
}

Result<std::unique_ptr<NetNode>> NetNode::start(NetNodeConfig cfg) {
  std::unique_ptr<NetNode> n(new NetNode());
  n->cfg_ = std::move(cfg);
  std::error_code ec;
  std::filesystem::create_directories(n->cfg_.dataDir, ec);
  if (ec) return fail("data folder: " + ec.message());

  auto keyFile = n->cfg_.dataDir / "nodekey";
  std::optional<PrivateKey> key;
  if (std::filesystem::exists(keyFile)) {
    auto k = readNodeKeyFile(keyFile);
    if (!k) return std::unexpected(k.error());
    key = *k;
  } else {
    key = PrivateKey::generate();
    if (auto w = writeNodeKeyFile(keyFile, *key); !w) return std::unexpected(w.error());
  }

  auto store = db::LevelDB::open((n->cfg_.dataDir / "chaindata").string());
  if (!store) return std::unexpected(store.error());
  n->db_ = std::move(*store);
  core::Genesis genesis = core::testing::testGenesis({core::testing::testKey(1).address()});
  if (auto s = core::setupGenesisBlock(*n->db_, &genesis); !s) return std::unexpected(s.error());
  n->engine_ = std::make_shared<consensus::Faker>();
  // Blocks are one second apart whatever the pace of sealing: the clock of the chain checks is set far
  // ahead so that quickly sealed blocks are never held back as future blocks.
  auto farAhead = [] { return static_cast<uint64_t>(std::time(nullptr)) + 100'000'000; };
  n->engine_->setClock(farAhead);
  core::BlockChainOptions opts;
  opts.now = farAhead;
  opts.log = [](std::string_view level, std::string_view msg, const auto& fields) {
    std::cerr << level << " " << msg;
    for (const auto& [k, v] : fields) std::cerr << " " << k << "=" << v;
    std::cerr << "\n";
  };
  auto chain = core::BlockChain::open(*n->db_, n->engine_, opts);
  if (!chain) return std::unexpected(chain.error());
  n->chain_ = std::move(*chain);
  n->pool_ = std::make_shared<MemoryPool>();

  p2p::ethproto::HandlerConfig hc;
  hc.networkId = n->cfg_.networkId;
  hc.chain = n->chain_.get();
  hc.txPool = n->pool_;
  hc.syncInterval = std::chrono::milliseconds(500);
  hc.log = opts.log;
  n->handler_ = std::make_unique<p2p::ethproto::Handler>(hc);

  p2p::ServerConfig sc;
  sc.key = *key;
  sc.listenAddr = "127.0.0.1:" + std::to_string(n->cfg_.port);
  sc.dialInterval = std::chrono::milliseconds(300);
  for (const auto& url : n->cfg_.staticNodes) {
    auto node = p2p::enode::parseV4(url);
    if (!node) return fail("bootstrap URL invalid\n err = " + node.error().message);
    sc.staticNodes.push_back(*node);
  }
  sc.protocols.push_back(n->handler_->protocol());
  n->server_ = std::make_unique<p2p::Server>(std::move(sc));
  n->handler_->start();
  if (auto s = n->server_->start(); !s) return std::unexpected(s.error());
  if (n->cfg_.seal) n->sealer_ = std::jthread([p = n.get()](std::stop_token st) { p->sealLoop(st); });
  return n;
}

NetNode::~NetNode() { stop(); }

void NetNode::stop() {
  if (stopped_) return;
  stopped_ = true;
  sealer_.request_stop();
  if (sealer_.joinable()) sealer_.join();
  server_->stop();
  handler_->stop();
  chain_->stop();
}

// One block every period on top of the head, with the pool's transactions that apply, one second after
// its parent.
void NetNode::sealLoop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(m);
      cv.wait_for(lk, st, cfg_.period, [] { return false; });
    }
    if (st.stop_requested()) return;
    Block parent = chain_->currentBlock();
    auto txs = pool_->pending();
    auto blocks = core::generateChain(chain_->config(), parent, *engine_, *db_, 1, [&](core::BlockGen& g) {
      g.setCoinbase(core::testing::testKey(9).address());
      g.offsetTime(-9);
      for (const auto& tx : txs) (void)g.addTx(tx);  // ones with the wrong nonce are left out
    });
    if (!blocks) {
      std::cerr << "error sealing failed: " << blocks.error().message << "\n";
      continue;
    }
    if (auto r = chain_->insertChain(*blocks); !r) std::cerr << "error sealed block refused: " << r.error().message << "\n";
    pool_->dropIncluded(*chain_);
  }
}

}  // namespace vyn::tests::network
