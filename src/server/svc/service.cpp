/*
 * Runs the node's own service through its life cycle: registration opens the stores and keys,
 * Start brings up the key server, PostStart builds the transaction managers and background tasks,
 * and Stop takes it all down again. Registration must come first, since Start and PostStart use
 * what init set up, and API calls that need the later parts block in waitReady until PostStart
 * marks the service ready. Chain access goes through clients that share the stopping_ flag, so
 * setting it once cuts off the tasks and requests that use them. The KMS account is optional, and
 * the parts built on it stay null without one.
 */
#include "src/server/svc/service.hpp"

#include <algorithm>
#include <cctype>

#include "eth/common/stop_budget.hpp"
#include "eth/common/unit.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/ethclient/client.hpp"
#include "eth/types/contract_address.hpp"
#include "eth/types/transaction.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/accounts/accounts.hpp"
#include "src/server/trans/call_abort.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::svc {

namespace {

errors::Err plain(std::string text) { return errors::Str(std::move(text)); }

// A chain client that refuses every call once the service stops, so the service's long tasks (the
// tenant-context boot, a validation scan) end at their next chain call.
class StoppableClient final : public trans::ChainClient {
 public:
  // The flag is shared with the service rather than copied, so clients handed out long before the
  // stop see it too, and a client that outlives the service can still read it.
  StoppableClient(trans::ClientPtr inner, std::shared_ptr<std::atomic<bool>> stopping)
      : in_(std::move(inner)), stopping_(std::move(stopping)) {}
  // The flag is read before the call is passed on, so a call already under way when the service
  // stops runs to its own end and the next one is refused. The other chain calls below work the
  // same way.
  eth::Result<eth::Bytes> codeAt(const eth::Address& a, std::optional<uint64_t> b) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->codeAt(a, b);
  }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t> b) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->callContract(m, b);
  }
  eth::Result<eth::Bytes> pendingCodeAt(const eth::Address& a) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->pendingCodeAt(a);
  }
  eth::Result<uint64_t> pendingNonceAt(const eth::Address& a) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->pendingNonceAt(a);
  }
  eth::Result<eth::uint256> suggestGasPrice() override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->suggestGasPrice();
  }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg& m) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->estimateGas(m);
  }
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override {
    // Both results are of the same void type, so the refusal is returned as it is, without being
    // wrapped again.
    if (auto ok = live(); !ok) return ok;
    return in_->sendTransaction(tx);
  }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->filterLogs(q);
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->subscribeFilterLogs(q, std::move(sink));
  }
  eth::Result<uint64_t> networkID() override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->networkID();
  }
  eth::Result<uint64_t> chainID() override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->chainID();
  }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> n) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->headerByNumber(n);
  }
  eth::Result<eth::uint256> balanceAt(const eth::Address& a, std::optional<uint64_t> b) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->balanceAt(a, b);
  }
  eth::Result<uint64_t> nonceAt(const eth::Address& a, std::optional<uint64_t> b) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->nonceAt(a, b);
  }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash& h) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->transactionReceipt(h);
  }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash& h) override {
    if (auto ok = live(); !ok) return std::unexpected(ok.error());
    return in_->transactionByHash(h);
  }
  // Not gated by the flag: Stop closes the transaction managers after setting it, and a client
  // must still be closable then.
  void close() override { in_->close(); }

 private:
  eth::Result<void> live() const {
    if (stopping_->load()) return eth::fail("node service stopped");
    return {};
  }
  trans::ClientPtr in_;
  std::shared_ptr<std::atomic<bool>> stopping_;
};

// The watchers' view of the node: its in-process RPC.
class InProcFeed final : public ChainFeed {
 public:
  // Wraps the RPC connection in a typed client that the feed keeps for its whole life. Calls on it
  // do not look at the stopping flag, so a watcher has to end by its own stop token or by closing
  // the feed.
  explicit InProcFeed(std::shared_ptr<eth::rpc::Client> rpc) : c_(std::make_shared<eth::ethclient::Client>(std::move(rpc))) {}
  eth::Result<std::shared_ptr<eth::event::Subscription>> SubscribeNewHead(
      std::shared_ptr<eth::event::Chan<eth::Header>> sink) override {
    return c_->subscribeNewHead(std::move(sink));
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> SubscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    return c_->subscribeFilterLogs(q, std::move(sink));
  }
  eth::Result<std::vector<eth::Log>> FilterLogs(const eth::bind::FilterQuery& q) override { return c_->filterLogs(q); }
  eth::Result<uint64_t> BlockNumber() override { return c_->blockNumber(); }
  void Close() override { c_->close(); }

