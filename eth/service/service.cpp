#include "eth/service/service.hpp"

#include "eth/engines/faker.hpp"

namespace eth::service {

Result<std::shared_ptr<Ethereum>> Ethereum::create(node::Node& node, Config cfg) {
  std::shared_ptr<Ethereum> e(new Ethereum(node, std::move(cfg)));
  auto db = node.openDatabase("chaindata");
  if (!db) return std::unexpected(db.error());
  e->db_ = *db;
  auto setup = core::setupGenesisBlock(*e->db_, e->cfg_.genesis ? &*e->cfg_.genesis : nullptr);
  if (!setup) return std::unexpected(setup.error());
  if (e->cfg_.engine) {
    auto eng = e->cfg_.engine(setup->config, *e->db_);
    if (!eng) return std::unexpected(eng.error());
    e->engine_ = *eng;
  } else {
    e->engine_ = std::make_shared<engines::Faker>();
  }
  auto chain = core::BlockChain::open(*e->db_, e->engine_, core::BlockChainOptions{.log = e->cfg_.log});
  if (!chain) return std::unexpected(chain.error());
  e->chain_ = std::move(*chain);
  auto poolCfg = e->cfg_.txPool;
  if (poolCfg.journal.empty() && !e->cfg_.txJournal.empty() && !node.config().dataDir.empty())
    poolCfg.journal = node.resolvePath(e->cfg_.txJournal);
  // Only the node's own keystore accounts are exempt from the pool's limits.
  if (!poolCfg.exempt)
    if (auto ks = node.keyStore()) poolCfg.exempt = [ks](const Address& a) { return ks->HasAddress(a); };
  e->pool_ = std::make_unique<core::TxPool>(poolCfg, *e->chain_);
  miner::Config mc;
  mc.gasFloor = e->cfg_.minerGasFloor;
  mc.gasCeil = e->cfg_.minerGasCeil;
  mc.extra = e->cfg_.minerExtra;
  mc.txTimeLimit = e->cfg_.minerTxTimeLimit;
  mc.periodShare = e->cfg_.minerPeriodShare;
  mc.log = e->cfg_.log;
  e->miner_ = std::make_unique<miner::Miner>(mc, *e->chain_, *e->pool_, *e->engine_);
  // The node's RPC server holds the APIs, and they hold the service (not the other way round).
  auto apis = api::StandardAPIs(std::shared_ptr<api::Backend>(e, e.get()), e->cfg_.rpcFilters).apis();
  auto own = e->ownAPIs();
  apis.insert(apis.end(), own.begin(), own.end());
  for (auto& a : e->engine_->apis(*e->chain_)) apis.push_back(a);
  if (auto ok = node.registerAPIs(apis); !ok) return std::unexpected(ok.error());
  if (auto ok = node.registerLifecycle(e); !ok) return std::unexpected(ok.error());
  return e;
}

Ethereum::~Ethereum() { (void)stop(); }

Result<void> Ethereum::start() { return {}; }

Result<void> Ethereum::stop() {
  if (miner_) miner_->stop();
  if (pool_) pool_->stop();
  if (chain_) chain_->stop();
  if (engine_) (void)engine_->close();
  return {};
}

std::optional<Address> Ethereum::signingAccountLocked() const {
  if (auto signer = engine_->sealer()) return signer;
  return nodeAccount_;
}

Result<void> Ethereum::setEtherbase(const Address& a) {
  {
    std::lock_guard lk(mu_);
    // The fees of a Clique block go to its signer, whatever its coinbase: another etherbase would change nothing
    // but what an operator believes, and the signer is not switched by it. That holds on a node that does not
    // seal as well: its etherbase is the account it would seal with.
    if (chain_->config().clique) {
      if (auto signer = signingAccountLocked(); signer && *signer != a) return fail(etherbaseRefused(a, *signer));
      nodeAccount_ = a;
    }
    etherbase_ = a;
  }
  miner_->setEtherbase(a);
  return {};
}

Result<void> Ethereum::adminSetEtherbase(const Address& a) {
  if (chain_->config().clique) {
    std::lock_guard lk(mu_);
    if (!signingAccountLocked()) return fail(etherbaseRefused(a));
  }
  return setEtherbase(a);
}

std::string etherbaseRefused(const Address& given, const Address& signer) {
  return "etherbase must be the signing account " + signer.hex() +
         " on a clique chain (its blocks pay their fees to their signer): " + given.hex() + " refused";
}

std::string etherbaseRefused(const Address& given) {
  return "etherbase must be the signing account on a clique chain (its blocks pay their fees to their signer), "
         "and this node has none: " + given.hex() + " refused";
}

std::optional<Address> Ethereum::etherbase() const {
  std::lock_guard lk(mu_);
  if (etherbase_) return etherbase_;
  // Without an explicit beneficiary, the first keystore account serves.
  auto accts = node_.keyStore()->Accounts();
  if (!accts.empty()) return accts.front().address;
  return std::nullopt;
}

Result<void> Ethereum::startMining(int) {
  auto eb = etherbase();
  if (!eb) return fail("etherbase missing: etherbase must be explicitly specified");
  // Outlives nothing it reports to: a signature made after the service is gone goes unreported.
  SignOutcome outcome = [self = weak_from_this()](const Address& account, const Error* failure) {
    auto e = self.lock();
    if (!e) return;
    if (failure) e->miner_->sealerCannotSign(account, *failure);
    else e->miner_->sealerSigned(account);
  };
  if (cfg_.authorize)
    if (auto ok = cfg_.authorize(*engine_, *eb, node_.keyStore(), std::move(outcome)); !ok) return std::unexpected(ok.error());
  miner_->setEtherbase(*eb);
  miner_->start();
  return {};
}

void Ethereum::stopMining() { miner_->stop(); }

uint64_t Ethereum::peerCount() const {
  std::function<uint64_t()> count;
  {
    std::lock_guard lk(mu_);
    count = peerCounter_;
  }
  return count ? count() : 0;
}

void Ethereum::setPeerCounter(std::function<uint64_t()> count) {
  std::lock_guard lk(mu_);
  peerCounter_ = std::move(count);
}

std::optional<api::Pending> Ethereum::pending() {
  auto v = miner_->pendingView();
  if (!v || !v->state) return std::nullopt;
  return api::Pending{std::shared_ptr<const Block>(v, &v->block), v->state,
                      std::shared_ptr<const std::vector<Receipt>>(v, &v->receipts)};
}

Result<void> Ethereum::sendTx(const Transaction& tx) { return pool_->add(tx, true); }

uint64_t Ethereum::poolNonce(const Address& a) {
  // The pool follows the chain on a task of its own: right after a block it may not have caught up yet, so the
  // head's own nonce bounds its answer from below.
  uint64_t n = pool_->nonce(a);
  if (auto st = chain_->state()) n = std::max(n, st->getNonce(a));
  return n;
}

std::vector<rpc::API> Ethereum::ownAPIs() {
  std::weak_ptr<Ethereum> self = weak_from_this();
  rpc::API minerApi("miner", "1.0", false);
  minerApi
      // Starting and stopping the sealer waits for it: on the RPC workers.
      .acts("start", [self](rpc::CallContext&, std::optional<int64_t> threads) -> Result<void> {
        auto e = self.lock();
        if (!e) return fail("service stopped");
        return e->startMining(int(threads.value_or(1)));
      })
      .acts("stop", [self](rpc::CallContext&) {
        if (auto e = self.lock()) e->stopMining();
      })
      .method("setEtherbase", [self](rpc::CallContext&, Address a) -> Result<bool> {
        if (auto e = self.lock())
          if (auto ok = e->adminSetEtherbase(a); !ok) return std::unexpected(ok.error());
        return true;
      });
  rpc::API admin("admin", "1.0", false);
  admin.method("datadir", [self](rpc::CallContext&) -> Result<std::string> {
    auto e = self.lock();
    if (!e) return fail("service stopped");
    return e->node_.config().dataDir.string();
  });
  return {minerApi, admin};
}

}  // namespace eth::service
