#pragma once
// VynService: the node's own service, registered in the chain node as a life-cycle object and as the
// provider of the "vyn" APIs. It owns the node database "vyn-data" with its four stores, the KMS authority
// and key manager of a node that holds a KMS key, the transaction managers of the node and KMS accounts, the
// key HTTP server, the tenant context, the OAuth binding context, the chain-head and contract-log watchers and
// the background tasks, and a readiness signal that request handlers wait on.
//
// Life cycle, each step driven from outside:
//   RegisterVynService  accounts resolved (node, KMS), KMS key decrypted into the authority and key manager,
//                       key routes, tenant context, "vyn-data" opened with its stores; APIs and the life
//                       cycle registered on the node
//   Start               precompiled contracts registered, key server
//   PostStart           transaction managers, the default content space when asked, the binding context,
//                       the batch worker and the background tasks; then the readiness signal
//   Stop                in this order: the transaction managers stop (every wait for a receipt ends at
//                       once), the batch worker shuts down, no new chain work (clients refuse, readiness
//                       waits end), the tasks (each a unit of the service, so what they wait on ends now:
//                       a chain call, a lock, a content node's answer) end and are joined, and with them the
//                       validation scan's task, the key server shuts down (the worker and
//                       the key server each within svc_config.timeout), the
//                       transaction managers' clients close, the stores let go of the database (which the
//                       node closes next); nothing of the service touches the database afterwards
//
// The watchers follow the chain through subscriptions of the node's in-process RPC; one that loses its
// subscription logs the failure and subscribes again after a growing pause (up to 30 s), and the log watcher
// first replays the logs it missed meanwhile.
//
// What later parts add plugs in through Extensions: the JSON-RPC APIs, the key routes of a KMS node, the
// batch worker, the OAuth binding context and the pool monitor. A service built without them runs the rest.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "eth/abi/bind/backend.hpp"
#include "eth/abi/bind/bound.hpp"
#include "eth/event/chan.hpp"
#include "eth/event/subscription.hpp"
#include "eth/node/node.hpp"
#include "eth/rpc/server.hpp"
#include "eth/service/service.hpp"
#include "src/auth/authorizer.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/server/config/config.hpp"
#include "src/channel/content_request.hpp"
#include "src/server/key_man/key_manager.hpp"
#include "src/server/oauth_binding/binding_context.hpp"
#include "src/server/precomp/precomp.hpp"
#include "src/server/svc/key_server.hpp"
#include "src/server/svc/node_service.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/trans_man.hpp"
#include "src/server/vyn_db/binding_db.hpp"
#include "src/server/vyn_db/channel_db.hpp"
#include "src/server/vyn_db/index_db.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::server::svc {

// The context of the precompiled contracts: the network id and the newest chain head seen (0 until the
// head watcher stores one), written by the head watcher alone.
class chainContext final : public precomp::IChainContext {
 public:
  explicit chainContext(uint64_t networkId, int64_t block = 0) : networkId_(networkId), currentBlock_(block) {}
  int64_t CurrentBlock() const override { return currentBlock_.load(std::memory_order_acquire); }
  uint64_t NetworkId() const override { return networkId_; }
  void SetCurrentBlock(int64_t n) { currentBlock_.store(n, std::memory_order_release); }

 private:
  const uint64_t networkId_;
  std::atomic<int64_t> currentBlock_;
};

// A background part with its own task: started once, shut down within a deadline.
class ServiceTask {
 public:
  virtual ~ServiceTask() = default;
  virtual void Start() = 0;
  virtual errors::Result<void> Shutdown(std::chrono::nanoseconds deadline) = 0;
};

// The OAuth binding context as the service uses it (the event handler and the one-shot refresh).
class BindContext {
 public:
  virtual ~BindContext() = default;
  virtual errors::Result<void> ChangeGroupStatus(const eth::Address& group, bool enabled) = 0;
  virtual errors::Result<void> RefreshBindContext(const config::OauthConfig& cfg) = 0;
};

// The chain as the watchers read it: head and log subscriptions and log queries.
class ChainFeed {
 public:
  virtual ~ChainFeed() = default;
  virtual eth::Result<std::shared_ptr<eth::event::Subscription>> SubscribeNewHead(
      std::shared_ptr<eth::event::Chan<eth::Header>> sink) = 0;
  virtual eth::Result<std::shared_ptr<eth::event::Subscription>> SubscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) = 0;
  virtual eth::Result<std::vector<eth::Log>> FilterLogs(const eth::bind::FilterQuery& q) = 0;
  virtual eth::Result<uint64_t> BlockNumber() = 0;
  virtual void Close() = 0;
};
using FeedMaker = std::function<std::shared_ptr<ChainFeed>()>;

