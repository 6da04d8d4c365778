#include "eth/p2p/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <random>

#include "eth/common/boundary.hpp"
#include "eth/common/fd_budget.hpp"
#include "eth/common/hex.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p {

namespace {

using namespace std::chrono_literals;

// Sleeps up to d; false when stop was requested.
bool sleepFor(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

Result<sockaddr_in> resolve(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (host.empty() || host == "0.0.0.0") {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (host == "localhost") {
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return fail("invalid IP address " + host);
  }
  return a;
}

// Options of every peer connection: no delay for small messages, and data left unacknowledged for the
// limit ends the connection (without it, a link that drops packets for a while holds the connection in
// retransmissions that double their interval each time, long after the link is back).
void setPeerOptions(int fd, std::chrono::milliseconds unackedLimit) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned ms = static_cast<unsigned>(unackedLimit.count());
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// A socket connected to ip:port within the timeout, or -1.
int connectTo(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout) {
  auto addr = resolve(ip, port);
  if (!addr) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// The shared capabilities: for each name the highest version both sides have, in name order, each given
// the next block of message codes after the base protocol's.
std::vector<std::pair<const Protocol*, uint64_t>> matchProtocols(const std::vector<Protocol>& ours,
                                                                  const std::vector<Cap>& theirs) {
  std::map<std::string, const Protocol*> best;
  for (const auto& p : ours) {
    bool shared = std::find(theirs.begin(), theirs.end(), Cap{p.name, p.version}) != theirs.end();
    if (!shared) continue;
    auto& slot = best[p.name];
    if (!slot || slot->version < p.version) slot = &p;
  }
  std::vector<std::pair<const Protocol*, uint64_t>> out;
  uint64_t offset = kBaseProtocolLength;
  for (const auto& [name, p] : best) {
    out.emplace_back(p, offset);
    offset += p->length;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Peer

Peer::Peer(std::shared_ptr<rlpx::Conn> conn, PublicKey pub, Hello hello, bool inbound, bool trusted, bool isStatic,
           std::vector<Running> running, std::chrono::milliseconds writeTimeout)
    : conn_(std::move(conn)),
      pub_(pub),
      hello_(std::move(hello)),
      inbound_(inbound),
      trusted_(trusted),
      static_(isStatic),
      running_(std::move(running)),
      writeTimeout_(writeTimeout),
      remoteAddr_(conn_->remoteAddr()),
      localAddr_(conn_->localAddr()) {}

std::vector<const Protocol*> Peer::protocols() const {
  std::vector<const Protocol*> out;
  for (const auto& r : running_) out.push_back(r.proto);
  return out;
}

std::string Peer::idHex() const { return toHex(BytesView(pub_).subspan(1)); }

std::optional<DiscReason> Peer::reason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

rlpx::Clock::time_point Peer::lastPong() const {
  std::lock_guard lk(mu_);
  return lastPong_;
}

Result<void> Peer::sendRaw(uint64_t code, BytesView payload) {
  if (closed_.load()) return fail("peer disconnected");
  auto r = conn_->write(code, payload, rlpx::Clock::now() + writeTimeout_);
  if (!r) conn_->close();
  return r;
}

Result<void> Peer::send(std::string_view proto, uint64_t code, BytesView payload) {
  for (const auto& r : running_) {
    if (r.proto->name != proto) continue;
    if (code >= r.proto->length) return fail("message code out of range");
    return sendRaw(r.offset + code, payload);
  }
  return fail("protocol not running on peer");
}

void Peer::disconnect(DiscReason r) {
  {
    std::lock_guard lk(mu_);
    if (!reason_) reason_ = r;
  }
  if (closed_.exchange(true)) return;
  (void)conn_->write(kDiscMsg, encodeDisconnect(r), rlpx::Clock::now() + 1s);
  conn_->shutdownWrite();  // the reading thread sees the peer close, or the pinger closes shortly
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void Peer::drop(DiscReason r) {
  {
    std::lock_guard lk(mu_);
    if (!reason_) reason_ = r;
  }
  closed_.store(true);
  conn_->close();
  cv_.notify_all();
}

// ---------------------------------------------------------------- Server

Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.key) selfPub_ = cfg_.key->publicKey();
  for (const auto& n : cfg_.staticNodes) static_[n.pub] = n;
  for (const auto& n : cfg_.trustedNodes) trusted_.insert(n.pub);
}

Server::~Server() { stop(); }

Result<void> Server::start() {
  if (!cfg_.key) return fail("Server.PrivateKey must be set to a non-nil key");
  if (running_.exchange(true)) return fail("server already running");
  if (!cfg_.listenAddr.empty()) {
    size_t colon = cfg_.listenAddr.rfind(':');
    if (colon == std::string::npos) {
      running_ = false;
      return fail("listen tcp " + cfg_.listenAddr + ": missing port in address");
    }
    std::string host = cfg_.listenAddr.substr(0, colon), portText = cfg_.listenAddr.substr(colon + 1);
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
      running_ = false;
      return fail("listen tcp " + cfg_.listenAddr + ": invalid port");
    }
    auto addr = resolve(host, static_cast<uint16_t>(port));
    if (!addr) {
      running_ = false;
      return fail("listen tcp " + cfg_.listenAddr + ": " + addr.error().message);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 64) != 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      running_ = false;
      return fail("listen tcp " + cfg_.listenAddr + ": bind: " + err);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    listenFd_ = fd;
    acceptThread_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  dialThread_ = std::jthread([this](std::stop_token st) { dialLoop(st); });
  return {};
}

void Server::stop() {
  if (!running_.exchange(false)) return;
  acceptThread_.request_stop();
  dialThread_.request_stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (dialThread_.joinable()) dialThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (auto& p : peers()) p->disconnect(DiscReason::QuitRequested);
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

enode::Node Server::self() const {
  std::string ip = "127.0.0.1";
  if (cfg_.nat.kind == nat::Kind::ExtIP) {
    ip = cfg_.nat.ip;
  } else if (size_t c = cfg_.listenAddr.rfind(':'); c != std::string::npos && c > 0) {
    std::string host = cfg_.listenAddr.substr(0, c);
    if (host != "0.0.0.0" && host != "localhost") ip = host;
  }
  enode::Node n;
  n.pub = selfPub_;
  n.ip = ip;
  n.tcp = n.udp = port_.load();
  return n;
}

std::string Server::selfRecord() const {
  if (!cfg_.key || port_.load() == 0) return "";
  auto n = self();
  auto r = enode::signedRecord(*cfg_.key, n.ip, n.tcp, n.udp);
  return r ? *r : "";
}

std::string Server::listenAddr() const {
  if (cfg_.listenAddr.empty()) return "";
  size_t colon = cfg_.listenAddr.rfind(':');
  std::string host = colon == std::string::npos ? "" : cfg_.listenAddr.substr(0, colon);
  return (host.empty() ? "[::]" : host) + ":" + std::to_string(port_.load());
}

size_t Server::peerCount() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

std::vector<std::shared_ptr<Peer>> Server::peers() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [k, p] : peers_) out.push_back(p);
  return out;
}

std::shared_ptr<Peer> Server::peer(const PublicKey& pub) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

void Server::addPeer(const enode::Node& n) {
  {
    std::lock_guard lk(mu_);
    static_[n.pub] = n;
  }
  cv_.notify_all();
}

void Server::removePeer(const enode::Node& n) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(mu_);
    static_.erase(n.pub);
    if (auto it = peers_.find(n.pub); it != peers_.end()) p = it->second;
  }
  if (p) p->disconnect(DiscReason::Requested);
}

void Server::addTrustedPeer(const enode::Node& n) {
  std::lock_guard lk(mu_);
  trusted_.insert(n.pub);
  if (auto it = peers_.find(n.pub); it != peers_.end()) it->second->trusted_.store(true);
}

void Server::removeTrustedPeer(const enode::Node& n) {
  std::lock_guard lk(mu_);
  trusted_.erase(n.pub);
  if (auto it = peers_.find(n.pub); it != peers_.end()) it->second->trusted_.store(false);
}

bool Server::isTrusted(const PublicKey& pub) const {
  std::lock_guard lk(mu_);
  return trusted_.contains(pub);
}

bool Server::isStaticNode(const PublicKey& pub) const {
  std::lock_guard lk(mu_);
  return static_.contains(pub);
}

void Server::dial(const enode::Node& n) {
  {
    std::lock_guard lk(mu_);
    if (!running_.load() || peers_.contains(n.pub) || dialing_.contains(n.pub) || n.pub == selfPub_) return;
    dialing_.insert(n.pub);
  }
  spawn(-1, n);
}

void Server::spawn(int fd, std::optional<enode::Node> dest) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  tasks_.push_back(Task{std::jthread([this, fd, dest, done](std::stop_token st) {
                          runConn(st, fd, dest);
                          done->store(true);
                        }),
                        done});
}

void Server::reap() {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  finished.clear();  // joins threads that have already returned
}

void Server::acceptLoop(std::stop_token st) {
  // Accepted connections count against the process's descriptor budget, with those of its other listeners.
  const size_t budget = fd::budget(cfg_.fdReserve);
  fd::AcceptBackoff backoff;
  while (!st.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors the connection stays in the backlog and poll reports it at once again: wait instead
      // of spinning.
      if (fd::outOfResources(errno)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, st, backoff.next(), [] { return false; });
      }
      continue;
    }
    backoff.reset();
    if (!fd::tryTake(budget)) {  // given back when the connection's task ends
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (pending_ >= cfg_.maxPendingPeers) {  // too many handshakes at once: refuse, the peer retries later
        ::close(fd);
        fd::release();
        continue;
      }
      ++pending_;  // given back when the connection's task ends its handshake
    }
    spawn(fd, std::nullopt);
  }
}