 private:
  std::shared_ptr<eth::ethclient::Client> c_;
};

// The group bindings of the binding code as the service's binding context.
class GroupBindings final : public BindContext {
 public:
  // Shares the binding context with the service, which keeps the same object in oauthBindings_; a
  // change made through either is seen by both.
  explicit GroupBindings(std::shared_ptr<oauth_binding::GroupBindingContext> c) : c_(std::move(c)) {}
  errors::Result<void> ChangeGroupStatus(const eth::Address& group, bool enabled) override {
    return c_->ChangeGroupStatus(group, enabled);
  }
  errors::Result<void> RefreshBindContext(const config::OauthConfig& cfg) override { return c_->RefreshBindContext(cfg); }

 private:
  std::shared_ptr<oauth_binding::GroupBindingContext> c_;
};

}  // namespace

// Returns true when the log is new and false for a repeat. The removed flag is part of the key, so
// a log and its later withdrawal by a chain reorganisation both count as new. A repeat returns
// before anything is touched and does not make its entry any younger. With a capacity of 0 nothing
// is remembered and each log is reported as new.
bool LogHistory::Add(const eth::Log& l) {
  Key key{l.blockHash, l.index, l.removed};
  if (seen_.count(key)) return false;
  if (cap_ == 0) return true;
  // Makes room before inserting, so the history never grows past cap_. order_ is keyed by the
  // rising counter next_, which puts the oldest entry first. With cap_ 2, adding A, B and C gives
  // them 0, 1 and 2; C pushes out A, and a second A would then count as new and push out B.
  if (seen_.size() >= cap_) {
    auto oldest = order_.begin();
    seen_.erase(oldest->second);
    order_.erase(oldest);
  }
  // The two maps mirror each other, log to number and number to log, and must change together, or
  // eviction would erase the wrong key.
  seen_[key] = next_;
  order_[next_++] = key;
  return true;
}

// Only stores its arguments and picks the logger; the work that can fail is left to init, which
// can return an error.
VynService::VynService(eth::node::Node& stack, std::shared_ptr<config::VynServerConfig> cfg, Extensions ext, Options opts)
    : stack_(stack), cfg_(std::move(cfg)), ext_(std::move(ext)), opts_(std::move(opts)),
      log_(opts_.lg ? opts_.lg : &log::Default()) {}

// Covers a service dropped without a stop, for example when registration fails halfway: the tasks
// use this object, so they have to be joined before its members go.
VynService::~VynService() {
  if (!stopped_.load()) (void)Stop();
}

eth::Result<void> VynService::asEth(const errors::Result<void>& r) {
  if (r) return {};
  return eth::fail(errors::NoTraceText(r.error()));
}

// init runs before the APIs are collected because the hook that builds them is handed the service
// and may use its stores and keys. The life cycle is registered last, so the node is not given a
// service whose earlier steps failed.
errors::Result<std::shared_ptr<VynService>> VynService::RegisterVynService(eth::node::Node& stack,
                                                                           std::shared_ptr<config::VynServerConfig> cfg,
                                                                           Extensions ext, Options opts) {
  std::shared_ptr<VynService> s(new VynService(stack, std::move(cfg), std::move(ext), std::move(opts)));
  if (auto ok = s->init(); !ok) return std::unexpected(ok.error());
  if (auto ok = stack.registerAPIs(s->APIs()); !ok) return std::unexpected(plain(ok.error().message));
  if (auto ok = stack.registerLifecycle(s); !ok) return std::unexpected(plain(ok.error().message));
  return s;
}

std::vector<eth::rpc::API> VynService::APIs() { return ext_.Apis ? ext_.Apis(*this) : std::vector<eth::rpc::API>{}; }

