/*
 * Builds and tears down one in-process chain node from a configuration. Start assembles it bottom
 * up: data folder and key, database and genesis, engine, chain, pool, then the optional JSON-RPC
 * endpoint, the chain protocol handler and the peer server. Later parts hold references or raw
 * pointers into earlier ones, so the order of construction matters, and stop halts the parts in a
 * chosen order too. Sealing is a separate step, taken at the end of start or on a later call, and
 * the node key serves both as peer identity and as block signer.
 */
#include "tests/network/netnode.hpp"

#include <algorithm>
#include <iostream>

#include "eth/engines/test_env.hpp"
#include "eth/crypto/node_key.hpp"
#include "eth/p2p/enode/enode.hpp"
#include "eth/vm/precompiles.hpp"
#include "src/server/precomp/precomp.hpp"

namespace vyn::tests::network {

using namespace eth;

// Each node builds its genesis by itself, so equal input must give equal bytes, or the nodes would
// not share a chain. Sorting a copy makes the result independent of the order in which the
// validators were listed.
core::Genesis networkGenesis(const std::vector<Address>& validators, uint64_t period) {
  core::Genesis g = engines::testing::testGenesis({engines::testing::testKey(1).address()});
  g.config.clique = params::CliqueConfig{period, 30000, false};
  std::vector<Address> sorted = validators;
  std::sort(sorted.begin(), sorted.end());
  // Clique's genesis layout: 32 zero bytes, the signer addresses at 20 bytes each, then 65 zero
  // bytes where later blocks carry their seal. Two validators give 32 + 40 + 65 = 137 bytes.
  g.extraData.assign(32, 0);
  for (const auto& a : sorted) g.extraData.insert(g.extraData.end(), a.begin(), a.end());
  g.extraData.resize(g.extraData.size() + 65, 0);
  return g;
}

namespace {

// The standard namespaces' view of the node: its chain and pool; nothing assembled as pending, no accounts.
class NodeBackend final : public api::Backend {
 public:
  // Chain and pool are kept as references, so both must outlive this backend.
  NodeBackend(core::BlockChain& chain, core::TxPool& pool, uint64_t networkId, const std::filesystem::path& keys)
      : chain_(chain), pool_(pool), networkId_(networkId), keys_(std::make_shared<accounts::KeyStore>(keys, 4096, 6)) {}
  core::BlockChain& chain() override { return chain_; }
  uint64_t networkId() const override { return networkId_; }
  std::optional<api::Pending> pending() override { return std::nullopt; }
  Result<void> sendTx(const Transaction& tx) override { return pool_.add(tx, true); }
  std::optional<core::PooledTx> poolTransaction(const Hash&) override { return std::nullopt; }
  uint64_t poolNonce(const Address& a) override { return pool_.nonce(a); }
  api::PoolContent poolContent() override { return {}; }
  // A fixed price of 1 gwei, whatever the chain or the pool holds.
  uint256 suggestGasPrice() override { return uint256(1000000000); }
  std::shared_ptr<event::Subscription> subscribeNewTxs(std::shared_ptr<event::Chan<core::NewTxsEvent>> ch) override {
    return txs_.subscribe(std::move(ch));
  }
  std::optional<Address> coinbase() override { return std::nullopt; }
  bool mining() override { return false; }
  std::shared_ptr<accounts::KeyStore> keyStore() override { return keys_; }

