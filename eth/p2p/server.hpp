#pragma once
// The peer server: listens for and dials RLPx connections, exchanges hello, runs the shared sub-protocols on
// each peer, answers pings and pings its peers. A peer from which nothing (no pong, no other message) comes
// for the pong timeout after a ping, or that leaves sent data unacknowledged that long, is dropped. A peer's
// messages are read on one thread, which runs the sub-protocols' handlers: they must not hold it long.
// Static nodes are dialled and redialled while the server runs (a dropped one at once); trusted nodes may
// connect above the peer limit. A sub-protocol's message handler that throws costs only that peer its
// connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/enode/enode.hpp"
#include "eth/p2p/enode/nat.hpp"
#include "eth/p2p/limiter.hpp"
#include "eth/p2p/protocol.hpp"
#include "eth/p2p/rlpx/conn.hpp"

namespace eth::p2p {

// Diagnostic output: level ("info", "warn"), message, then key and value pairs.
using LogFn = std::function<void(std::string_view level, std::string_view msg,
                                 const std::vector<std::pair<std::string, std::string>>& fields)>;

struct ServerConfig {
  std::optional<PrivateKey> key;  // required
  std::string name = "vynhubd";   // announced in hello
  std::string listenAddr = ":40304";  // "host:port"; empty host listens on every interface; empty: no listener
  int maxPeers = 50;
  int maxPendingPeers = 50;  // connections in handshake at once
  size_t fdReserve = 1024;   // descriptors kept free of accepted connections (those of every listener together)
  bool noDial = false;
  bool noDiscovery = true;
  nat::Nat nat;
  std::vector<enode::Node> staticNodes, trustedNodes;
  std::vector<Protocol> protocols;

  std::chrono::milliseconds dialInterval{3000};  // static nodes not connected are dialled this often
  std::chrono::milliseconds handshakeTimeout{5000};
  std::chrono::milliseconds pingInterval{15000};
  // A peer silent this long after a ping is dropped; so is a connection whose sent data has gone
  // unacknowledged this long (a link that stopped carrying packets: its retransmissions would come ever later).
  std::chrono::milliseconds pongTimeout{5000};
  std::chrono::milliseconds readTimeout{30000};  // a peer silent this long is dropped
  std::chrono::milliseconds writeTimeout{20000};
  double msgRate = 2000;   // messages a second a peer may send on average
  double msgBurst = 4000;  // ... and at once
  LogFn log;               // default: warnings on standard error
};

class Server;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  const PublicKey& pub() const { return pub_; }
  Hash32 id() const { return keccak256(BytesView(pub_).subspan(1)); }
  std::string idHex() const;  // the 128 hex digits of the enode URL
  const std::string& name() const { return hello_.name; }
  const std::vector<Cap>& caps() const { return hello_.caps; }
  std::string remoteAddr() const { return remoteAddr_; }
  std::string localAddr() const { return localAddr_; }
  bool inbound() const { return inbound_; }
  bool trusted() const { return trusted_.load(); }
  bool isStatic() const { return static_; }
  // The sub-protocols running on this connection, in code order.
  std::vector<const Protocol*> protocols() const;

  // Sends a message of the named sub-protocol (code relative to its block).
  Result<void> send(std::string_view proto, uint64_t code, BytesView payload);
  // Sends disconnect with the reason and ends the connection. Safe from any thread, more than once.
  void disconnect(DiscReason r);
  bool closed() const { return closed_.load(); }
  std::optional<DiscReason> reason() const;

  // Time of the last pong: a ping unanswered for the pong timeout drops the peer.
  rlpx::Clock::time_point lastPong() const;

 private:
  friend class Server;
  struct Running {
    const Protocol* proto;
    uint64_t offset;
  };
  Peer(std::shared_ptr<rlpx::Conn> conn, PublicKey pub, Hello hello, bool inbound, bool trusted, bool isStatic,
       std::vector<Running> running, std::chrono::milliseconds writeTimeout);
  Result<void> sendRaw(uint64_t code, BytesView payload);
  // Ends the connection without a message (the peer went away or said disconnect itself).
  void drop(DiscReason r);

  std::shared_ptr<rlpx::Conn> conn_;
  PublicKey pub_;
  Hello hello_;
  bool inbound_;
  std::atomic<bool> trusted_;  // follows the server's trusted set while connected
  bool static_;
  std::vector<Running> running_;
  std::chrono::milliseconds writeTimeout_;
  std::string remoteAddr_, localAddr_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // wakes the pinger on disconnect
  std::optional<DiscReason> reason_;
  rlpx::Clock::time_point lastPong_{};
  rlpx::Clock::time_point lastHeard_{};  // when the last message of any kind was read
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Result<void> start();
  void stop();

  // This node's record: its key and the bound listening address (the external address with "extip").
  enode::Node self() const;
  // The same record signed in the text form of EIP-778 ("enr:..."); empty before start.
  std::string selfRecord() const;
  // The name announced in hello, the bound listening address ("host:port"; empty without a listener) and the
  // sub-protocols offered.
  const std::string& name() const { return cfg_.name; }
  std::string listenAddr() const;
  const std::vector<Protocol>& protocols() const { return cfg_.protocols; }
  uint16_t listenPort() const { return port_.load(); }
  size_t peerCount() const;
  std::vector<std::shared_ptr<Peer>> peers() const;
  std::shared_ptr<Peer> peer(const PublicKey& pub) const;

  // Static nodes may be added and removed while running; a removed one is disconnected.
  void addPeer(const enode::Node& n);
  void removePeer(const enode::Node& n);
  void addTrustedPeer(const enode::Node& n);
  void removeTrustedPeer(const enode::Node& n);

  // Dials one node now (also while noDial), outside the static list.
  void dial(const enode::Node& n);

 private:
  void acceptLoop(std::stop_token st);
  void dialLoop(std::stop_token st);
  void spawn(int fd, std::optional<enode::Node> dest);
  void runConn(std::stop_token st, int fd, std::optional<enode::Node> dest);
  void runPeer(std::stop_token st, const std::shared_ptr<Peer>& p);
  void reap();
  // Runs a sub-protocol's handler as the boundary `where` (eth::boundary): an error or an exception that escapes
  // (reported once) costs the peer its connection (false).
  bool guarded(const std::shared_ptr<Peer>& p, const std::string& where, const std::function<Result<void>()>& f);
  void log(std::string_view level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& f);
  bool isTrusted(const PublicKey& pub) const;
  bool isStaticNode(const PublicKey& pub) const;

  ServerConfig cfg_;
  PublicKey selfPub_;
  std::atomic<uint16_t> port_{0};
  int listenFd_ = -1;
  std::atomic<bool> running_{false};

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<PublicKey, std::shared_ptr<Peer>> peers_;
  std::map<PublicKey, enode::Node> static_;
  std::set<PublicKey> trusted_;
  std::set<PublicKey> dialing_;
  bool dialNow_ = false;  // a static peer was dropped: the dial loop redials without waiting out its interval
  int pending_ = 0;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
  std::jthread acceptThread_, dialThread_;
};

}  // namespace eth::p2p