// Prepares what must exist before the node starts: accounts, the optional KMS key with its routes,
// the tenant context and the stores. The first failure ends it, and registration then fails with
// that error.
errors::Result<void> VynService::init() {
  auto ks = stack_.keyStore();
  if (!ks) return std::unexpected(plain("the node has no keystore"));
  accounts::KsStruct keystore(ks);
  auto node = keystore.CheckNodeAccount(cfg_->NodeAccount);
  if (!node) return std::unexpected(node.error());

  std::vector<eth::Address> kms;
  // White space is dropped before the list is split, so "a, b" reads as "a,b" and a setting made
  // of blanks alone counts as no KMS account at all.
  std::string kmsSetting;
  for (char c : cfg_->KmsAccount)
    if (!std::isspace(static_cast<unsigned char>(c))) kmsSetting += c;
  if (!kmsSetting.empty()) {
    auto k = keystore.CheckKmsAccount(accounts::SplitAccountList(kmsSetting), *node);
    if (!k) return std::unexpected(k.error());
    kms = std::move(*k);
  }
  // Without a KMS account authorizer_, keyMan_ and keyServerMux_ stay null. The methods that
  // depend on them test for that and answer with an error, or with 404 in ServeHTTP, so a node
  // without a key still runs.
  if (!kms.empty()) {
    // The first KMS account supplies the KMS key.
    auto key = ks->GetDecryptedKey(eth::accounts::Account{kms.front(), {}}, cfg_->KmsPassphrase);
    if (!key)
      return std::unexpected(plain("unlock KMS account " + eth::toChecksumHex(kms.front()) + ": " + key.error().message +
                                   " (give its passphrase with --kms-passphrase, or --passphrase for all accounts)"));
    auto provider = auth::NewKeyedSecpTrustProvider(key->privateKey);
    authorizer_ = auth::NewSecpAuthorizer(provider, cfg_->SvcConfig->Auth);
    keyMan_ = std::make_shared<key_man::KeyManager>(authorizer_, cfg_->SvcConfig);
    keyServerMux_ = std::make_unique<KeyRouteTable>(log_);
    if (ext_.KeyRoutes) ext_.KeyRoutes(*this, *keyServerMux_);
    lg().Info("initialized TRUSTED AUTH provider", "KMS ID", keyMan_->GetKMSId().String());
  }
  // Built with or without a KMS address, so its users need no null check; its contents are loaded
  // later by the task PostStart spawns.
  tenantContext_ = std::make_shared<tenant::TenantContext>(
      keyMan_ ? std::optional<eth::Address>(keyMan_->GetKMSAddr()) : std::nullopt, log_);
  vynaddr_ = cfg_->VynAddr;
  // The key service listens on a 16-bit port: a larger number is refused, never wrapped onto another port.
  if (cfg_->VynPort > 65535)
    return std::unexpected(plain("vyn service port " + std::to_string(cfg_->VynPort) + " is out of range 0-65535"));
  vynport_ = cfg_->VynPort;
  // The node database is opened here rather than at start: the node opens databases only while it is not
  // starting (it holds its lock while it starts the life cycles).
  auto db = stack_.openDatabase("vyn-data", 0, 0);
  if (!db) return std::unexpected(plain(db.error().message));
  ldb_ = *db;
  // The four stores share one database handle, each holding its own reference, which is why Stop
  // can drop ldb_ while they live on.
  channelDB_ = std::make_shared<vyn_db::ChannelDB>(ldb_, log_);
  indexDB_ = std::make_shared<vyn_db::IndexDB>(ldb_, log_);
  metaDB_ = std::make_shared<vyn_db::MetaDB>(ldb_, log_);
  bindingDB_ = std::make_shared<vyn_db::ActiveBindingDB>(ldb_, log_);
  return {};
}

void VynService::registerPrecompile(const std::shared_ptr<chainContext>& ctx) { precomp::RegisterPrecompiles(ctx); }

