#pragma once
// The records in which the daemon's settings travel from its command line to the parts that use them.
//
// Each record's InitDefaults writes its construction values; the daemon's command line then fills nearly every
// field from its settings, whose own defaults differ from some construction values (network id 955101 rather
// than 955301, a request-time allotment of 900 s rather than 60 s): the construction values are what a record
// built without the command line holds. After start-up the records are shared and only read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/auth/auth_config.hpp"
#include "src/format/duration/duration.hpp"

namespace vyn::server::config {

using format::duration::Spec;

// Groups whose members may always sign in with OpenID.
struct OauthConfig {
  std::vector<std::string> GroupList;

  friend bool operator==(const OauthConfig&, const OauthConfig&) = default;
};

// The node service's own settings (section svc_config).
struct VynSvcConfig {
  std::int64_t MaxConk = 0;                  // content-key records kept cached
  Spec ConkMaxAge;                           // age at which a cached content-key record expires (no setting)
  std::int64_t LogHistory = 0;               // size of the repeated-event filter; -1: none
  std::string FabricUrl;                     // content node to read from and write to; empty: none
  bool FabricAuth = false;                   // bearer tokens on the key manager's crypt-item reads
  std::string SpaceIdStr;                    // default content space ("ispc..." text)
  Spec Timeout;                              // shutdown steps and context creation
  std::shared_ptr<auth::AuthConfig> Auth;    // shared with the KMS authority
  Spec ApiRequestInitTimeout;                // how long a request waits for the service's initialisation
  Spec BatchCheckInterval;                   // time between two runs of the batch worker
  std::int64_t BatchFlushThreshold = 0;      // queued charges at which a run flushes
  std::int64_t BatchFullFlushPeriod = 0;     // every this-many-th run flushes whatever is queued
  std::int64_t BatchFlushMax = 0;            // most charges one run takes

  // Construction values: 100 records kept 10 minutes, no event filter (-1), bearer tokens on, 30 s
  // time-out, a fresh AuthConfig with its defaults, 5 s initialisation wait, 10-minute batch interval,
  // threshold 1, full flush every 10th run, at most 100000 charges a run.
  VynSvcConfig& InitDefaults();

  // Equal when every field is; the AuthConfig is compared by value.
  friend bool operator==(const VynSvcConfig& a, const VynSvcConfig& b);
};

// Limits of the daemon's listeners under load (JSON-RPC over HTTP, WebSocket and IPC, the key service, the peer
// listener), settings node.rpc_* and node.vyn_*. The construction values are the built-in ones.
struct LoadLimits {
  std::int64_t RpcWorkers = 0;                          // threads for calls not answered at once; 0: one per core
  std::uint64_t RpcMaxQueuedCalls = 1024;               // calls waiting for a worker, each side
  std::chrono::milliseconds RpcCallTimeout{5000};       // a request's time limit; 0: none
  std::uint64_t MaxConnections = 1000;                  // per listener; 0: no cap
  std::uint64_t FdReserve = 1024;                       // descriptors kept free of connections, process-wide
  std::uint64_t MaxQueuedBytes = 16 << 20;              // unsent messages per WebSocket or IPC connection
  std::uint64_t MaxUnsentBytes = 256 << 20;             // unsent answers of all connections together
  std::uint64_t MaxInboundBytes = 128 << 20;            // unfinished requests of all connections together
  std::uint64_t MaxAnswerBytes = 64 << 20;              // answers being built of all requests together
  std::chrono::seconds IdleTimeout{120};                // a connection waiting for its next request
  std::chrono::seconds HttpIdleTimeout{0};              // the same for the JSON-RPC endpoint alone (0: IdleTimeout)
  std::chrono::seconds HeaderTimeout{10};               // the key service: the head of a request
  std::chrono::seconds WriteTimeout{30};                // a client reading an answer or message sent to it

  friend bool operator==(const LoadLimits&, const LoadLimits&) = default;
};

// Whether the first validator deploys the default content space.
enum SpaceInitMode : std::int64_t {
  SpaceInitOff = 0,  // no
  SpaceInitV2 = 1,   // yes, with the dated factory set
  SpaceInitOn = 2,   // yes
};

// Everything the daemon is configured with.
struct VynServerConfig {
  std::string NodeIdentity;
  std::string NodeAccount;      // an address or an index into the keystore
  std::string NodePassphrase;
  std::string KmsAccount;       // comma-separated addresses or keystore indexes; empty: a plain node
  std::string KmsPassphrase;
  std::uint64_t NetworkID = 0;
  std::string Addr;             // peer listening address
  std::uint32_t Port = 0;       // peer listening port
  bool NoDiscover = false;
  std::string RpcAddr;
  std::int64_t RpcPort = 0;
  std::string RpcCORSDomain;
  std::string RpcAPI;
  std::string RpcVirtualHosts;
  std::string VynAddr;          // key HTTP service
  std::uint32_t VynPort = 0;
  bool IpcEnable = false;
  std::string IpcPath;
  std::string PublicIpcPath;    // empty: no public IPC endpoint
  std::string PublicIpcAPI;
  std::string NAT;
  std::string DiscoveryURLs;
  bool Ws = false;
  std::string WsAddr;
  std::int64_t WsPort = 0;
  std::vector<std::string> WsApi;
  std::vector<std::string> WsOrigins;
  std::uint64_t MinerGasFloor = 0;
  std::uint64_t MinerGasCeil = 0;
  std::chrono::milliseconds MinerTxTimeout{2000};  // wall time of one transaction in a block this node builds; 0: none
  int MinerPeriodShare = 50;  // percent of the Clique period one block build may take
  std::int64_t MaxPeers = 0;
  std::string StaticNodes;
  std::string TrustedNodes;
  bool Console = false;
  std::string Exec;
  std::string GcMode;
  std::shared_ptr<VynSvcConfig> SvcConfig;
  std::int64_t InitSpaceMode = SpaceInitOff;
  bool InitInternKeyServer = false;
  bool Graphql = false;
  std::string GraphqlCors;
  std::string GraphqlVirtualHosts;
  bool MetricsEnable = false;
  bool InfluxdbEnabled = false;
  std::string InfluxdbUserName;
  std::string InfluxdbPassword;
  std::string InfluxdbEndpoint;
  std::string InfluxdbDatabaseName;
  std::string InfluxdbTags;
  bool AllowInsecureUnlock = false;
  LoadLimits Load;
  std::shared_ptr<config::OauthConfig> OauthConfig;
  bool EnablePoolMonitor = false;
  std::string PoolMonitorAlertUrl;
  std::string PoolMonitorAlertMsg;
  // Time between two samples of the pool monitor (key node.pool_monitor_interval, no flag); 0: 30 s.
  std::chrono::nanoseconds PoolMonitorInterval{0};

  // Writes the construction values (peer port 40304, network id 955301, RPC on 127.0.0.1:8545, the
  // namespaces "eth,web3,net,vyn" for HTTP and the public IPC endpoint, a fresh VynSvcConfig and an
  // empty OauthConfig, the key HTTP service on) and leaves every other field as it was.
  VynServerConfig& InitDefaults();
};

}  // namespace vyn::server::config