void Server::dialLoop(std::stop_token st) {
  std::mt19937 rng(std::random_device{}());
  while (!st.stop_requested()) {
    reap();
    if (!cfg_.noDial) {
      std::vector<enode::Node> want;
      {
        std::lock_guard lk(mu_);
        for (const auto& [pub, n] : static_)
          if (!peers_.contains(pub) && !dialing_.contains(pub)) want.push_back(n);
      }
      for (const auto& n : want) dial(n);
    }
    // Jitter keeps two nodes that list each other from dialling in lock step forever.
    auto base = cfg_.dialInterval.count();
    std::uniform_int_distribution<long> jitter(base / 2, base + base / 2);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, st, std::chrono::milliseconds(std::max(1L, jitter(rng))), [&] { return dialNow_; });
    dialNow_ = false;
  }
}

void Server::runConn(std::stop_token st, int fd, std::optional<enode::Node> dest) {
  struct Cleanup {
    Server* s;
    std::optional<PublicKey> dialling;  // still in dialing_
    bool accepted;
    bool pending;
    ~Cleanup() {
      {
        std::lock_guard lk(s->mu_);
        if (dialling) s->dialing_.erase(*dialling);
        if (pending) --s->pending_;
      }
      if (accepted) fd::release();  // the accepted connection's share of the descriptor budget
      s->cv_.notify_all();  // a failed dial releases an inbound connection waiting on it
    }
  } cleanup{this, dest ? std::optional<PublicKey>(dest->pub) : std::nullopt, !dest, !dest};
  if (dest) {
    fd = connectTo(dest->ip, dest->tcp, cfg_.handshakeTimeout);
    if (fd < 0) return;
  }
  setPeerOptions(fd, cfg_.pongTimeout);
  auto conn = std::make_shared<rlpx::Conn>(fd);
  std::stop_callback onStop(st, [conn] { conn->close(); });
  auto deadline = rlpx::Clock::now() + cfg_.handshakeTimeout;
  std::optional<PublicKey> remote;
  if (dest) remote = dest->pub;
  auto pub = conn->handshake(*cfg_.key, remote, deadline);
  if (!pub) return;

  auto reject = [&](DiscReason r) {
    (void)conn->write(kDiscMsg, encodeDisconnect(r), rlpx::Clock::now() + 1s);
    conn->closeGracefully(rlpx::Clock::now() + 1s);
  };
  if (*pub == selfPub_) return reject(DiscReason::Self);

  Hello ours;
  ours.name = cfg_.name;
  for (const auto& p : cfg_.protocols) ours.caps.push_back({p.name, p.version});
  ours.listenPort = port_.load();
  ours.id.assign(selfPub_.begin() + 1, selfPub_.end());
  if (!conn->write(kHelloMsg, encodeHello(ours), deadline)) return;
  auto first = conn->read(deadline);
  if (!first) return;
  if (first->code == kDiscMsg) return;
  if (first->code != kHelloMsg) return reject(DiscReason::ProtocolError);
  auto hello = decodeHello(first->payload);
  if (!hello) return reject(DiscReason::ProtocolError);
  if (!std::equal(hello->id.begin(), hello->id.end(), pub->begin() + 1)) return reject(DiscReason::UnexpectedIdentity);
  if (hello->version >= kBaseProtocolVersion) conn->setSnappy(true);

  auto matched = matchProtocols(cfg_.protocols, hello->caps);
  if (matched.empty()) return reject(DiscReason::UselessPeer);
  std::vector<Peer::Running> running;
  for (auto [p, off] : matched) running.push_back({p, off});

  bool trusted = isTrusted(*pub), isStatic = isStaticNode(*pub);
  std::shared_ptr<Peer> peer(
      new Peer(conn, *pub, std::move(*hello), !dest, trusted, isStatic, std::move(running), cfg_.writeTimeout));
  std::optional<DiscReason> refuse;
  std::shared_ptr<Peer> replaced;
  {
    std::unique_lock lk(mu_);
    if (cleanup.pending) {
      --pending_;
      cleanup.pending = false;
    }
    // Two nodes dialling each other at once: both keep the connection dialled by the node with the smaller
    // key. When that node is this one and its own dial to the remote is still in flight, an inbound
    // connection from the remote waits for the dial's outcome instead of becoming a peer meanwhile: otherwise
    // both ends could settle on the inbound one and have it displaced a moment later by the preferred one.
    if (!dest && selfPub_ < *pub) {
      auto until = rlpx::Clock::now() + 2 * cfg_.handshakeTimeout;  // connect plus handshake of the dial
      cv_.wait_until(lk, st, until, [&] {
        return !running_.load() || !dialing_.contains(*pub) || peers_.contains(*pub);
      });
    }
    if (st.stop_requested() || !running_.load()) {
      refuse = DiscReason::QuitRequested;
    } else if (auto it = peers_.find(*pub); it != peers_.end()) {
      // A node that dials again over a connection it dialled before has given up on that one (it stopped
      // answering pings, say, while this end has not noticed yet): the new connection replaces it.
      const PublicKey& newDialler = dest ? selfPub_ : *pub;
      const PublicKey& oldDialler = it->second->inbound() ? *pub : selfPub_;
      if (newDialler < oldDialler || newDialler == oldDialler) {
        replaced = it->second;
        it->second = peer;
      } else {
        refuse = DiscReason::AlreadyConnected;
      }
    } else if (!trusted && static_cast<int>(peers_.size()) >= cfg_.maxPeers) {
      refuse = DiscReason::TooManyPeers;  // trusted nodes are let in above the limit
    } else {
      peers_[*pub] = peer;
    }
  }
  cv_.notify_all();  // an inbound connection may be waiting on this dial's outcome
  if (refuse) return reject(*refuse);
  if (replaced) replaced->disconnect(DiscReason::AlreadyConnected);
  runPeer(st, peer);
  {
    std::lock_guard lk(mu_);
    if (auto it = peers_.find(*pub); it != peers_.end() && it->second == peer) peers_.erase(it);
    if (cleanup.dialling) dialing_.erase(*std::exchange(cleanup.dialling, std::nullopt));
    // A static peer that went away is dialled again at once rather than after the dial interval.
    if (static_.contains(*pub) && !peers_.contains(*pub)) dialNow_ = true;
  }
  cv_.notify_all();
}