// Runs before PostStart, so requests may reach the key server while the transaction managers do
// not exist yet; handlers that need them have to go through waitReady.
errors::Result<void> VynService::Start() {
  ctx_ = std::make_shared<chainContext>(cfg_->NetworkID, 0);
  registerPrecompile(ctx_);
  std::string address = vynaddr_ + ":" + std::to_string(vynport_);
  if (cfg_->InitInternKeyServer) {
    KeyServer::Options opts;
    opts.maxConnections = size_t(cfg_->Load.MaxConnections);
    opts.fdReserve = size_t(cfg_->Load.FdReserve);
    opts.idleTimeout = cfg_->Load.IdleTimeout;
    opts.writeTimeout = cfg_->Load.WriteTimeout;
    opts.headerTimeout = cfg_->Load.HeaderTimeout;
    opts.lg = log_;
    // Its requests are units of the node's runtime: they run on the node's workers under the call time limit.
    if (auto rpc = stack_.rpcServer()) opts.workers = rpc->limits().workers;
    // The cast loses nothing, as init refused ports above 65535. The handler captures this, so the
    // server must be shut down before the service goes.
    keyServer_ = std::make_unique<KeyServer>(vynaddr_, uint16_t(vynport_),
                                             [this](const KeyRequest& r) { return ServeHTTP(r); }, opts);
    // Listening happens on this thread too, so a port that cannot be bound is logged here and does
    // not make Start fail: the node runs on without the key service.
    keyServerTask_ = std::jthread([this, address] {
      lg().Info("STARTING key service", "address", address);
      if (auto ok = keyServer_->Listen(); !ok) {
        lg().Error("Key service HTTP server FAILED", "error", errors::NoTraceText(ok.error()));
        return;
      }
      keyServer_->Serve();
      lg().Info("Key service HTTP server stopped normally");
    });
  } else {
    lg().Info("Internal key service DISABLED");
  }
  return {};
}

// The route table exists only with a KMS key; without one the server still listens but answers
// each path with 404.
KeyReply VynService::ServeHTTP(const KeyRequest& r) const {
  if (!keyServerMux_) return TextReply(404, "404 page not found\n");
  return keyServerMux_->Serve(r);
}

// Returns 0 when there is no key server, either because it is disabled or because Start has not
// run.
uint16_t VynService::KeyServerPort() const { return keyServer_ ? keyServer_->Port() : 0; }

// Attaches a new in-process client on each call, so the caller owns it and must close it; closing
// one leaves the others alone.
trans::ClientPtr VynService::MakeEthClient() const {
  auto inner = trans::InProcMaker([this] { return stack_.attach(); })();
  return std::make_shared<StoppableClient>(*inner, stopping_);
}

// The maker captures this and must not be called after the service is gone. It lets the
// transaction managers and the tenant context open clients of their own that obey the stop.
trans::ClientMaker VynService::EthClientMaker() const {
  return [this]() -> errors::Result<trans::ClientPtr> { return MakeEthClient(); };
}

// A feed given in the options takes the place of the node's in-process one.
std::shared_ptr<ChainFeed> VynService::makeFeed() const {
  if (opts_.feed) return opts_.feed();
  return std::make_shared<InProcFeed>(stack_.attach());
}

// The deadline is a fixed point in time, counted from this call and not from first use. Each
// context has its own stop source, so cancelling one does not touch another.
DefaultContext VynService::MakeDefaultContext() const {
  return DefaultContext{std::chrono::steady_clock::now() + cfg_->SvcConfig->Timeout.duration(),
                        std::make_shared<std::stop_source>()};
}

// Returns at once when the service is ready; otherwise blocks until PostStart finishes, the
// service stops, the current unit is aborted or ApiRequestInitTimeout passes. Only the first of
// these is a success, and each of the others has its own error.
errors::Result<void> VynService::waitReady() const {
  if (ready_.load()) return {};
  auto start = std::chrono::steady_clock::now();
  const auto until = start + cfg_->SvcConfig->ApiRequestInitTimeout.duration();
  // Within a unit the wait also ends with it (woken by its abort).
  std::unique_lock lk(readyMu_);
  // True means the condition was met, by readiness or by the stop. Readiness is tested first, so a
  // service that was ready before it began to stop still lets the caller through.
  if (eth::waitInUnit(readyCv_, lk, until, [&] { return ready_.load() || stopping_->load(); })) {
    if (ready_.load()) return {};
    return std::unexpected(plain("node service stopped"));
  }
  // The wait ended without its condition, which leaves an abort or the time limit; the abort is
  // asked about first so that it is not reported as a slow start.
  if (trans::CallAborted()) return std::unexpected(trans::CallAbortedError("wait for the node service"));
  auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return std::unexpected(plain("server not ready after waiting " + util::jsonutil::formatDuration(waited.count())));
}

// A configured space id wins. Otherwise the address is computed: a contract's address follows from
// its creator and the creator's nonce, so the zero validator's very first transaction, nonce 0,
// fixes where the space lands. That fallback needs zeroValidator_, which PostStart sets; with
// requireConfig it is refused.
errors::Result<eth::Address> VynService::GetDefaultSpaceAddr(bool requireConfig) const {
  const std::string& spaceId = cfg_->SvcConfig->SpaceIdStr;
  if (!spaceId.empty()) {
    format::id::ID id;
    if (auto e = id.UnmarshalText(spaceId)) return std::unexpected(e);
    return ethutils::IdToAddress(id);
  }
  if (requireConfig) return std::unexpected(plain("configured space ID is required but not present"));
  return eth::CreateAddress(zeroValidator_, 0);
}

