// The run operation of start: settings into the daemon's configuration and the node configuration, the node
// assembled and started, then the console or a wait for an interrupt, and the node closed.
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "eth/common/boundary.hpp"
#include "eth/common/deadline_timer.hpp"
#include "eth/net/http_client.hpp"
#include "src/cmd/config_commands.hpp"
#include "src/cmd/vynhubd/daemon.hpp"
#include "src/cmd/vynhubd/wallet.hpp"
#include "src/log/log.hpp"
#include "src/server/console.hpp"
#include "src/server/dev.hpp"
#include "src/server/genesis.hpp"
#include "src/server/start.hpp"
#include "src/version/version.hpp"

namespace vyn::cmd::vynhubd {

namespace fs = std::filesystem;

namespace {

errors::Err plain(std::string s) { return errors::Str(std::move(s)); }

std::string noSpace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// Collects conversion errors: the first one is kept, later reads are skipped by the caller's check.
struct Reader {
  const util::settings::Registry& reg;
  errors::Err err;
  template <class T>
  T take(util::settings::Result<T> r) {
    if (!r) {
      if (!err) err = plain(r.error());
      return T{};
    }
    return *r;
  }
  bool b(const char* k) { return take(reg.getBool(k)); }
  int64_t i(const char* k) { return take(reg.getInt(k)); }
  std::chrono::nanoseconds d(const char* k) { return take(reg.getDuration(k)); }
  uint16_t port(const char* k) { return take(reg.getPort(k)); }
  std::string s(const char* k) { return reg.getString(k); }
};

// A development data folder without a chain gets the development accounts (when its keystore is empty) and
// the development genesis.
errors::Result<void> prepareDevChain(Context& c, const eth::node::Config& nc) {
  std::error_code ec;
  fs::path inst = fs::path(nc.dataDir) / nc.name;
  if (fs::exists(inst / "chaindata", ec)) return {};
  auto& lg = log::Default();
  lg.Info("initialising a development chain", "datadir", nc.dataDir.string());
  fs::path keydir = fs::path(nc.dataDir) / "keystore";
  if (!fs::exists(keydir, ec) || fs::is_empty(keydir, ec)) {
    fs::create_directories(keydir, ec);
    if (!ec) fs::permissions(keydir, fs::perms::owner_all, ec);
    if (ec) return std::unexpected(plain("mkdir " + keydir.string() + ": " + ec.message()));
    WalletSettings w;
    w.mnemonic = server::dev::kMnemonic;
    w.nodeAccount = "0";
    w.kmsAccount = "1";
    w.passphrase = w.nodePassphrase = w.kmsPassphrase = server::dev::kPassword;
    w.keydir = keydir;
    w.scryptN = server::dev::kScryptN;
    if (auto ks = CreateWalletAccounts(w); !ks) return std::unexpected(ks.error());
  }
  server::GenesisConfig gc;
  gc.Amount = server::kDevAmount;
  gc.ValidatorsAmount = server::kDevValidatorsAmount;
  gc.Validators = {std::string(server::dev::kValidator)};
  gc.Gaslimit = 20'000'000;
  gc.Epoch = 1000;
  gc.ChainId = 955101;
  // Genesis settings from the environment or the configuration file still apply.
  if (c.reg.isSet("genesis.chainId")) {
    auto id = c.reg.getInt("genesis.chainId");
    if (!id) return std::unexpected(plain(id.error()));
    if (*id <= 0) return std::unexpected(plain("chain id must be a positive number: " + std::to_string(*id)));
    gc.ChainId = uint64_t(*id);
  }
  if (c.reg.isSet("genesis.gaslimit")) {
    auto v = c.reg.getUint64("genesis.gaslimit");
    if (!v) return std::unexpected(plain(v.error()));
    gc.Gaslimit = *v;
  }
  if (c.reg.isSet("genesis.blocktime")) {
    auto v = c.reg.getUint64("genesis.blocktime");
    if (!v) return std::unexpected(plain(v.error()));
    gc.BlockTime = *v;
  }
  return server::InitNode(gc, nc, false);
}

// Interrupt and termination signals reach the watcher through this pipe: the handler, on whatever thread the
// signal lands (a library's thread may have any signal mask), writes the signal's number. Set up by the
// process's first code of its own (holdStopSignals, a pre-initialization function of the program, main.cpp),
// before the shared libraries' initializers: from then on a signal, one inherited as ignored (a job started in
// the background) or one held blocked since before the exec included, goes the ordered way. That code runs only
// once the dynamic loader has mapped the program's shared libraries (some 48): 40 to 450 ms after the exec on a
// loaded machine. A signal in that window meets the disposition the program was started with: SIGINT and
// SIGTERM by default end it at once (nothing is open yet), an ignored one is lost.
int gStopPipe[2] = {-1, -1};
struct sigaction gPrevInt {}, gPrevTerm {};
constexpr char kWatcherEnds = 0;

void onStopSignal(int sig) {
  const int saved = errno;
  const char c = char(sig);
  (void)!::write(gStopPipe[1], &c, 1);
  errno = saved;
}

// The exit status of a process ended by the last resort (the stop overran its deadline, or a second signal
// came): the databases may not have been closed. An ordered stop exits 0.
constexpr int kForcedExitStatus = 3;

// What a signal finds: whether one came, and what to do then (close the node beside the console), set once the
// node runs.
struct Interrupt {
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  std::function<void()> onSeen;  // called once, on the signal's thread