class VynService;

struct Extensions {
  // The JSON-RPC APIs the service contributes to the node (namespace "vyn").
  std::function<std::vector<eth::rpc::API>(VynService&)> Apis;
  // The key routes of a node with a KMS account, added to the route table during registration.
  std::function<void(VynService&, KeyRouteTable&)> KeyRoutes;
  // The batch worker, made and started by PostStart, shut down first by Stop.
  std::function<std::shared_ptr<ServiceTask>(VynService&)> BatchWorker;
  // The OAuth binding context of a KMS node, booted by PostStart (an error fails PostStart). None: the
  // group bindings kept in "vyn-data", their configurations read through the key manager.
  std::function<errors::Result<std::shared_ptr<BindContext>>(VynService&)> BootBindContext;
  // The transaction-pool monitor, when node.enable_pool_monitor is set.
  std::function<std::shared_ptr<ServiceTask>(VynService&, eth::service::Ethereum&)> PoolMonitor;
};

struct Options {
  const log::Log* lg = nullptr;  // where the service logs; none: the default logger
  FeedMaker feed;                // none: the node's in-process RPC
  std::chrono::milliseconds resubscribeFirst{1000}, resubscribeMax{30000};
  // How the transaction managers wait for receipts; none: their defaults.
  std::optional<trans::WaitOptions> wait;
};

// A call context: a deadline and a cancellation.
struct DefaultContext {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::stop_source> cancel;
  bool expired() const { return cancel->stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};

// One record of the event table.
using EventHandler = std::function<errors::Result<bool>(const eth::Log& log, bool validate)>;
using HandlerMap = std::map<eth::Hash, EventHandler>;

// The duplicate filter of the log watcher: a log delivered again (the same block, position and removed mark)
// is dropped; the oldest first-seen entry is evicted first and a repeated entry is not refreshed. The block
// is told by its hash, so the logs of a new branch at the same heights are not taken for duplicates.
class LogHistory {
 public:
  explicit LogHistory(size_t capacity) : cap_(capacity) {}
  // Adds the log's entry; false when it was already present.
  bool Add(const eth::Log& l);

 private:
  using Key = std::tuple<eth::Hash, uint64_t, bool>;
  size_t cap_;
  std::map<Key, uint64_t> seen_;  // entry -> insertion number
  std::map<uint64_t, Key> order_;
  uint64_t next_ = 0;
};

class VynService final : public NodeService, public eth::node::Lifecycle, public std::enable_shared_from_this<VynService> {
 public:
  // Creates the service, runs its set-up and registers its APIs and life cycle on the node. A set-up error
  // is returned and nothing is registered.
  static errors::Result<std::shared_ptr<VynService>> RegisterVynService(eth::node::Node& stack,
                                                                       std::shared_ptr<config::VynServerConfig> cfg,
                                                                       Extensions ext = {}, Options opts = {});
  ~VynService() override;

  // ---- life cycle
  std::vector<eth::rpc::API> APIs();
  eth::Result<void> start() override { return asEth(Start()); }
  eth::Result<void> stop() override { return asEth(Stop()); }
  errors::Result<void> Start();
  errors::Result<void> Stop();
  errors::Result<void> PostStart(const eth::Address& zeroValidator, const eth::Address& nodeAddress,
                                 eth::service::Ethereum& eth) override;

  // ---- helpers of the APIs, the handlers and the access-request code
  // Success at once when ready, else after waiting for readiness at most api_request_init_timeout ("server
  // not ready after waiting <duration>").
  errors::Result<void> waitReady() const;
  bool IsReady() const { return ready_.load(); }
  // A new in-process chain client; the caller closes it. After Stop began its calls fail.
  trans::ClientPtr MakeEthClient() const;
  trans::ClientMaker EthClientMaker() const;
  DefaultContext MakeDefaultContext() const;
  // The default content space: the configured one, else (without requireConfig) the first contract of the
  // zero validator.
  errors::Result<eth::Address> GetDefaultSpaceAddr(bool requireConfig) const;