// Reads the key of nodeAddress_ from the keystore, so PostStart must have set that address first.
// A wrong NodePassphrase shows up here as an error.
errors::Result<eth::bind::TransactOpts> VynService::makeNodeTransactor(uint64_t chainId) {
  auto key = stack_.keyStore()->GetDecryptedKey(eth::accounts::Account{nodeAddress_, {}}, cfg_->NodePassphrase);
  if (!key) return std::unexpected(plain(key.error().message));
  return trans::NewKeyedTransactor(key->privateKey, chainId);
}

errors::Result<eth::bind::TransactOpts> VynService::makeKMSTransactor(uint64_t chainId) {
  if (!authorizer_) return std::unexpected(plain("could not get transactor - no KMS key configured"));
  return NewVynTransactor(authorizer_, chainId);
}

// Signs with the trust provider instead of a key held in the options. The signer keeps the
// provider alive through its shared pointer, so the options may outlive the caller's reference.
eth::bind::TransactOpts NewVynTransactor(std::shared_ptr<const auth::SecpTrustProvider> tp, uint64_t chainId) {
  eth::bind::TransactOpts o;
  o.from = eth::PubkeyToAddress(tp->GetPublicKey());
  const eth::Address from = o.from;
  o.signer = [tp, from, chainId](const eth::Address& a, const eth::Transaction& tx) -> eth::Result<eth::Transaction> {
    // The provider holds one key, so a request to sign for any other account is refused rather
    // than signed with the wrong key.
    if (a != from) return eth::fail("not authorized to sign this account");
    auto signer = eth::Signer::eip155(chainId);
    // The EIP-155 hash covers the chain id, so the signature is valid on this chain only; the same
    // signer must then attach it, since it encodes the chain id in the signature as well.
    auto h = signer.sigHash(tx);
    auto sig = tp->Sign(eth::BytesView(h.data(), h.size()));
    if (!sig) return eth::fail(errors::NoTraceText(sig.error()));
    return signer.withSignature(tx, *sig);
  };
  return o;
}

// Creates the default space once in the life of a chain. It succeeds without creating anything
// when the space is already there or can no longer be created at the expected address.
errors::Result<void> VynService::initDefaultContentSpace() {
  if (nodeAddress_ != zeroValidator_)
    return std::unexpected(plain("content space init currently can only be done if the node is the zero validator"));
  auto expected = GetDefaultSpaceAddr(false);
  if (!expected) return std::unexpected(expected.error());
  // Code at the expected address means an earlier run created the space, so a restart ends here.
  auto code = nodeTransMan_->CheckCodeAt(*expected);
  if (!code) return std::unexpected(code.error());
  auto spaceText = [](const eth::Address& a) {
    eth::Bytes raw{format::id::QSpace};
    raw.insert(raw.end(), a.begin(), a.end());
    return format::id::ID(std::move(raw)).String();
  };
  if (*code) {
    lg().Info("found EXISTING DEFAULT SPACE", "space ID", spaceText(*expected), "space ADDRESS", eth::toHex0x(expected->view()));
    return {};
  }
  auto nonce = nodeTransMan_->CurrentNonce();
  if (!nonce) return std::unexpected(nonce.error());
  // The expected address holds for nonce 0 only. After even one transaction from the node account
  // a new contract would land elsewhere, so this warns and lets the node go on.
  if (*nonce != 0) {
    lg().Warn("cannot CREATE DEFAULT SPACE - node account nonce is not zero", "node account",
              eth::toChecksumHex(nodeAddress_), "nonce", int64_t(*nonce));
    return {};
  }
  auto created = nodeTransMan_->CreateContentSpace("vyn_space", cfg_->InitSpaceMode == config::SpaceInitV2);
  if (!created) return std::unexpected(created.error());
  // Checks the derivation against the chain: other nodes compute the same address on their own, so
  // a space anywhere else would not be found by them.
  if (*created != *expected)
    return std::unexpected(plain("created space address did not match expected: expect " + eth::toHex0x(expected->view()) +
                                 ", got " + eth::toHex0x(created->view())));
  // Recorded in the shared configuration, so from here on GetDefaultSpaceAddr finds the space as
  // configured, even with requireConfig.
  cfg_->SvcConfig->SpaceIdStr = spaceText(*created);
  lg().Info("created DEFAULT SPACE with node account", "node account", eth::toChecksumHex(nodeAddress_), "space ID",
            cfg_->SvcConfig->SpaceIdStr);
  return {};
}