  void arrive() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      seen = true;
      f = std::move(onSeen);
      onSeen = nullptr;
    }
    cv.notify_all();
    if (f) f();
  }
  bool arrived() {
    std::lock_guard lk(mu);
    return seen;
  }
  // Sets what a signal does from now on; false (nothing set) when one has come already.
  bool whenSeen(std::function<void()> f) {
    std::lock_guard lk(mu);
    if (seen) return false;
    onSeen = std::move(f);
    return true;
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return seen; });
  }
};

[[noreturn]] void forcedExit(const char* why) {
  log::Default().Warn(why, "exit status", std::to_string(kForcedExitStatus));
  std::_Exit(kForcedExitStatus);
}

// Tells `interrupt` of the first interrupt or termination signal, at any moment of the start or the run, and
// begins the process's stop: one deadline (eth::StopBudget::kStopBound from the signal) that every part of the
// stop takes its share of. Its one last resort, on the process's deadline timer: should anything still hold the
// process at the deadline, or a second signal come, it ends there, logged.
class SignalWatcher {
 public:
  explicit SignalWatcher(Interrupt& interrupt) {
    if (gStopPipe[0] < 0) return;  // no pipe could be made: signals keep the process's dispositions
    thread_ = std::jthread([this, &interrupt] {
      bool seen = false;
      for (;;) {
        pollfd p{gStopPipe[0], POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        char c = 0;
        const ssize_t n = ::read(gStopPipe[0], &c, 1);
        if (n <= 0) continue;
        if (c == kWatcherEnds) return;
        if (seen) forcedExit("Already shutting down, forced exit");
        seen = true;
        log::Default().Info("Got interrupt, shutting down...");
        const auto deadline = eth::StopBudget::Clock::now() + eth::StopBudget::kStopBound;
        eth::StopBudget::beginProcessStop(deadline);
        // The node's stop may still send (the services' stop settles what they queued): outgoing transfers go
        // on until the last fifth of the budget, then those still running are ended, so that what waits on
        // them returns before the last resort.
        auto transfers = eth::DeadlineTimer::process().at(deadline - eth::StopBudget::kStopBound / 5,
                                                          [] { eth::net::stopAll(); });
        if (transfers) transfersEnd_ = std::move(*transfers);
        auto last = eth::DeadlineTimer::process().at(deadline, [] { forcedExit("Shutdown took too long, forced exit"); });
        if (last) lastResort_ = std::move(*last);
        else log::Default().Warn("no last resort for the stop", "error", last.error().message);
        interrupt.arrive();
      }
    });
  }
  // The process ends by the ordered path: the last resort is dropped once the watcher's thread has ended.
  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    const char end = kWatcherEnds;
    while (::write(gStopPipe[1], &end, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    transfersEnd_.release();
    lastResort_.release();
  }

 private:
  eth::DeadlineTimer::Watch transfersEnd_, lastResort_;
  std::jthread thread_;
};


}  // namespace

void holdStopSignals() {
  if (gStopPipe[0] >= 0) return;
  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &gPrevInt);
  sigaction(SIGTERM, &sa, &gPrevTerm);
  // A parent may have started the process with them blocked: one that came meanwhile reaches the handler now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void releaseStopSignals() {
  if (gStopPipe[0] < 0) return;
  sigaction(SIGINT, &gPrevInt, nullptr);
  sigaction(SIGTERM, &gPrevTerm, nullptr);
  // One that came while they were held meets the disposition the process was started with, as it would have.
  char c = 0;
  if (::read(gStopPipe[0], &c, 1) == 1 && c != kWatcherEnds) ::raise(c);
}