  const config::VynServerConfig& Config() const { return *cfg_; }
  std::shared_ptr<config::VynServerConfig> ConfigPtr() const { return cfg_; }
  eth::node::Node& Stack() const { return stack_; }
  const trans::TransManPtr& NodeTransMan() const { return nodeTransMan_; }
  const trans::TransManPtr& KmsTransMan() const { return kmsTransMan_; }
  const std::shared_ptr<key_man::KeyManager>& KeyMan() const { return keyMan_; }
  const std::shared_ptr<auth::SecpAuthorizer>& Authorizer() const { return authorizer_; }
  const std::shared_ptr<tenant::TenantContext>& TenantContext() const { return tenantContext_; }
  const std::shared_ptr<svc::BindContext>& BindContext() const { return bindContext_; }
  // The group bindings that ID tokens are checked against: set by PostStart on a KMS node booted with the
  // default binding context, null otherwise.
  const std::shared_ptr<oauth_binding::BindingContext>& OAuthBindings() const { return oauthBindings_; }
  const std::shared_ptr<vyn_db::ChannelDB>& ChannelDB() const { return channelDB_; }
  const std::shared_ptr<vyn_db::IndexDB>& IndexDB() const { return indexDB_; }
  const std::shared_ptr<vyn_db::MetaDB>& MetaDB() const { return metaDB_; }
  const std::shared_ptr<vyn_db::ActiveBindingDB>& BindingDB() const { return bindingDB_; }
  const std::shared_ptr<chainContext>& Ctx() const { return ctx_; }
  const eth::Address& NodeAddress() const { return nodeAddress_; }
  const eth::Address& ZeroValidator() const { return zeroValidator_; }
  // The key server's port once it listens (0 before, or when it could not listen).
  uint16_t KeyServerPort() const;
  const log::Log& lg() const { return *log_; }

  // Serialises the runs of the batch worker; the run counter is read and written under it.
  std::mutex dataProcMux;
  int64_t batchProcCount = 0;

  // The key server's handler: every request goes to the route table (404 on a node without routes).
  KeyReply ServeHTTP(const KeyRequest& r) const;

  // ---- the access-request and one-time-code code's view of the service
  std::string GetExternalOTPId(const std::string& otpId) const { return otpId; }
  errors::Result<std::shared_ptr<auth::SecpTrustProvider>> GetOTPTrustProvider() const;
  errors::Result<std::shared_ptr<auth::SecpAuthorizer>> GetRequestSecpAuthorizer() const;
  errors::Result<format::id::ID> LibTenantMapper(const format::id::ID& space, const format::id::ID& lib) const;
  errors::Result<eth::Address> MakeIssuerUserAddress(const std::string& issuer, const std::string& userId) const;
  errors::Result<std::map<std::string, std::string>> MergeNtpState(const std::string& tenantId, const std::string& ident,
                                                                   const std::string& otpId,
                                                                   const std::map<std::string, std::string>& state) const;
  // A handler for one signed access request, over this service's chain client, call context, KMS
  // authority, charge store and library-to-tenant map ("authorization failure - this service is not a KMS"
  // on a node without a KMS key).
  errors::Result<channel::ContentRequest> MakeContentRequest(channel::RequestOptions opts = {}) const;
  // Stores the charge only if its key is new; true when it existed.
  errors::Result<bool> PutChannelDetail(const eth::Address& space, const eth::Address& owner,
                                        const eth::Address& channel, uint64_t tsMillis,
                                        const vyn_db::ChannelDetail& detail) const;

  // ---- edit rights and object-to-tenant mapping
  // Whether addr may edit the content object (code 4) or manage the group (code 14).
  errors::Result<bool> CheckEditRights(const format::id::ID& checkId, const eth::Address& checkAddr) const;
  // The tenant of a content object: its library mapped in its space by the tenant context.
  errors::Result<eth::Address> MapObjAddrToTenantAddr(const eth::Address& contentAddr) const;

  // ---- events and watchers
  errors::Result<std::pair<std::vector<eth::Hash>, HandlerMap>> makeCreateEventsTopicAndHandlers();
  errors::Result<std::pair<eth::bind::FilterQuery, HandlerMap>> makeWatchAllFilterAndHandlers();
  // Passes the log to the handler of each of its topics; handler failures are logged, never returned.
  errors::Result<bool> handleLog(const HandlerMap& handlers, bool validate, LogHistory* history, const eth::Log& log);
  errors::Result<void> watchChainHead(std::stop_token st);
  errors::Result<void> watchAllEventLogs(std::stop_token st);
  // Starts a replay of all creation events in validate mode; answers the log prefix to look for. The scans
  // run in turn on one task of the service, as its unit (the stop aborts it, so a scan ends at once with the
  // service); a scan asked for while another has not begun yet is that one (its prefix is answered). After
  // the stop began it fails with "node service stopped".
  errors::Result<std::string> validateIndexes();