// Stop sets stopping_ before it takes tasksMu_ to collect the tasks. A task is therefore either in
// tasks_ by then and gets joined, or this check sees the flag and the task is never started.
void VynService::spawn(std::string name, std::function<errors::Result<void>(std::stop_token)> f) {
  std::lock_guard lk(tasksMu_);
  if (stopping_->load()) return;
  // The task is the service's unit: what it waits on (a content node's answer, a lock, a chain call) ends with
  // the stop.
  tasks_.emplace_back([this, name = std::move(name), f = std::move(f)](std::stop_token st) {
    eth::StopUnit unit{st};
    // A task cut short by the stop usually returns an error, which is expected then and not
    // logged.
    if (auto ok = f(st); !ok && !stopping_->load()) lg().Error(name, "error", errors::NoTraceText(ok.error()));
  });
}

// Sleeps for d and returns true, or returns false as soon as a stop is requested. The predicate
// never holds, so a spurious wake-up does not shorten the pause: with d = 500ms and a stop after
// 200ms it returns false at about 200ms.
bool VynService::pause(std::stop_token st, std::chrono::milliseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

// Builds the parts that need a running chain, in order of dependence: the chain id, the node's
// transaction manager, the default space, the KMS manager and bindings, then the workers and tasks
// that use them. An error on the way returns before ready_ is set, so waiting requests time out or
// end with the stop.
errors::Result<void> VynService::PostStart(const eth::Address& zeroValidator, const eth::Address& nodeAddress,
                                           eth::service::Ethereum& eth) {
  zeroValidator_ = zeroValidator;
  nodeAddress_ = nodeAddress;
  auto probe = MakeEthClient();
  auto chainId = probe->chainID();
  // Closed before the result is looked at, so the error path does not leave the client open.
  probe->close();
  if (!chainId) return std::unexpected(plain(chainId.error().message));

  auto nodeOpts = makeNodeTransactor(*chainId);
  if (!nodeOpts) return std::unexpected(nodeOpts.error());
  auto ntm = trans::TransactionManager::MakeTransMan(EthClientMaker(), *nodeOpts, log_);
  if (!ntm) return std::unexpected(ntm.error());
  nodeTransMan_ = *ntm;
  if (opts_.wait) nodeTransMan_->SetWaitOptions(*opts_.wait);

  // Needs nodeTransMan_, which sends the creating transaction, and comes before the tasks so that
  // they start with the space in place.
  if (cfg_->InitSpaceMode != config::SpaceInitOff) {
    if (zeroValidator_ == nodeAddress_) {
      if (auto ok = initDefaultContentSpace(); !ok) return ok;
    } else {
      lg().Warn("flag 'init-space' is specified but this node is not the 0th validator - ignoring");
    }
  }

  if (keyMan_) {
    auto kmsOpts = makeKMSTransactor(*chainId);
    if (!kmsOpts) return std::unexpected(kmsOpts.error());
    auto ktm = trans::TransactionManager::MakeTransMan(EthClientMaker(), *kmsOpts, log_);
    if (!ktm) return std::unexpected(ktm.error());
    kmsTransMan_ = *ktm;
    if (opts_.wait) kmsTransMan_->SetWaitOptions(*opts_.wait);
    // A binding context from the extension replaces the built-in one entirely; oauthBindings_ then
    // stays null and only bindContext_ is set.
    if (ext_.BootBindContext) {
      auto bc = ext_.BootBindContext(*this);
      if (!bc) return std::unexpected(bc.error());
      bindContext_ = *bc;
    } else {
      oauth_binding::Options bo;
      bo.lg = log_;
      auto bc = oauth_binding::BootBindContext(EthClientMaker(), keyMan_, bindingDB_, bo);
      if (!bc) return std::unexpected(bc.error());
      oauthBindings_ = *bc;
      bindContext_ = std::make_shared<GroupBindings>(*bc);
    }
  }

  batchProcCount = 0;
  // Made only now because the factory is handed the service and may use the KMS transaction
  // manager and the bindings; it may return null, hence the test on the next line.
  if (ext_.BatchWorker) batchWorker_ = ext_.BatchWorker(*this);
  if (batchWorker_) batchWorker_->Start();
  spawn("watchAllEventLogs", [this](std::stop_token st) { return watchAllEventLogs(st); });
  spawn("watchChainHead", [this](std::stop_token st) { return watchChainHead(st); });
  // Run as a task so that the node's start does not wait for the chain scan. Readiness does not
  // wait for it either: ready_ is set below whether or not it has finished.
  spawn("InitTenantContext", [this](std::stop_token) {
    return tenantContext_->InitTenantContext(indexDB_, metaDB_, EthClientMaker());
  });
  if (bindContext_) {
    spawn("RefreshBindContext", [this](std::stop_token) { return bindContext_->RefreshBindContext(*cfg_->OauthConfig); });
  }
  if (cfg_->EnablePoolMonitor && ext_.PoolMonitor) {
    poolMon_ = ext_.PoolMonitor(*this, eth);
    if (poolMon_) poolMon_->Start();
  }
  {
    // The flag is set under the mutex the waiters use. Without it, a waiter that had just tested
    // the condition but was not yet asleep could miss the notification and sleep on to its time
    // limit.
    std::lock_guard lk(readyMu_);
    ready_.store(true);
  }
  readyCv_.notify_all();
  return {};
}

// The first call does the work; later ones, the destructor's included, return success at once. The
// order matters: users of a part are ended before the part itself.
errors::Result<void> VynService::Stop() {
  if (stopped_.exchange(true)) return {};
  lg().Info("STOPPING key service");
  // Its share of the node's stop (half of what the node's stop has left when it comes to this service), within
  // svc_config.timeout: each of its parts gets what the parts before it left.
  const auto until = std::min<std::chrono::steady_clock::time_point>(
      eth::StopBudget::current().share(0.5), std::chrono::steady_clock::now() + cfg_->SvcConfig->Timeout.duration());
  // Gives the time left, never below zero. If until is 4s away and the batch worker takes 3s, the
  // key server gets 1s; once the time is used up, the remaining parts get 0 and not a negative
  // wait.
  auto left = [until] {
    return std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
  };
  // Every wait for a receipt ends now, so a batch run in progress (the worker's or an administrator's)
  // returns at once; what it sent is in the settlement journal, which the next run resolves.
  if (nodeTransMan_) nodeTransMan_->Stop();
  if (kmsTransMan_) kmsTransMan_->Stop();
  // The batch worker next: its runs use the database and the KMS transaction manager.
  if (batchWorker_)
    if (auto ok = batchWorker_->Shutdown(left()); !ok)
      lg().Warn("failed BATCH WORKER shutdown", "error", errors::NoTraceText(ok.error()));
  // No new chain work; the tasks end at their next chain call or wait.
  {
    std::lock_guard lk(readyMu_);
    stopping_->store(true);
  }
  readyCv_.notify_all();
  // The tasks are moved out under the lock and joined outside it: a task that calls spawn during
  // its last steps needs tasksMu_, and joining with the lock held would deadlock. The validation
  // scan is ended together with them.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks = std::move(tasks_);
    if (scanTask_.joinable()) tasks.push_back(std::move(scanTask_));
  }
  // All are asked to stop before the first is joined, so they wind down side by side and not one
  // after another.
  for (auto& t : tasks) t.request_stop();
  for (auto& t : tasks) t.join();
  if (keyServer_) {
    if (auto ok = keyServer_->Shutdown(left()); !ok)
      lg().Warn("failed KEY SERVER shutdown", "error", errors::NoTraceText(ok.error()));
    // Joined after Shutdown, which makes Serve return; joining first would wait for a server
    // nobody had told to end.
    if (keyServerTask_.joinable()) keyServerTask_.join();
  }
  if (poolMon_) (void)poolMon_->Shutdown(left());
  // Closed last, because the batch worker and the tasks that send through the managers have to be
  // finished with them.
  if (nodeTransMan_) nodeTransMan_->Close();
  if (kmsTransMan_) kmsTransMan_->Close();
  // The stores keep their handles for request handlers still running; the node closes the database after
  // the services have stopped, and the stores then answer "database closed".
  ldb_.reset();
  return {};
}