 private:
  core::BlockChain& chain_;
  core::TxPool& pool_;
  uint64_t networkId_;
  std::shared_ptr<accounts::KeyStore> keys_;
  event::Feed<core::NewTxsEvent> txs_;
};

// ExternalCall asks nothing of the node's context.
struct NoContext final : vyn::server::precomp::IChainContext {
  int64_t CurrentBlock() const override { return 0; }
  uint64_t NetworkId() const override { return 0; }
};

// Every line of every level on standard error (the node's log).
void logLine(std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& fields) {
  // A call with one field prints as level, message, then key=value, all on one line.
  std::cerr << level << " " << msg;
  for (const auto& [k, v] : fields) std::cerr << " " << k << "=" << v;
  std::cerr << "\n";
}

}  // namespace

Result<std::unique_ptr<NetNode>> NetNode::start(NetNodeConfig cfg) {
  std::unique_ptr<NetNode> n(new NetNode());
  n->cfg_ = std::move(cfg);
  // With an error code the call reports failure without throwing, and a folder that already exists
  // is no error, which a restart relies on.
  std::error_code ec;
  std::filesystem::create_directories(n->cfg_.dataDir, ec);
  if (ec) return fail("data folder: " + ec.message());

  auto keyFile = n->cfg_.dataDir / "nodekey";
  std::optional<PrivateKey> key;
  // A restart reuses the stored key, so the node keeps its enode URL and its signer address. A key
  // file that cannot be read ends the start; it is not replaced by a new key.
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
  core::Genesis genesis = networkGenesis(n->cfg_.validators, n->cfg_.period);
  if (auto s = core::setupGenesisBlock(*n->db_, &genesis); !s) return std::unexpected(s.error());
  n->engine_ = vyn::consensus::clique::Clique::New(*genesis.config.clique, *n->db_);
  core::BlockChainOptions opts;
  opts.log = logLine;
  auto chain = core::BlockChain::open(*n->db_, n->engine_, opts);
  if (!chain) return std::unexpected(chain.error());
  n->chain_ = std::move(*chain);
  n->pool_ = std::make_unique<core::TxPool>(core::TxPoolConfig{}, *n->chain_);
  n->poolView_ = std::make_shared<p2p::ethproto::CoreTxPool>(*n->pool_);
  n->key_ = key;

  if (n->cfg_.externalCall) {
    n->backend_ = std::make_shared<NodeBackend>(*n->chain_, *n->pool_, n->cfg_.networkId, n->cfg_.dataDir / "keystore");
    n->apis_ = std::make_unique<api::StandardAPIs>(n->backend_);
    rpc::WorkerLimits wl;
    wl.threads = 2;
    wl.chainThreads = vyn::server::precomp::kExternalCallsInFlight;  // as the node service sets its chain lane
    rpc::ServerLimits sl;
    sl.workers = std::make_shared<rpc::Workers>(wl);
    auto server = std::make_shared<rpc::Server>(sl);
    for (auto& a : n->apis_->apis())
      if (a.ns() == "eth") server->registerAPI(a);
    rpc::HttpConfig hc;
    // Zero leaves both the connection limit and the WebSocket setting at their defaults.
    if (n->cfg_.maxConnections) {
      hc.maxConnections = n->cfg_.maxConnections;
      hc.ws = true;
    }
    n->rpc_ = std::make_unique<rpc::HttpEndpoint>(server, hc);
    if (auto s = n->rpc_->start(); !s) return std::unexpected(s.error());
    auto ec = std::make_shared<vyn::server::precomp::ExternalCall>(std::make_shared<NoContext>());
    // The node's own URL is read only after the endpoint has started, since its port is chosen
    // then.
    ec->Endpoint = n->cfg_.callEndpoint.empty() ? n->rpc_->url() : n->cfg_.callEndpoint;
    // Registered in both sets under one address, with both entries sharing the same contract
    // object.
    for (auto set : {vm::PrecompileSet::Byzantium, vm::PrecompileSet::Istanbul})
      vm::registerPrecompile(set, vm::precompileAddress(vyn::server::precomp::kExternalCallByte), ec);
  }

  p2p::ethproto::HandlerConfig hc;
  hc.networkId = n->cfg_.networkId;
  hc.chain = n->chain_.get();
  hc.txPool = n->poolView_;
  hc.syncInterval = std::chrono::milliseconds(500);
  hc.log = opts.log;
  n->handler_ = std::make_unique<p2p::ethproto::Handler>(hc);

  p2p::ServerConfig sc;
  sc.key = *key;
  sc.listenAddr = "127.0.0.1:" + std::to_string(n->cfg_.port);
  sc.dialInterval = std::chrono::milliseconds(300);
  // Pings each second, and a peer that leaves one unanswered for two is dropped and dialled again: a link
  // that stops carrying packets costs its connections within a few seconds, so that they are dialled anew
  // and the nodes meet again soon after it is back.
  sc.pingInterval = std::chrono::milliseconds(1000);
  sc.pongTimeout = std::chrono::milliseconds(2000);
  sc.log = opts.log;
  // One malformed URL fails the whole start, before any peer connection is made.
  for (const auto& url : n->cfg_.staticNodes) {
    auto node = p2p::enode::parseV4(url);
    if (!node) return fail("bootstrap URL invalid\n err = " + node.error().message);
    sc.staticNodes.push_back(*node);
  }
  sc.protocols.push_back(n->handler_->protocol());
  n->server_ = std::make_unique<p2p::Server>(std::move(sc));
  // The handler runs before the server starts, so it is ready when the first peer connects.
  n->handler_->start();
  if (auto s = n->server_->start(); !s) return std::unexpected(s.error());

  if (n->cfg_.seal) n->startSealing();
  return n;
}

void NetNode::startSealing() {
  // The miner's presence marks sealing as started, so a repeated call changes nothing.
  if (miner_) return;
  Address self = key_->address();
  // The engine passes the bytes to be sealed; the callback signs their Keccak-256 hash. It holds
  // its own copy of the key, so it does not depend on this object's lifetime.
  engine_->Authorize(self, [k = *key_](const Address&, std::string_view, BytesView data) -> Result<Bytes> {
    auto sig = Sign(keccak256(data), k);
    if (!sig) return std::unexpected(sig.error());
    return Bytes(sig->begin(), sig->end());
  });
  miner::Config mc;
  mc.etherbase = self;
  mc.log = logLine;
  // A transaction calling for a block the peers have and this node not yet is left out without a strike.
  mc.behindPeers = [h = handler_.get()] { return h->behindPeers(); };
  miner_ = std::make_unique<miner::Miner>(mc, *chain_, *pool_, *engine_);
  miner_->start();
}

std::string NetNode::rpcUrl() const { return rpc_ ? rpc_->url() : ""; }

NetNode::~NetNode() { stop(); }

void NetNode::stop() {
  // Both an explicit call and the destructor come here; the flag makes the second one a no-op.
  if (stopped_) return;
  stopped_ = true;
  // Block production ends first, then the network, then the endpoint. The miner is destroyed
  // before pool and chain are stopped, because it was built on references to them.
  if (miner_) miner_->stop();
  server_->stop();
  handler_->stop();
  if (rpc_) rpc_->stop();
  miner_.reset();
  pool_->stop();
  chain_->stop();
  (void)engine_->close();
}

}  // namespace vyn::tests::network