errors::Result<void> runStart(Context& c, const std::vector<std::string>& args) {
  auto& lg = log::Default();
  auto& reg = c.reg;
  // Signals are taken from the program's first code of its own (holdStopSignals, before the libraries'
  // initializers; see there for the moments before it): the watcher takes one that came before it, and an
  // interrupt from then on ends the process by the ordered path.
  holdStopSignals();
  // What escapes a handler of outside work (a call, a route, a peer's message) is reported in the node's log.
  eth::setEscapeSink([](std::string_view where, std::string_view what) {
    log::Default().Error("exception escaped a handler", "where", std::string(where), "error", std::string(what));
  });
  Interrupt interrupt;
  SignalWatcher signals(interrupt);
  std::string passphrase = reg.getString("hdwallet.passphrase");
  std::string nodePass = reg.getString("node.node_passphrase");
  std::string kmsPass = reg.getString("node.kms_passphrase");
  std::string kmsAccount = reg.getString("node.kms_account");
  auto dev = modeDev(args, "start");
  if (!dev) return std::unexpected(dev.error());
  if (*dev) {
    if (passphrase.empty()) passphrase = server::dev::kPassword;
    if (kmsAccount.empty()) kmsAccount = "1";
  }
  if (nodePass.empty()) nodePass = passphrase;
  if (kmsPass.empty()) kmsPass = passphrase;
  warnEmptyPassphrases(passphrase, nodePass, kmsPass);

  auto cfg = std::make_shared<server::config::VynServerConfig>();
  cfg->InitDefaults();
  auto& v = *cfg;
  Reader r{reg, nullptr};
  v.NodeAccount = r.s("node.node_account");
  v.KmsAccount = kmsAccount;
  v.KmsPassphrase = kmsPass;
  v.NodePassphrase = nodePass;
  v.NodeIdentity = r.s("node.identity");
  v.NoDiscover = r.b("node.nodiscover");
  v.NAT = r.s("node.nat");
  v.RpcAddr = r.s("node.rpcaddr");
  v.RpcPort = r.port("node.rpcport");
  v.RpcAPI = r.s("node.rpcapi");
  v.RpcCORSDomain = r.s("node.rpccorsdomain");
  v.RpcVirtualHosts = r.s("node.rpcvhosts");
  v.Console = r.b("node.console");
  v.MaxPeers = r.i("node.maxpeers");
  v.StaticNodes = r.s("node.staticnodes");
  v.TrustedNodes = r.s("node.trustednodes");
  v.Exec = r.s("node.exec");
  v.InitSpaceMode = r.b("node.init_space") ? server::config::SpaceInitOn : server::config::SpaceInitOff;
  v.VynAddr = r.s("node.vynaddr");
  v.VynPort = r.port("node.vynport");
  v.Graphql = r.b("node.graphql");
  v.GraphqlCors = r.s("node.graphqlcorsdomain");
  v.GraphqlVirtualHosts = r.s("node.graphqlvhosts");
  v.AllowInsecureUnlock = r.b("node.allow_insecure_unlock");
  {
    namespace ch = std::chrono;
    auto u = [&](const char* k) { return r.take(reg.getUint64(k)); };
    auto& l = v.Load;
    l.RpcWorkers = r.i("node.rpc_workers");
    l.RpcMaxQueuedCalls = u("node.rpc_max_queued_calls");
    l.RpcCallTimeout = ch::duration_cast<ch::milliseconds>(r.d("node.rpc_call_timeout"));
    v.MinerTxTimeout = ch::duration_cast<ch::milliseconds>(r.d("node.miner_tx_timeout"));
    v.MinerPeriodShare = int(r.i("node.miner_period_share"));
    if (!r.err && (v.MinerPeriodShare < 1 || v.MinerPeriodShare > 100))
      r.err = plain("invalid value \"" + std::to_string(v.MinerPeriodShare) +
                    "\" for --miner-period-share: a percent from 1 to 100");
    l.MaxConnections = u("node.max_connections");
    l.FdReserve = u("node.fd_reserve");
    l.MaxQueuedBytes = u("node.max_queued_bytes");
    l.MaxUnsentBytes = u("node.max_unsent_bytes");
    l.MaxInboundBytes = u("node.max_inbound_bytes");
    l.MaxAnswerBytes = u("node.max_answer_bytes");
    l.IdleTimeout = ch::duration_cast<ch::seconds>(r.d("node.idle_timeout"));
    l.HeaderTimeout = ch::duration_cast<ch::seconds>(r.d("node.header_timeout"));
    // Every client has a write deadline: none is no setting.
    l.WriteTimeout = ch::duration_cast<ch::seconds>(r.take(reg.getInterval("node.write_timeout", ch::seconds(1))));
    if (!r.err && l.WriteTimeout.count() == 0)
      r.err = plain("invalid value \"" + reg.getString("node.write_timeout") + "\" for --write-timeout: at least 1s");
  }
  v.MetricsEnable = r.b("node.metrics");
  v.InfluxdbEnabled = r.b("node.influxdb");
  v.InfluxdbDatabaseName = r.s("node.influxdb_database");
  v.InfluxdbEndpoint = r.s("node.influxdb_endpoint");
  v.InfluxdbTags = r.s("node.influxdb_tags");
  v.InfluxdbUserName = r.s("node.influxdb_username");
  v.InfluxdbPassword = r.s("node.influxdb_password");
  v.EnablePoolMonitor = r.b("node.enable_pool_monitor");
  v.PoolMonitorAlertUrl = r.s("node.pool_monitor_alert_url");
  v.PoolMonitorAlertMsg = r.s("node.pool_monitor_alert_msg");
  // The monitor samples the pool: below a second it would only flood the log.
  v.PoolMonitorInterval = r.take(reg.getInterval("node.pool_monitor_interval", std::chrono::seconds(1)));
  v.Ws = r.b("node.ws");
  v.WsAddr = r.s("node.wsaddr");
  v.WsPort = r.port("node.wsport");
  v.WsApi = reg.getStringList("node.wsapi");
  v.WsOrigins = reg.getStringList("node.wsorigins");
  v.GcMode = r.s("node.gcmode");
  auto& svc = *v.SvcConfig;
  svc.SpaceIdStr = r.s("svc_config.default_space");
  svc.MaxConk = r.i("svc_config.maxconk");
  svc.FabricUrl = r.s("svc_config.fabric_url");
  svc.FabricAuth = r.b("svc_config.fabric_auth");
  svc.Timeout = r.d("svc_config.timeout");
  svc.ApiRequestInitTimeout = r.d("svc_config.api_request_init_timeout");
  svc.Auth->TokenRequestAllot = std::chrono::duration_cast<std::chrono::seconds>(r.d("svc_config.token_request_allot")).count();
  svc.Auth->TokenExpiration = std::chrono::duration_cast<std::chrono::seconds>(r.d("svc_config.token_expiration")).count();
  svc.BatchCheckInterval = r.d("svc_config.batch_check_interval");
  svc.BatchFlushThreshold = r.i("svc_config.batch_flush_threshold");
  svc.BatchFullFlushPeriod = r.i("svc_config.batch_full_flush_period");
  svc.BatchFlushMax = r.i("svc_config.batch_flush_max");
  svc.LogHistory = r.i("svc_config.log_history");
  std::string groups = noSpace(r.s("node.oauth_group_list"));
  v.OauthConfig->GroupList.clear();
  if (!groups.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = groups.find(',', start);
      v.OauthConfig->GroupList.push_back(groups.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  v.DiscoveryURLs = r.s("node.discovery_urls");
  if (r.err) return std::unexpected(r.err);
  auto networkId = reg.getUint64("node.networkid");
  if (!networkId) return std::unexpected(plain(networkId.error()));
  v.NetworkID = *networkId;
  v.Addr = r.s("node.addr");
  auto port = reg.getPort("node.port");
  if (!port) return std::unexpected(plain(port.error()));
  v.Port = *port;
  auto floor = reg.getUint64("node.minergasfloor");
  if (!floor) return std::unexpected(plain(floor.error()));
  v.MinerGasFloor = *floor;
  auto ceil = reg.getUint64("node.minergasceil");
  if (!ceil) return std::unexpected(plain(ceil.error()));
  v.MinerGasCeil = *ceil;

  eth::node::Config nc;
  nc.name = "vynhubd";
  // The JSON-RPC endpoint's own time-outs; not given: the node's defaults, and --idle-timeout for the idle one.
  // node.http_write_timeout, when given, sets the one write deadline of every client (at least a second: a
  // client always has one).
  for (auto [key, slot] : {std::pair{"node.http_read_timeout", &nc.httpReadTimeout},
                           std::pair{"node.http_write_timeout", &v.Load.WriteTimeout},
                           std::pair{"node.http_idle_timeout", &v.Load.HttpIdleTimeout}}) {
    auto d = reg.getDuration(key);
    if (!d) return std::unexpected(plain(d.error()));
    if (d->count() > 0)
      *slot = std::max(std::chrono::duration_cast<std::chrono::seconds>(*d),
                       slot == &v.Load.WriteTimeout ? std::chrono::seconds(1) : std::chrono::seconds(0));
  }
  if (auto ok = server::CheckDataDirParam(reg.getString("node.datadir"), nc); !ok) return ok;
  v.RpcAPI = noSpace(v.RpcAPI);
  v.IpcEnable = r.b("node.ipcenable");
  if (r.err) return std::unexpected(r.err);
  v.IpcPath = reg.getString("node.ipcpath");
  if (v.IpcPath.empty()) v.IpcPath = "vynhubd.ipc";
  v.PublicIpcAPI = noSpace(reg.getString("node.public_ipcapi"));
  v.PublicIpcPath = reg.getString("node.public_ipcpath");

  lg.Warn("vynhubd daemon starting...", "compiler", "g++ " __VERSION__, "node_version", version::Full());
  if (*dev)
    if (auto ok = prepareDevChain(c, nc); !ok) return ok;
  if (interrupt.arrived()) {
    lg.Info("interrupted before the node started");
    return {};
  }

  auto running = server::StartVynServer(nc, cfg, c.nodeService, [&interrupt] { return interrupt.arrived(); });
  if (!running && interrupt.arrived()) {
    // Stopped while starting: what was started has been closed in order.
    lg.Info("interrupted while the node started", "reason", errorText(running.error()));
    return {};
  }
  if (!running) {
    std::string text = errorText(running.error());
    return std::unexpected(plain(text));
  }
  auto& node = *running->node;
  std::jthread closer;
  // The console runs on this task: a signal closes the node beside it, which ends the console's calls.
  const bool console = v.Console && interrupt.whenSeen([&closer, &node] {
    closer = std::jthread([&node] { (void)node.close(); });
  });

  // What a person needs to connect.
  std::cout << "vynhubd " << (*dev ? "development node" : "node") << " running\n";
  if (auto u = node.httpEndpoint(); !u.empty()) std::cout << "  HTTP JSON-RPC:    " << u << "\n";
  if (auto u = node.wsEndpoint(); !u.empty()) std::cout << "  WebSocket:        " << u << "\n";
  if (auto u = node.ipcEndpoint(); !u.empty()) std::cout << "  IPC:              " << u << "\n";
  std::cout << "  chain id:         " << running->chain->chain().config().chainId << "\n"
            << "  network id:       " << v.NetworkID << "\n"
            << "  node account:     " << eth::toChecksumHex(running->nodeAccount)
            << (running->sealing ? " (validator, sealing)" : "") << "\n";
  if (!running->sealing) std::cout << "  sealing:          no, the node account is not a validator of this chain\n";
  if (*dev)
    std::cout << "  funded development account: " << eth::toChecksumHex(running->nodeAccount)
              << " (keystore " << (nc.dataDir / "keystore").string() << ", password \"" << server::dev::kPassword
              << "\"; never use it for anything of value)\n";
  std::cout << std::flush;

  errors::Result<void> result;
  if (console) {
    auto client = node.attach();
    result = server::StartConsole(client, nc.dataDir, v.Exec);
    client->close();
  } else {
    interrupt.wait();
  }
  if (closer.joinable()) closer.join();
  auto closed = node.close();
  // The node has stopped and the process ends: transfers that work it left running still make are ended now.
  eth::net::stopAll();
  if (!closed) {
    lg.Info("error stopping node", "error", closed.error().message);
    // Something did not shut down cleanly: say so in the exit status too.
    if (result) result = std::unexpected(plain("error stopping node: " + closed.error().message));
  }
  return result;
}

}  // namespace vyn::cmd::vynhubd