// Hands out the authorizer itself under its base type, so the OTP code and the request code sign
// with the same KMS key.
errors::Result<std::shared_ptr<auth::SecpTrustProvider>> VynService::GetOTPTrustProvider() const {
  if (!authorizer_) return std::unexpected(plain("could not get trust provider - no KMS key configured"));
  return std::static_pointer_cast<auth::SecpTrustProvider>(authorizer_);
}

errors::Result<std::shared_ptr<auth::SecpAuthorizer>> VynService::GetRequestSecpAuthorizer() const {
  if (!authorizer_) return std::unexpected(plain("could not get authorizer - no KMS key configured"));
  return authorizer_;
}

// Does not wait for readiness, so a caller that may come early has to call waitReady first, as
// MapObjAddrToTenantAddr does.
errors::Result<format::id::ID> VynService::LibTenantMapper(const format::id::ID& space, const format::id::ID& lib) const {
  return tenantContext_->MapLibraryIdToTenantId(space, lib);
}

// Gives an external user a chain address by deriving a public key from the issuer and the user id.
// The key manager does the derivation, so the address also needs the KMS key to be configured.
errors::Result<eth::Address> VynService::MakeIssuerUserAddress(const std::string& issuer, const std::string& userId) const {
  if (!keyMan_) return std::unexpected(plain("could not derive user address - no KMS key configured"));
  auto pub = keyMan_->ExternalUserPublicKey(eth::asBytes(issuer), eth::asBytes(userId));
  if (!pub) return std::unexpected(pub.error());
  return eth::PubkeyToAddress(*pub);
}