 private:
  VynService(eth::node::Node& stack, std::shared_ptr<config::VynServerConfig> cfg, Extensions ext, Options opts);
  static eth::Result<void> asEth(const errors::Result<void>& r);
  errors::Result<void> init();
  errors::Result<void> initDefaultContentSpace();
  errors::Result<eth::bind::TransactOpts> makeNodeTransactor(uint64_t chainId);
  errors::Result<eth::bind::TransactOpts> makeKMSTransactor(uint64_t chainId);
  void registerPrecompile(const std::shared_ptr<chainContext>& ctx);
  // Runs f on a task of its own of the service, joined by Stop: for the service's parts that last as long as
  // it does (started once, by PostStart), never for work a call asks for.
  void spawn(std::string name, std::function<errors::Result<void>(std::stop_token)> f);
  // The task of the validation scans: runs the queued scan, one at a time, until stopped.
  void runScans(std::stop_token st);
  // Sleeps d unless stopped first; false when stopped.
  bool pause(std::stop_token st, std::chrono::milliseconds d) const;
  std::shared_ptr<ChainFeed> makeFeed() const;

  // The event handlers (events.cpp).
  errors::Result<bool> handleCreateLibrary(const eth::Log& l, bool validate);
  errors::Result<bool> handleCreateContent(const eth::Log& l, bool validate);
  errors::Result<bool> handleCreateContentV2(const eth::Log& l, bool validate);
  errors::Result<bool> handleDeleteContent(const eth::Log& l, bool validate);
  errors::Result<bool> handleVersionConfirm(const eth::Log& l, bool validate);
  errors::Result<bool> handleVersionConfirmV2(const eth::Log& l, bool validate);
  errors::Result<bool> handleVersionDelete(const eth::Log& l, bool validate);
  errors::Result<bool> handleOAuthStatusChanged(const eth::Log& l, bool validate);
  errors::Result<bool> handleObjectMetaChanged(const eth::Log& l, bool validate);
  errors::Result<bool> handleTenantGroupAdded(const eth::Log& l, bool validate);
  errors::Result<bool> handleTradableTransfer(const eth::Log& l, bool validate);
  errors::Result<bool> handleTradableSetTokenURI(const eth::Log& l, bool validate);
  errors::Result<bool> contentCreated(const eth::Log& l, const eth::Address& content, bool validate);
  errors::Result<bool> versionChanged(const eth::Log& l, bool validate);
  errors::Result<bool> hasCode(const eth::Address& a) const;

  eth::node::Node& stack_;
  std::shared_ptr<config::VynServerConfig> cfg_;
  Extensions ext_;
  Options opts_;
  const log::Log* log_;

  std::shared_ptr<chainContext> ctx_;
  std::unique_ptr<KeyServer> keyServer_;
  std::unique_ptr<KeyRouteTable> keyServerMux_;
  std::shared_ptr<eth::db::KeyValueStore> ldb_;
  std::shared_ptr<vyn_db::ChannelDB> channelDB_;
  std::shared_ptr<vyn_db::IndexDB> indexDB_;
  std::shared_ptr<vyn_db::MetaDB> metaDB_;
  std::shared_ptr<vyn_db::ActiveBindingDB> bindingDB_;
  std::shared_ptr<auth::SecpAuthorizer> authorizer_;
  std::shared_ptr<key_man::KeyManager> keyMan_;
  eth::Address nodeAddress_, zeroValidator_;
  trans::TransManPtr nodeTransMan_, kmsTransMan_;
  std::string vynaddr_;
  uint32_t vynport_ = 0;
  std::shared_ptr<ServiceTask> batchWorker_, poolMon_;
  std::shared_ptr<svc::BindContext> bindContext_;
  std::shared_ptr<oauth_binding::BindingContext> oauthBindings_;
  std::shared_ptr<tenant::TenantContext> tenantContext_;

  std::atomic<bool> ready_{false};
  mutable std::mutex readyMu_;
  mutable std::condition_variable_any readyCv_;

  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  // The validation scans: the one not yet begun (its prefix and body), and their task, started by the first
  // (under tasksMu_).
  struct Scan {
    std::string prefix;
    std::function<void(std::stop_token)> run;
  };
  std::mutex scanMu_;
  std::condition_variable_any scanQueued_;
  std::optional<Scan> nextScan_;
  std::jthread scanTask_;
  std::jthread keyServerTask_;
  std::atomic<bool> stopped_{false};
};

// Transaction options that sign through the trust provider under EIP-155 with chainId; the sender is the
// provider's address and any other is refused ("not authorized to sign this account"). The key never leaves
// the provider.
eth::bind::TransactOpts NewVynTransactor(std::shared_ptr<const auth::SecpTrustProvider> tp, uint64_t chainId);

// The factory the daemon hands to its node assembly.
NodeServiceFactory MakeNodeServiceFactory(Extensions ext = {}, Options opts = {});

}  // namespace vyn::server::svc