void Server::log(std::string_view level, std::string_view msg,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  if (cfg_.log) return cfg_.log(level, msg, fields);
  if (level == "info") return;
  std::string line = std::string(level) + " " + std::string(msg);
  for (const auto& [k, v] : fields) line += " " + k + "=" + v;
  std::cerr << line + "\n";
}

bool Server::guarded(const std::shared_ptr<Peer>& p, const std::string& where, const std::function<Result<void>()>& f) {
  // An error is the peer's fault as the handler saw it; an exception escaping the handler fails this message
  // alone: it is reported once (where, never the message) and the peer is dropped like one that broke the
  // protocol, while the node goes on with its other peers.
  const bool ok = eth::boundary(
      where, [&] { return f().has_value(); }, [] { return false; });
  if (!ok) p->disconnect(DiscReason::SubprotocolError);
  return ok;
}

namespace {

// Where a handler of a peer ran, for the report of an exception that escaped it: the protocol, the message kind
// (or the handler) and the peer.
std::string handlerWhere(std::string_view peer, const Protocol& proto, std::string_view kind) {
  return "p2p " + proto.name + "/" + std::to_string(proto.version) + " " + std::string(kind) + " from peer " +
         std::string(peer);
}

std::string messageKind(const Protocol& proto, uint64_t code) {
  if (proto.messageName)
    if (const char* n = proto.messageName(code)) return n;
  return "message " + std::to_string(code);
}

}  // namespace

