#pragma once
// The node container: data directory with its instance folder and lock, node key, keystore, databases by
// name, life-cycle objects, and the JSON-RPC endpoints (HTTP, WebSocket, IPC, in-process) serving the APIs
// registered on it.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "eth/accounts/keystore.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/db/kv.hpp"
#include "eth/rpc/client.hpp"
#include "eth/rpc/http.hpp"

namespace eth::node {

inline constexpr uint64_t kStandardScryptN = 262144;
inline constexpr uint32_t kStandardScryptP = 1;
inline constexpr uint64_t kLightScryptN = 4096;
inline constexpr uint32_t kLightScryptP = 6;

struct P2PConfig {
  std::string listenAddr = ":40304";
  int maxPeers = 50;
  bool noDiscovery = true;
  std::string nat;
  std::vector<std::string> staticNodes, trustedNodes;  // enode URLs
  std::vector<std::string> discoveryUrls;
  size_t fdReserve = 1024;  // as Config::rpcFdReserve, for the peer listener
};

struct Config {
  std::string name = "vynhubd";  // also the instance folder inside dataDir
  std::string userIdent;
  std::string version = "0.1.0";
  std::filesystem::path dataDir;  // empty: nothing on disk (in-memory databases, no keystore files)
  std::filesystem::path keyStoreDir;  // empty: dataDir/keystore
  bool useLightweightKDF = false;
  // False for commands that only read the data folder: a missing node key is made for this run alone, never
  // written (the node's identity is made by the commands that set the folder up, or by the first start).
  bool persistNodeKey = true;
  bool insecureUnlockAllowed = false;

  std::string ipcPath;  // empty: no IPC; a bare name lives in dataDir; anything else is used as given

  std::string httpHost;  // empty: no HTTP endpoint
  int httpPort = 8545;
  std::vector<std::string> httpCors;
  std::vector<std::string> httpVirtualHosts{"localhost"};
  std::vector<std::string> httpModules{"net", "web3"};
  std::chrono::seconds httpReadTimeout{30}, httpIdleTimeout{120};

  std::string wsHost;  // empty: no WebSocket endpoint
  int wsPort = 8546;
  std::vector<std::string> wsOrigins;
  std::vector<std::string> wsModules{"net", "web3"};

  // JSON-RPC under load (all endpoints). Calls not answered where they were read, GraphQL requests and
  // key-service routes run on rpcWorkers threads (0: one per core) with at most rpcMaxQueuedCalls waiting on the
  // light side and on the heavy side each, each request stopped after rpcCallTimeout (0: never).
  int rpcWorkers = 0;
  // Threads of the lane for the node's own chain work that comes back in through an endpoint: at least as
  // many as such calls the node lets be in flight (the node service raises it to its bound).
  int rpcChainWorkers = 1;
  size_t rpcMaxQueuedCalls = 1024;
  std::chrono::milliseconds rpcCallTimeout{5000};
  size_t rpcMaxConnections = 1000;        // per endpoint (0: no cap)
  size_t rpcFdReserve = 1024;             // descriptors never taken by connections (of every listener)
  size_t rpcMaxQueuedBytes = 16 << 20;    // unsent answers and notifications per WebSocket or IPC connection
  size_t rpcMaxUnsentBytes = 256 << 20;   // the same of all connections of the process together
  size_t rpcMaxInboundBytes = 128 << 20;  // unfinished requests of all connections of the process together
  size_t rpcMaxAnswerBytes = 64 << 20;    // answers being built (JSON-RPC, GraphQL) of all requests together
  // Every JSON-RPC connection (HTTP, WebSocket, IPC) has this long to read each answer or message sent to it; one
  // that does not is closed, and what waits for it leaves the unsent budget.
  std::chrono::seconds rpcWriteTimeout{30};

  std::vector<std::string> graphQLCors;
  std::vector<std::string> graphQLVirtualHosts{"localhost"};

  P2PConfig p2p;

  // Full path of the IPC socket, or empty.
  std::string ipcEndpoint() const;
  // The limits of an IPC endpoint of this node (the node's own, and any other it opens).
  rpc::IpcConfig ipcConfig() const;
  std::filesystem::path instanceDir() const { return dataDir.empty() ? std::filesystem::path() : dataDir / name; }
  // Node name as announced to peers: name[/userIdent]/vversion/linux-amd64/g++.
  std::string nodeName() const;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
};

class Node {
 public:
  // Creates the instance folder and takes its lock (a second process on the same folder fails with "datadir
  // already used by another process"); loads or creates the node key; opens the keystore.
  static Result<std::unique_ptr<Node>> create(Config cfg);
  ~Node();

  const Config& config() const { return cfg_; }
  const PrivateKey& nodeKey() const { return *nodeKey_; }
  std::shared_ptr<accounts::KeyStore> keyStore() const { return keyStore_; }
  std::filesystem::path instanceDir() const { return cfg_.instanceDir(); }
  // A path inside the instance folder (absolute paths stay as they are).
  std::filesystem::path resolvePath(const std::filesystem::path& p) const;

  // Registration is allowed before start only.
  Result<void> registerLifecycle(std::shared_ptr<Lifecycle> l);
  Result<void> registerAPIs(const std::vector<rpc::API>& apis);
  // Mounts an HTTP route (such as "/graphql") on the HTTP endpoint.
  Result<void> registerHandler(const std::string& path, rpc::RouteHandler h);

  // A key-value database by name in the instance folder (in memory for a node without a data directory).
  // Opening the same name again gives the same database.
  Result<std::shared_ptr<db::KeyValueStore>> openDatabase(const std::string& name, int cacheMB = 16, int handles = 500,
                                                          bool readOnly = false);

  // Starts the endpoints, then every life-cycle object in registration order; on a failure, what was started
  // is stopped again.
  Result<void> start();
  // Stops everything in reverse order, closes the databases and releases the lock. Idempotent.
  Result<void> close();
  // Blocks until close() has run.
  void wait();

  // An in-process client of the node's RPC server (all APIs).
  std::shared_ptr<rpc::Client> attach() const;
  std::shared_ptr<rpc::Server> rpcServer() const { return rpc_; }
  std::string httpEndpoint() const;  // "http://host:port" once started, else empty
  std::string wsEndpoint() const;    // "ws://host:port" once started, else empty
  std::string ipcEndpoint() const { return cfg_.ipcEndpoint(); }

 private:
  explicit Node(Config cfg);

  enum class State { Initializing, Running, Closed };
  Config cfg_;
  int lockFd_ = -1;
  std::optional<PrivateKey> nodeKey_;
  std::shared_ptr<accounts::KeyStore> keyStore_;
  std::filesystem::path ephemeralKeyDir_;  // removed on close
  std::shared_ptr<rpc::Server> rpc_;
  std::vector<rpc::API> apis_;
  std::map<std::string, rpc::RouteHandler> routes_;
  std::vector<std::shared_ptr<Lifecycle>> lifecycles_, started_;
  std::unique_ptr<rpc::HttpEndpoint> http_, ws_;
  std::unique_ptr<rpc::IpcEndpoint> ipc_;
  std::map<std::string, std::shared_ptr<db::KeyValueStore>> dbs_;
  mutable std::mutex mu_;
  std::condition_variable closedCv_;
  State state_ = State::Initializing;
};

}  // namespace eth::node
