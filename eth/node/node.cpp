#include "eth/node/node.hpp"

#include <cstdio>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "eth/crypto/node_key.hpp"
#include "eth/common/answer_budget.hpp"
#include "eth/common/stop_budget.hpp"
#include "eth/rpc/conn_set.hpp"
#include "eth/rpc/listen_address.hpp"

namespace eth::node {

namespace fs = std::filesystem;

namespace {

// A database handed out by the node: closing the node closes it, whoever still holds it (later calls fail
// with "database closed").
class NodeDatabase final : public db::KeyValueStore {
 public:
  explicit NodeDatabase(std::unique_ptr<db::KeyValueStore> inner) : inner_(std::move(inner)) {}
  void closeNow() {
    std::unique_lock lk(mu_);
    inner_.reset();
  }
  Result<std::optional<Bytes>> get(BytesView key) const override {
    std::shared_lock lk(mu_);
    if (!inner_) return fail("database closed");
    return inner_->get(key);
  }
  Result<bool> read(BytesView key, const std::function<void(BytesView)>& use) const override {
    std::shared_lock lk(mu_);
    if (!inner_) return fail("database closed");
    return inner_->read(key, use);
  }
  Result<bool> has(BytesView key) const override {
    std::shared_lock lk(mu_);
    if (!inner_) return fail("database closed");
    return inner_->has(key);
  }
  Result<void> put(BytesView key, BytesView value) override {
    std::shared_lock lk(mu_);
    if (!inner_) return fail("database closed");
    return inner_->put(key, value);
  }
  Result<void> del(BytesView key) override {
    std::shared_lock lk(mu_);
    if (!inner_) return fail("database closed");
    return inner_->del(key);
  }
  Result<void> write(const db::Batch& b) override {
    std::shared_lock lk(mu_);
    if (!inner_) return fail("database closed");
    return inner_->write(b);
  }
  std::unique_ptr<db::Iterator> newIterator(BytesView prefix, BytesView start) const override {
    std::shared_lock lk(mu_);
    if (!inner_) return std::make_unique<db::MemoryDB>()->newIterator();
    return inner_->newIterator(prefix, start);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<db::KeyValueStore> inner_;
};

}  // namespace

std::string Config::ipcEndpoint() const {
  if (ipcPath.empty()) return "";
  if (fs::path(ipcPath).filename() == fs::path(ipcPath)) {
    if (dataDir.empty()) return (fs::temp_directory_path() / ipcPath).string();
    return (dataDir / ipcPath).string();
  }
  return ipcPath;
}

rpc::IpcConfig Config::ipcConfig() const {
  rpc::IpcConfig ic;
  ic.maxConnections = rpcMaxConnections;
  ic.fdReserve = rpcFdReserve;
  ic.maxQueuedBytes = rpcMaxQueuedBytes;
  ic.writeTimeout = rpcWriteTimeout;
  return ic;
}

std::string Config::nodeName() const {
  std::string n = name;
  if (!userIdent.empty()) n += "/" + userIdent;
  return n + "/v" + version + "/linux-amd64/g++" + std::to_string(__GNUC__);
}

namespace {

rpc::ServerLimits serverLimits(const Config& c) {
  rpc::ServerLimits l;
  rpc::WorkerLimits w;
  w.threads = c.rpcWorkers;
  w.chainThreads = c.rpcChainWorkers;
  w.maxQueued = c.rpcMaxQueuedCalls;
  w.callTimeout = c.rpcCallTimeout;
  l.workers = std::make_shared<rpc::Workers>(w);
  l.allowInsecureUnlock = c.insecureUnlockAllowed;
  return l;
}

// RPC connections count against the descriptor limit: the soft limit is raised to the hard one, so that the
// reserve kept for the node's own work leaves room for them.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

Node::Node(Config cfg) : cfg_(std::move(cfg)), rpc_(std::make_shared<rpc::Server>(serverLimits(cfg_))) {}

Result<std::unique_ptr<Node>> Node::create(Config cfg) {
  if (cfg.name.empty() || cfg.name.find('/') != std::string::npos || cfg.name == "." || cfg.name == "..")
    return fail("node name must be a plain folder name");
  std::unique_ptr<Node> n(new Node(std::move(cfg)));
  auto& c = n->cfg_;
  if (!c.dataDir.empty()) {
    std::error_code ec;
    c.dataDir = fs::absolute(c.dataDir, ec);
    fs::create_directories(c.instanceDir(), ec);
    if (ec) return fail("cannot create the instance folder " + c.instanceDir().string() + ": " + ec.message());
    // The lock holds for the life of the process's node; the kernel releases it if the process dies.
    auto lockPath = c.instanceDir() / "LOCK";
    n->lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (n->lockFd_ < 0) return fail("cannot open " + lockPath.string() + ": " + std::strerror(errno));
    if (flock(n->lockFd_, LOCK_EX | LOCK_NB) != 0) return fail("datadir already used by another process");
    auto keyFile = c.instanceDir() / "nodekey";
    if (fs::exists(keyFile)) {
      auto k = readNodeKeyFile(keyFile);
      if (!k) return fail("failed to load node key: " + k.error().message);
      n->nodeKey_ = *k;
    } else {
      auto k = PrivateKey::generate();
      if (c.persistNodeKey)
        if (auto ok = writeNodeKeyFile(keyFile, k); !ok) return fail("failed to persist node key: " + ok.error().message);
      n->nodeKey_ = k;
    }
    auto ksDir = c.keyStoreDir.empty() ? c.dataDir / "keystore" : c.keyStoreDir;
    n->keyStore_ = std::make_shared<accounts::KeyStore>(ksDir, c.useLightweightKDF ? kLightScryptN : kStandardScryptN,
                                                        c.useLightweightKDF ? kLightScryptP : kStandardScryptP);
  } else {
    n->nodeKey_ = PrivateKey::generate();
    auto ksDir = c.keyStoreDir;
    if (ksDir.empty()) {
      char tmpl[] = "/tmp/vyn-keystore-XXXXXX";
      if (!mkdtemp(tmpl)) return fail(std::string("cannot create a temporary keystore: ") + std::strerror(errno));
      ksDir = n->ephemeralKeyDir_ = tmpl;
    }
    n->keyStore_ = std::make_shared<accounts::KeyStore>(ksDir, c.useLightweightKDF ? kLightScryptN : kStandardScryptN,
                                                        c.useLightweightKDF ? kLightScryptP : kStandardScryptP);
  }
  return n;
}

Node::~Node() { (void)close(); }

fs::path Node::resolvePath(const fs::path& p) const {
  if (p.is_absolute() || cfg_.dataDir.empty()) return p;
  return instanceDir() / p;
}

Result<void> Node::registerLifecycle(std::shared_ptr<Lifecycle> l) {
  std::lock_guard lk(mu_);
  if (state_ != State::Initializing) return fail("can't register lifecycle on running/stopped node");
  for (auto& x : lifecycles_)
    if (x == l) return fail("attempt to register lifecycle twice");
  lifecycles_.push_back(std::move(l));
  return {};
}

Result<void> Node::registerAPIs(const std::vector<rpc::API>& apis) {
  std::lock_guard lk(mu_);
  if (state_ != State::Initializing) return fail("can't register APIs on running/stopped node");
  for (auto& a : apis) {
    apis_.push_back(a);
    rpc_->registerAPI(a);
  }
  return {};
}

Result<void> Node::registerHandler(const std::string& path, rpc::RouteHandler h) {
  std::lock_guard lk(mu_);
  if (state_ != State::Initializing) return fail("can't register HTTP handler on running/stopped node");
  routes_[path] = std::move(h);
  return {};
}

Result<std::shared_ptr<db::KeyValueStore>> Node::openDatabase(const std::string& name, int cacheMB, int handles,
                                                              bool readOnly) {
  std::lock_guard lk(mu_);
  if (state_ == State::Closed) return fail("node not started or already closed");
  if (auto it = dbs_.find(name); it != dbs_.end()) return it->second;
  std::unique_ptr<db::KeyValueStore> d;
  if (cfg_.dataDir.empty()) {
    d = std::make_unique<db::MemoryDB>();
  } else {
    db::LevelDBOptions o;
    o.cacheMB = std::max(cacheMB, 16);
    o.maxOpenFiles = std::max(handles, 16);
    o.readOnly = readOnly;
    auto l = db::LevelDB::open(resolvePath(name).string(), o);
    if (!l) return std::unexpected(l.error());
    d = std::move(*l);
  }
  auto nd = std::make_shared<NodeDatabase>(std::move(d));
  dbs_[name] = nd;
  return std::shared_ptr<db::KeyValueStore>(nd);
}

// Serves the APIs whose namespace is listed (whatever their public flag), on the workers of `all`.
static std::shared_ptr<rpc::Server> serverFor(const rpc::Server& all, const std::vector<rpc::API>& apis,
                                              const std::vector<std::string>& modules) {
  auto s = std::make_shared<rpc::Server>(all.limits());
  for (auto& a : apis)
    if (std::find(modules.begin(), modules.end(), a.ns()) != modules.end()) s->registerAPI(a);
  return s;
}

Result<void> Node::start() {
  std::unique_lock lk(mu_);
  if (state_ == State::Running) return fail("node already running");
  if (state_ == State::Closed) return fail("node not started or already closed");
  raiseDescriptorLimit();
  rpc::SendBudget::process()->setLimit(cfg_.rpcMaxUnsentBytes);
  rpc::ReadBudget::process()->setLimit(cfg_.rpcMaxInboundBytes);
  AnswerBudget::process()->setLimit(cfg_.rpcMaxAnswerBytes);
  // Blocks of a megabyte and more (large answers and the messages queued for slow clients) are mapped on their
  // own, so that their memory goes back to the system as soon as they are freed, not only to the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto failStart = [&](const Error& e) -> Result<void> {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) (void)(*it)->stop();
    started_.clear();
    http_.reset();
    ws_.reset();
    ipc_.reset();
    return std::unexpected(e);
  };
  // WebSocket on the HTTP endpoint's interface and port is served by the same listener: the addresses are
  // compared as the endpoints listen on them ("localhost" and 127.0.0.1 are one). Port 0 asks for any free
  // port: two such endpoints are two listeners, not one.
  const auto httpAddress = rpc::listenAddress(cfg_.httpHost), wsAddress = rpc::listenAddress(cfg_.wsHost);
  const bool sameWs = !cfg_.httpHost.empty() && !cfg_.wsHost.empty() && httpAddress && httpAddress == wsAddress &&
                      cfg_.wsPort == cfg_.httpPort && cfg_.wsPort != 0;
  if (!cfg_.httpHost.empty()) {
    rpc::HttpConfig h;
    h.host = cfg_.httpHost;
    h.port = uint16_t(cfg_.httpPort);
    h.cors = cfg_.httpCors;
    h.vhosts = cfg_.httpVirtualHosts;
    h.readTimeout = cfg_.httpReadTimeout;
    h.writeTimeout = cfg_.rpcWriteTimeout;
    h.idleTimeout = cfg_.httpIdleTimeout;
    h.routes = routes_;
    h.maxConnections = cfg_.rpcMaxConnections;
    h.fdReserve = cfg_.rpcFdReserve;
    h.maxQueuedBytes = cfg_.rpcMaxQueuedBytes;
    h.ws = sameWs;
    h.wsOrigins = cfg_.wsOrigins;
    http_ = std::make_unique<rpc::HttpEndpoint>(serverFor(*rpc_, apis_, cfg_.httpModules), h);
    if (auto ok = http_->start(); !ok) return failStart(ok.error());
  }
  if (!cfg_.wsHost.empty() && !sameWs) {
    rpc::HttpConfig w;
    w.host = cfg_.wsHost;
    w.port = uint16_t(cfg_.wsPort);
    w.http = false;
    w.ws = true;
    w.wsOrigins = cfg_.wsOrigins;
    w.vhosts = {"*"};
    w.maxConnections = cfg_.rpcMaxConnections;
    w.fdReserve = cfg_.rpcFdReserve;
    w.maxQueuedBytes = cfg_.rpcMaxQueuedBytes;
    w.writeTimeout = cfg_.rpcWriteTimeout;
    ws_ = std::make_unique<rpc::HttpEndpoint>(serverFor(*rpc_, apis_, cfg_.wsModules), w);
    if (auto ok = ws_->start(); !ok) return failStart(ok.error());
  }
  if (auto p = cfg_.ipcEndpoint(); !p.empty()) {
    ipc_ = std::make_unique<rpc::IpcEndpoint>(rpc_, p, cfg_.ipcConfig());
    if (auto ok = ipc_->start(); !ok) return failStart(ok.error());
  }
  for (auto& l : lifecycles_) {
    if (auto ok = l->start(); !ok) return failStart(ok.error());
    started_.push_back(l);
  }
  state_ = State::Running;
  return {};
}

// Within the stop's budget whatever runs (StopBudget: the deadline of the stop the calling thread runs, or
// kStopBound from now): no new request is taken and every call in flight is told to stop; the workers end
// (waiting their share of the budget for the calls still running); the endpoints end; the services stop, with
// no call of theirs still running unless one ignored its abort flag past every bound (what such a call reaches
// is then kept for the rest of the process, never freed under it); the databases close.
Result<void> Node::close() {
  std::unique_lock lk(mu_);
  if (state_ == State::Closed) return {};
  // One deadline for the whole stop; each part below waits for its share of what is left, so the parts after
  // it keep theirs and the databases are closed within it.
  const StopBudget budget = StopBudget::current();
  StopBudget::Scope inBudget(budget);
  Error first;
  bool failed = false;
  // The order bounds the stop under any load: first no new request is taken and every call in flight is told
  // to stop (all endpoints at once); then the workers stop, dropping the calls still queued and waiting their
  // share for the running ones; then the endpoints end (waiting only for calls that would not stop, and
  // briefly once the workers have given up on them); last the services stop, with no request running into
  // them, in what is left.
  if (http_) http_->cancel();
  if (ws_) ws_->cancel();
  if (ipc_) ipc_->cancel();
  bool callsEnded = true;
  if (auto w = rpc_->limits().workers; w && !w->stop(budget.share(1.0 / 3))) {
    callsEnded = false;
    std::fprintf(stderr, "rpc: calls still running at stop are left to end by themselves\n");
  }
  // Each endpoint takes a share of what is left (a small one when the workers gave up on their calls).
  const double endpointShare = callsEnded ? rpc::kEndpointStopShare : 0.05;
  if (http_) http_->stop(budget.shareMs(endpointShare));
  if (ws_) ws_->stop(budget.shareMs(endpointShare));
  if (ipc_) ipc_->stop(budget.shareMs(endpointShare));
  for (auto it = started_.rbegin(); it != started_.rend(); ++it)
    if (auto ok = (*it)->stop(); !ok && !failed) failed = true, first = ok.error();
  if (!callsEnded) {
    // Calls left running reach the services through the APIs they were called on (whose handlers hold the
    // services): those stay for the rest of the process, so that no such call touches what was freed. The
    // services have stopped and the databases close below: such a call now only fails.
    rpc::keepForever(std::make_shared<std::pair<std::vector<std::shared_ptr<Lifecycle>>, std::shared_ptr<rpc::Server>>>(
        lifecycles_, rpc_));
    rpc::keepForever(std::make_shared<std::vector<rpc::API>>(apis_));
  }
  started_.clear();
  http_.reset();
  ws_.reset();
  ipc_.reset();
  for (auto& [name, d] : dbs_) std::static_pointer_cast<NodeDatabase>(d)->closeNow();
  dbs_.clear();
  if (lockFd_ >= 0) {
    flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
    lockFd_ = -1;
  }
  if (!ephemeralKeyDir_.empty()) {
    std::error_code ec;
    fs::remove_all(ephemeralKeyDir_, ec);
  }
  state_ = State::Closed;
  closedCv_.notify_all();
  if (failed) return std::unexpected(first);
  return {};
}

void Node::wait() {
  std::unique_lock lk(mu_);
  closedCv_.wait(lk, [&] { return state_ == State::Closed; });
}

std::shared_ptr<rpc::Client> Node::attach() const { return rpc::dialInProc(rpc_); }

std::string Node::httpEndpoint() const {
  std::lock_guard lk(mu_);
  return http_ ? http_->url() : "";
}

std::string Node::wsEndpoint() const {
  std::lock_guard lk(mu_);
  if (ws_) return "ws://" + cfg_.wsHost + ":" + std::to_string(ws_->port());
  if (http_ && !cfg_.wsHost.empty()) return "ws://" + cfg_.wsHost + ":" + std::to_string(http_->port());
  return "";
}

}  // namespace eth::node
