/*
 * Turns the server's settings into a running node. The settings are first copied onto the node's
 * config, from which the node is created; the chain, the peer server, an optional application
 * service, an IPC endpoint and GraphQL are then attached to it before it starts. The account, the
 * validators and sealing are settled only after the start, because they need the node's keystore
 * and chain. Once the node exists, a failing step closes it before its error is returned, so
 * callers get either a complete RunningNode or an error. A stop request is polled between the
 * longer steps.
 */
#include "src/server/start.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "eth/engines/faker.hpp"
#include "eth/graphql/eth/service.hpp"
#include "eth/p2p/enode/nat.hpp"
#include "eth/p2p/ethproto/core_pool.hpp"
#include "eth/p2p/ethproto/handler.hpp"
#include "eth/p2p/service/admin.hpp"
#include "eth/p2p/service/service.hpp"
#include "src/consensus/clique/clique.hpp"
#include "src/log/log.hpp"
#include "src/server/accounts/accounts.hpp"
#include "src/server/genesis.hpp"
#include "src/server/ipc_endpoint.hpp"
#include "src/server/metrics.hpp"
#include "src/server/precomp/precomp.hpp"

namespace vyn::server {

namespace fs = std::filesystem;
using eth::Address;

namespace {

errors::Err plain(std::string text) { return errors::Str(std::move(text)); }

// Empty entries are kept and nothing is trimmed: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty entry. Callers that can't use an empty entry test the text first or go through
// splitTrimmed.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

std::string trimmed(std::string_view s) {
  // The kept text is the half-open range from a to b. For all-blank input a runs up to b, so the
  // result is empty. The casts matter because isspace is undefined for negative char values.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Split at commas, each entry trimmed, empty entries dropped.
std::vector<std::string> splitTrimmed(std::string_view s) {
  std::vector<std::string> out;
  for (auto& e : splitComma(s))
    if (auto t = trimmed(e); !t.empty()) out.push_back(t);
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep = ",") {
  std::string out;
  // The separator goes before each entry except the first, so an empty list gives an empty text
  // and a single entry gets no comma.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// The chain's messages ("info", "warn", "error") through the root logger.
eth::core::LogFn chainLog() {
  return [](std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f) {
    // Keys and values are flattened into one alternating list, the form logArgs takes.
    log::core::Args args;
    for (const auto& [k, v] : f) {
      args.emplace_back(k);
      args.emplace_back(v);
    }
    // A level name not listed here is logged as info, so an unknown level still gets its message
    // out.
    auto l = level == "error" ? log::core::ErrorLevel
             : level == "warn" ? log::core::WarnLevel
             : level == "debug" ? log::core::DebugLevel
                                : log::core::InfoLevel;
    // The root logger is looked up for each message instead of being captured when the function is
    // made.
    log::Default().Logger().logArgs(l, std::string(msg), args);
  };
}

// The chain protocol over the peer server: the protocol handler starts before the server and stops after it.
class PeerService final : public eth::node::Lifecycle {
 public:
  // Only references to the node and the chain are kept, and the handler gets the chain's raw
  // address, so both must outlive this object. The peer server isn't built here because that can
  // fail; prepare does it and can return the error.
  PeerService(eth::node::Node& node, eth::service::Ethereum& chain, uint64_t networkId) : node_(node), chain_(chain) {
    pool_ = std::make_shared<eth::p2p::ethproto::CoreTxPool>(chain.txPool());
    eth::p2p::ethproto::HandlerConfig hc;
    hc.networkId = networkId;
    hc.chain = &chain.chain();
    hc.txPool = pool_;
    hc.log = chainLog();
    handler_ = std::make_shared<eth::p2p::ethproto::Handler>(hc);
    // A transaction calling for a block the network has and this node not yet is left out without a strike.
    chain.miner().setBehindPeers([h = std::weak_ptr(handler_)] {
      // The callback holds the handler weakly, so the miner doesn't keep it alive. Once the
      // handler is gone the answer is false, meaning not behind.
      auto handler = h.lock();
      return handler && handler->behindPeers();
    });
  }
  // Builds the peer server; its peers become visible to operators (admin_* on the node's private endpoints)
  // and to net_peerCount.
  errors::Result<void> prepare() {
    auto proto = handler_->protocol();
    // The two callbacks hold a raw pointer. It stays valid for the server built from them because
    // p2p_ is declared after handler_ and so is destroyed first.
    auto* h = handler_.get();
    proto.nodeInfo = [h] { return h->nodeInfo(); };
    proto.peerInfo = [h](const std::shared_ptr<eth::p2p::Peer>& p) { return h->peerInfo(p); };
    auto sc = eth::p2p::serverConfigFor(node_.config().p2p, node_.nodeKey(), node_.config().nodeName(), {proto});
    if (!sc) return std::unexpected(plain(sc.error().message));
    sc->log = chainLog();  // the peer server's warnings (dropped peers, escaped handler errors) in the node's log
    // Until this line p2p_ is null, so prepare must succeed before start, stop or enode is called.
    p2p_ = std::make_unique<eth::p2p::P2PService>(std::move(*sc));
    // The admin API and the peer counter hold the server weakly: neither extends its life, and the
    // counter reports 0 once it is gone.
    std::weak_ptr<eth::p2p::Server> server = p2p_->server();
    if (auto ok = node_.registerAPIs({eth::p2p::AdminAPI(server)}); !ok) return std::unexpected(plain(ok.error().message));
    chain_.setPeerCounter([server]() -> uint64_t {
      auto s = server.lock();
      return s ? s->peerCount() : 0;
    });
    return {};
  }
  // If the peer server can't start, the handler already running is stopped again, so a failed
  // start leaves neither half active.
  eth::Result<void> start() override {
    handler_->start();
    if (auto ok = p2p_->start(); !ok) {
      handler_->stop();
      return ok;
    }
    return {};
  }
  // The peer server's own result is dropped so that the handler is stopped in any case; the caller
  // is told of success.
  eth::Result<void> stop() override {
    (void)p2p_->stop();
    handler_->stop();
    return {};
  }
  std::string enode() const { return p2p_->server()->self().url(); }

 private:
  eth::node::Node& node_;
  eth::service::Ethereum& chain_;
  std::shared_ptr<eth::p2p::ethproto::CoreTxPool> pool_;
  std::shared_ptr<eth::p2p::ethproto::Handler> handler_;
  std::unique_ptr<eth::p2p::P2PService> p2p_;
};

// The chain's config decides: a clique section gives the Clique engine, working on the given
// database, and anything else gives Faker. Later code finds out which one it has with a
// dynamic_cast.
eth::Result<std::shared_ptr<eth::consensus::Engine>> makeEngine(const eth::params::ChainConfig& c, eth::db::KeyValueStore& db) {
  if (c.clique) return std::shared_ptr<eth::consensus::Engine>(consensus::clique::Clique::New(*c.clique, db));
  return std::shared_ptr<eth::consensus::Engine>(std::make_shared<eth::engines::Faker>());
}

// The Clique engine signs with the keystore's (unlocked) key of the beneficiary; each signature's outcome is
// reported (a locked account stops the sealing until it signs again).
eth::Result<void> authorize(eth::consensus::Engine& e, const Address& etherbase, std::shared_ptr<eth::accounts::KeyStore> ks,
                            eth::service::SignOutcome outcome) {
  // An engine other than Clique needs no signer, so this succeeds without doing anything.
  auto* c = dynamic_cast<consensus::clique::Clique*>(&e);
  if (!c) return {};
  // The keystore is captured by shared pointer and thus lives as long as the engine keeps this
  // callback.
  c->Authorize(etherbase, [ks, outcome](const Address& a, std::string_view mime, eth::BytesView data) -> eth::Result<eth::Bytes> {
    auto sig = ks->SignData(eth::accounts::Account{a, {}}, mime, data);
    // The outcome callback is optional. It gets null for a signature made, or a pointer to the
    // error, which is valid only during the call.
    if (outcome) outcome(a, sig ? nullptr : &sig.error());
    if (!sig) return std::unexpected(sig.error());
    return eth::Bytes(sig->begin(), sig->end());
  });
  return {};
}

// Whether the node's HTTP endpoint is the one ExternalCall calls and serves eth_call there.
bool servesExternalCall(const eth::node::Config& nc) {
  // The wildcard addresses count too, since an endpoint listening on all interfaces is also
  // reached through loopback. A matching host isn't enough: the port and the eth module are tested
  // below.
  const bool onItsAddress = nc.httpHost == precomp::kExternalCallHost || nc.httpHost == "localhost" ||
                            nc.httpHost == "0.0.0.0" || nc.httpHost == "::";
  return onItsAddress && nc.httpPort == precomp::kExternalCallPort &&
         std::ranges::find(nc.httpModules, "eth") != nc.httpModules.end();
}

}  // namespace

// Works on both arguments: nc receives the settings, while defaults for empty API lists are
// written back into cfg, where later steps read them. On an error nc may be partly filled and
// shouldn't be used.
errors::Result<void> processNodeConfigFromVynConfig(eth::node::Config& nc, config::VynServerConfig& cfg) {
  auto& lg = log::Default();
  // With the node's own net and web3, an empty setting ends up as net,web3,eth,vyn.
  if (cfg.RpcAPI.empty()) cfg.RpcAPI = "eth,vyn";
  // Added to the node's own (net, web3), each once in the order given.
  for (auto& m : splitComma(cfg.RpcAPI))
    if (std::ranges::find(nc.httpModules, m) == nc.httpModules.end()) nc.httpModules.push_back(m);
  lg.Info("http modules enabled", "rpcapi", join(nc.httpModules));

  if (cfg.IpcEnable) {
    if (cfg.IpcPath.empty()) return std::unexpected(plain("no ipc endpoint provided"));
    // A bare file name lives in the node's instance folder.
    fs::path p(cfg.IpcPath);
    // A path equals its own file name only when it has no folder part. So "node.ipc" moves into
    // the instance folder, while "./node.ipc" and "/run/node.ipc" stay as given, as does any path
    // when there is no data folder.
    nc.ipcPath = p.filename() == p && !nc.dataDir.empty() ? (fs::absolute(nc.instanceDir()) / p).string() : cfg.IpcPath;
  }
  // This default stays in cfg rather than nc because StartVynServer hands it to newIpcEndpoint.
  if (cfg.PublicIpcAPI.empty()) cfg.PublicIpcAPI = "net,web3,eth,vyn";

  nc.httpHost = cfg.RpcAddr;
  nc.httpPort = int(cfg.RpcPort);
  if (!cfg.RpcVirtualHosts.empty()) nc.httpVirtualHosts = splitComma(cfg.RpcVirtualHosts);
  else nc.httpVirtualHosts = {"localhost"};

  // With WebSocket off, the ws fields of nc keep the values they came in with.
  if (cfg.Ws) {
    nc.wsHost = cfg.WsAddr;
    nc.wsPort = int(cfg.WsPort);
    nc.wsModules = cfg.WsApi;
    // No origin given: only pages served from this machine may open a WebSocket (never any origin).
    nc.wsOrigins = cfg.WsOrigins;
  }

  nc.p2p.listenAddr = cfg.Addr + ":" + std::to_string(cfg.Port);
  nc.p2p.noDiscovery = cfg.NoDiscover;
  if (!cfg.NoDiscover) lg.Warn("nodiscover is off, peer discovery mechanism is on");
  if (!cfg.NAT.empty()) {
    // Parsing here only checks the text, so that a bad value fails before a node is made; the text
    // itself is what gets stored. The two peer lists below are handled the same way.
    if (auto n = eth::p2p::nat::parse(cfg.NAT); !n) return std::unexpected(plain(n.error().message));
    nc.p2p.nat = cfg.NAT;
  }
  if (!cfg.StaticNodes.empty()) {
    if (auto l = eth::p2p::parsePeerList(cfg.StaticNodes); !l) return std::unexpected(plain(l.error().message));
    nc.p2p.staticNodes = splitComma(cfg.StaticNodes);
  }
  if (!cfg.TrustedNodes.empty()) {
    if (auto l = eth::p2p::parsePeerList(cfg.TrustedNodes); !l) return std::unexpected(plain(l.error().message));
    nc.p2p.trustedNodes = splitComma(cfg.TrustedNodes);
  }
  if (!cfg.NodeIdentity.empty()) nc.userIdent = cfg.NodeIdentity;
  // No origin given: browsers get no cross-origin access (never "*" by default).
  nc.httpCors = splitTrimmed(cfg.RpcCORSDomain);
  // Zero doesn't mean "no peers": it leaves the limit already in nc.
  if (cfg.MaxPeers > 0) nc.p2p.maxPeers = int(cfg.MaxPeers);
  if (cfg.Graphql) {
    nc.graphQLCors = splitTrimmed(cfg.GraphqlCors);
    auto vh = splitTrimmed(cfg.GraphqlVirtualHosts);
    // A list holding only commas and blanks is empty after trimming and so also falls back to
    // localhost.
    nc.graphQLVirtualHosts = vh.empty() ? std::vector<std::string>{"localhost"} : vh;
  }
  nc.insecureUnlockAllowed = cfg.AllowInsecureUnlock;
  const auto& load = cfg.Load;
  nc.rpcWorkers = int(load.RpcWorkers);
  nc.rpcMaxQueuedCalls = size_t(load.RpcMaxQueuedCalls);
  nc.rpcCallTimeout = load.RpcCallTimeout;
  nc.rpcMaxConnections = size_t(load.MaxConnections);
  nc.rpcFdReserve = size_t(load.FdReserve);
  // The same descriptor reserve is given to the RPC side and the peer side.
  nc.p2p.fdReserve = size_t(load.FdReserve);
  nc.rpcMaxQueuedBytes = size_t(load.MaxQueuedBytes);
  nc.rpcMaxUnsentBytes = size_t(load.MaxUnsentBytes);
  nc.rpcMaxInboundBytes = size_t(load.MaxInboundBytes);
  nc.rpcMaxAnswerBytes = size_t(load.MaxAnswerBytes);
  // A zero or negative HTTP idle time means unset: with HttpIdleTimeout 0 and IdleTimeout 120 s,
  // HTTP connections get 120 s.
  nc.httpIdleTimeout = load.HttpIdleTimeout.count() > 0 ? load.HttpIdleTimeout : load.IdleTimeout;
  nc.rpcWriteTimeout = load.WriteTimeout;
  // ExternalCall's calls in blocks run on the endpoint's chain lane, nested ones each on a thread of its own.
  nc.rpcChainWorkers = std::max(nc.rpcChainWorkers, precomp::kExternalCallsInFlight);
  // Checked last because it reads the host, port and modules set above. A mismatch is only a
  // warning, and the start goes on.
  if (!servesExternalCall(nc))
    lg.Warn("the endpoint ExternalCall calls does not serve the eth module: transactions calling it are left out "
            "of blocks and blocks holding them are not imported until it does; serve eth with --rpcapi on "
            "--rpcaddr 127.0.0.1 --rpcport 8545",
            "rpcapi", join(nc.httpModules), "rpcaddr", nc.httpHost, "rpcport", nc.httpPort);
  return {};
}

errors::Result<std::vector<Address>> extractGenesisValidators(eth::service::Ethereum& chain) {
  auto extra = chain.genesisBlock().header.extra;
  auto v = ExtraDataSigners(extra);
  if (!v) return v;
  // Refusing an empty list here is what lets StartVynServer take the first validator without a
  // test.
  if (v->empty()) return std::unexpected(plain("the genesis names no validator: nobody could seal this chain"));
  return v;
}

// nc is a copy, so the caller's config stays as it was; the settings behind cfgPtr are shared,
// must not be null and are changed here. An empty stopAsked means the start can't be interrupted.
errors::Result<RunningNode> StartVynServer(eth::node::Config nc, std::shared_ptr<config::VynServerConfig> cfgPtr,
                                           const NodeServiceFactory& registerVynService,
                                           const std::function<bool()>& stopAsked) {
  const auto interrupted = [&] { return stopAsked && stopAsked(); };
  const auto stoppedError = [] { return errors::E("start", errors::K::Cancelled, "reason", "stopped while starting"); };
  auto& cfg = *cfgPtr;
  auto& lg = log::Default();
  if (auto ok = processNodeConfigFromVynConfig(nc, cfg); !ok) return std::unexpected(ok.error());
  // The chain of a data folder is made by init. Opening a missing one would leave an empty database behind,
  // which init then refuses to overwrite.
  if (!nc.dataDir.empty()) {
    // The error_code form doesn't throw: a folder that can't be examined counts as missing and
    // gives the error below.
    std::error_code ec;
    if (!fs::exists(nc.instanceDir() / "chaindata", ec))
      return std::unexpected(plain("the data folder " + nc.dataDir.string() +
                                   " holds no chain: initialise it first with 'vynhubd init' (or run 'vynhubd start "
                                   "dev', which makes a development wallet and chain)"));
  }
  // No node exists yet, so the error is returned directly; later checks go through failed.
  if (interrupted()) return std::unexpected(stoppedError());
  auto created = eth::node::Node::create(nc);
  if (!created) return std::unexpected(plain("Failed to create the protocol node: " + created.error().message));
  RunningNode rn;
  rn.node = std::move(*created);
  auto& node = *rn.node;
  // Whatever fails from here on closes what was made (the node closes every service registered on it).
  auto failed = [&](errors::Err e) -> errors::Result<RunningNode> {
    // A failure to close is only logged, so the caller still gets the error that caused it.
    if (auto ok = node.close(); !ok) lg.Error("error stopping node", "error", ok.error().message);
    return std::unexpected(std::move(e));
  };

  // Zero counts as unset. The defaults go into the shared settings, so the application service
  // created later sees them too.
  if (cfg.MinerGasCeil == 0) cfg.MinerGasCeil = 20'000'000;
  if (cfg.MinerGasFloor == 0) cfg.MinerGasFloor = 20'000'000;
  eth::service::Config sc;
  sc.networkId = cfg.NetworkID;
  sc.minerGasFloor = cfg.MinerGasFloor;
  sc.minerGasCeil = cfg.MinerGasCeil;
  sc.minerTxTimeLimit = cfg.MinerTxTimeout;
  sc.minerPeriodShare = cfg.MinerPeriodShare;
  sc.log = chainLog();
  std::string gc = cfg.GcMode;
  std::transform(gc.begin(), gc.end(), gc.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // The mode is compared in lower case, so "Archive" also turns pruning off; any other text leaves
  // it on.
  sc.noPruning = gc == "archive";
  if (!cfg.DiscoveryURLs.empty()) sc.discoveryUrls = splitComma(cfg.DiscoveryURLs);
  sc.engine = makeEngine;
  sc.authorize = authorize;
  auto eth = eth::service::Ethereum::create(node, sc);
  if (!eth) return failed(plain("failed to register the Ethereum service: " + eth.error().message));
  rn.chain = *eth;

  if (interrupted()) return failed(stoppedError());
  auto peers = std::make_shared<PeerService>(node, *rn.chain, cfg.NetworkID);
  // Must come before the registration: prepare builds the server that the node's start will launch
  // through PeerService.
  if (auto ok = peers->prepare(); !ok) return failed(ok.error());
  if (auto ok = node.registerLifecycle(peers); !ok) return failed(plain(ok.error().message));

  if (interrupted()) return failed(stoppedError());
  if (registerVynService) {
    auto svc = registerVynService(node, cfgPtr);
    if (!svc) return failed(svc.error());
    rn.service = *svc;
  }

  // A null endpoint means there is none to run, and the start simply continues without it.
  if (auto ep = newIpcEndpoint(node, cfg.PublicIpcAPI, cfg.PublicIpcPath))
    if (auto ok = node.registerLifecycle(ep); !ok) return failed(plain(ok.error().message));

  if (cfg.Graphql)
    if (auto g = eth::graphql::Service::mount(node, rn.chain); !g) return failed(plain(g.error().message));

  MetricsCollector(cfg);

  if (interrupted()) return failed(stoppedError());
  // Whatever takes part in the node's start has to be registered above this line. From here on,
  // failed closes a node that is already running.
  if (auto ok = node.start(); !ok) return failed(plain(ok.error().message));
  lg.Info("ETH server started", "port", cfg.RpcPort);
  lg.Info("Maximum peers", "count", int64_t(nc.p2p.maxPeers));

  auto ks = node.keyStore();
  accounts::KsStruct keystore(ks);
  auto account = keystore.CheckNodeAccount(cfg.NodeAccount);
  if (!account) return failed(account.error());
  rn.nodeAccount = *account;
  // Set before sealing starts and before the KMS check below, which reads the etherbase back from
  // the chain.
  rn.chain->setEtherbase(*account);
  lg.Info("etherbase account", "address", eth::toChecksumHex(*account));

  if (interrupted()) return failed(stoppedError());
  auto validators = extractGenesisValidators(*rn.chain);
  if (!validators) return failed(validators.error());
  rn.validators = *validators;
  std::vector<std::string> texts;
  for (const auto& v : rn.validators) texts.push_back(eth::toChecksumHex(v));
  lg.Info("extracted genesis validators", "count", int64_t(texts.size()), "validators", join(texts));

  // A validator seals: one named by the genesis, or one voted in since (a signer of the head's snapshot).
  bool validator = std::find(rn.validators.begin(), rn.validators.end(), *account) != rn.validators.end();
  auto* clique = dynamic_cast<consensus::clique::Clique*>(&rn.chain->engine());
  // Looked up only when the genesis doesn't name the account. If the genesis names A and B and C
  // was voted in later, C is found among the head snapshot's signers. When no snapshot can be had,
  // the node runs on without sealing.
  if (!validator && clique) {
    auto head = rn.chain->chain().currentBlock().header;
    if (auto snap = clique->snapshot(rn.chain->chain(), head.number, head.hash()); snap)
      validator = (*snap)->Signers.count(*account) > 0;
  }
  if (validator && !clique) {
    lg.Warn("clique consensus is not used by vynhubd");
  } else if (validator) {
    // The unlock comes before mining because the engine's signer, set in authorize, signs with the
    // unlocked key. A wrong passphrase therefore ends the start with a clear error.
    if (auto ok = ks->Unlock(eth::accounts::Account{*account, {}}, cfg.NodePassphrase, {}); !ok)
      return failed(plain("unlock node account " + eth::toChecksumHex(*account) + ": " + ok.error().message +
                          " (give its passphrase with --node-passphrase, or --passphrase for all accounts)"));
    if (auto ok = rn.chain->startMining(8); !ok) return failed(plain("failed to start mining: " + ok.error().message));
    // Stays false for an account that is no validator, which still gets a running node.
    rn.sealing = true;
  }

  if (!cfg.KmsAccount.empty()) {
    auto eb = rn.chain->etherbase();
    if (!eb) return failed(plain("etherbase must be explicitly specified"));
    if (auto kms = keystore.CheckKmsAccount(accounts::SplitAccountList(cfg.KmsAccount), *eb); !kms)
      return failed(kms.error());
  }

  if (interrupted()) return failed(stoppedError());
  // Runs after the account, the validators and any sealing are settled, since the service is
  // handed the first genesis validator, the node's account and the chain.
  if (rn.service)
    if (auto ok = rn.service->PostStart(rn.validators.front(), *account, *rn.chain); !ok) return failed(ok.error());
  // A stop asked for during PostStart is still honoured: the node is closed instead of being
  // handed over.
  if (interrupted()) return failed(stoppedError());
  return rn;
}

}  // namespace vyn::server