void Server::runPeer(std::stop_token st, const std::shared_ptr<Peer>& p) {
  auto conn = p->conn_;
  // Pings every pingInterval; a ping not answered within pongTimeout drops the peer.
  std::jthread pinger([this, p](std::stop_token pst) {
    std::unique_lock lk(p->mu_);
    auto nextPing = rlpx::Clock::now() + cfg_.pingInterval;
    bool waiting = false;  // for a pong since the ping sent at pingSent, the oldest not answered
    rlpx::Clock::time_point pingSent{};
    while (!pst.stop_requested()) {
      if (p->closed_.load()) {
        // Give the remote a moment to read our disconnect and close its end first.
        p->cv_.wait_for(lk, pst, 1s, [] { return false; });
        p->conn_->close();
        return;
      }
      const auto wake = waiting ? std::min(nextPing, pingSent + cfg_.pongTimeout) : nextPing;
      p->cv_.wait_until(lk, pst, wake, [&] { return p->closed_.load(); });
      if (pst.stop_requested() || p->closed_.load()) continue;
      const auto now = rlpx::Clock::now();
      // Any message read after the ping answers it: a peer is dropped for silence, not for a pong that waits
      // behind its other messages.
      if (waiting && p->lastHeard_ >= pingSent) waiting = false;
      if (waiting && now >= pingSent + cfg_.pongTimeout) {
        lk.unlock();
        log("info", "Peer did not answer ping, dropping", {{"peer", p->idHex().substr(0, 16)}});
        p->drop(DiscReason::ReadTimeout);
        lk.lock();
        continue;
      }
      if (now < nextPing) continue;
      nextPing = now + cfg_.pingInterval;
      if (!waiting) {
        waiting = true;
        pingSent = now;
      }
      lk.unlock();
      (void)p->sendRaw(kPingMsg, rlp::encodeList({}));
      lk.lock();
    }
  });

  const std::string peerTag = p->idHex().substr(0, 16);  // names the peer in reports
  // A protocol whose onAdd ran (even when it failed) gets onRemove, so it can forget the peer.
  size_t added = 0;
  bool ok = true;
  for (const auto& r : p->running_) {
    ++added;
    if (r.proto->onAdd && !guarded(p, handlerWhere(peerTag, *r.proto, "handshake"), [&] { return r.proto->onAdd(p); })) {
      ok = false;
      break;
    }
  }

  TokenBucket bucket(cfg_.msgRate, cfg_.msgBurst);
  while (ok && !st.stop_requested()) {
    auto m = conn->read(rlpx::Clock::now() + cfg_.readTimeout);
    if (!m) {
      p->drop(m.error().is(ErrorKind::Timeout) ? DiscReason::ReadTimeout : DiscReason::NetworkError);
      break;
    }
    {
      std::lock_guard lk(p->mu_);
      p->lastHeard_ = rlpx::Clock::now();
    }
    if (auto wait = bucket.take(); wait > wait.zero()) {
      if (!sleepFor(st, std::chrono::duration_cast<std::chrono::milliseconds>(wait) + 1ms)) break;
    }
    if (m->code < kBaseProtocolLength) {
      switch (m->code) {
        case kPingMsg:
          (void)p->sendRaw(kPongMsg, rlp::encodeList({}));
          break;
        case kPongMsg: {
          std::lock_guard lk(p->mu_);
          p->lastPong_ = rlpx::Clock::now();
          break;
        }
        case kDiscMsg:
          p->drop(decodeDisconnect(m->payload));
          break;
        case kHelloMsg:
          p->disconnect(DiscReason::ProtocolError);
          break;
        default:
          break;  // unused base codes are ignored
      }
      if (p->closed()) break;
      continue;
    }
    const Peer::Running* target = nullptr;
    for (const auto& r : p->running_)
      if (m->code >= r.offset && m->code < r.offset + r.proto->length) target = &r;
    if (!target) {
      p->disconnect(DiscReason::ProtocolError);
      break;
    }
    if (target->proto->onMessage) {
      const uint64_t code = m->code - target->offset;
      if (!guarded(p, handlerWhere(peerTag, *target->proto, messageKind(*target->proto, code)),
                   [&] { return target->proto->onMessage(p, code, m->payload); }))
        break;
    }
    if (p->closed()) break;
  }
  // Drain until the remote closes after our disconnect (the pinger closes the socket at the latest).
  if (p->closed() && !st.stop_requested()) {
    while (conn->read(rlpx::Clock::now() + 2s)) {
    }
  }
  p->drop(DiscReason::NetworkError);
  pinger.request_stop();
  pinger.join();
  for (size_t i = 0; i < added; ++i)
    if (p->running_[i].proto->onRemove)
      (void)guarded(p, handlerWhere(peerTag, *p->running_[i].proto, "removal"), [&]() -> Result<void> {
        p->running_[i].proto->onRemove(p);
        return {};
      });
}

}  // namespace eth::p2p