// Fails on each call, whatever the arguments, so callers must handle the error.
errors::Result<std::map<std::string, std::string>> VynService::MergeNtpState(const std::string&, const std::string&,
                                                                             const std::string&,
                                                                             const std::map<std::string, std::string>&) const {
  return std::unexpected(plain("not currently implemented"));
}

// Wires a request to this service through callbacks that capture this, so the request must not
// outlive it. authorizer_ is passed on as it is and is null when no KMS key is configured.
errors::Result<channel::ContentRequest> VynService::MakeContentRequest(channel::RequestOptions opts) const {
  if (!opts.lg) opts.lg = log_;
  // A call context per request: its cancellation ends the request's chain calls; the in-process calls
  // themselves are bounded by the node.
  channel::ContextMaker contexts = [] {
    // The cancel function holds the source by shared pointer, so cancelling still works after this
    // maker has returned.
    auto src = std::make_shared<std::stop_source>();
    return channel::CallContext{src->get_token(), [src] { src->request_stop(); }};
  };
  channel::PutChannelDetail put = [this](const eth::Address& space, const eth::Address& tenant, const eth::Address& user,
                                         uint64_t ts, const vyn_db::ChannelDetail& rec) {
    return PutChannelDetail(space, tenant, user, ts, rec);
  };
  channel::LibTenantMapper mapper = [this](const format::id::ID& space, const format::id::ID& lib) {
    return LibTenantMapper(space, lib);
  };
  return channel::MakeContentRequest(EthClientMaker(), std::move(contexts), authorizer_, std::move(put),
                                     std::move(mapper), std::move(opts));
}

// The store exists once init has run; the check turns a call without it into an error instead of a
// null access.
errors::Result<bool> VynService::PutChannelDetail(const eth::Address& space, const eth::Address& owner,
                                                  const eth::Address& channel, uint64_t tsMillis,
                                                  const vyn_db::ChannelDetail& detail) const {
  if (!channelDB_) return std::unexpected(plain("node database is not open"));
  return channelDB_->PutDetail(space, owner, channel, tsMillis, detail);
}

// The hooks and options are captured by value, so the factory stays usable after the arguments are
// gone and can be called more than once. The result is narrowed to NodeService, the part the node
// assembly needs.
NodeServiceFactory MakeNodeServiceFactory(Extensions ext, Options opts) {
  return [ext, opts](eth::node::Node& node,
                     std::shared_ptr<config::VynServerConfig> cfg) -> errors::Result<std::shared_ptr<NodeService>> {
    auto s = VynService::RegisterVynService(node, std::move(cfg), ext, opts);
    if (!s) return std::unexpected(s.error());
    return std::static_pointer_cast<NodeService>(*s);
  };
}

}  // namespace vyn::server::svc
