#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "eth/common/boundary.hpp"
#include "eth/common/fd_testing.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/p2p/limiter.hpp"
#include "eth/p2p/server.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p {
namespace {

using namespace std::chrono_literals;

// Waits until cond holds (polling), at most 10 s.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// What a test protocol saw.
struct Log {
  std::mutex mu;
  std::vector<std::pair<uint64_t, Bytes>> msgs;
  std::vector<std::optional<DiscReason>> removed;
  size_t msgCount() {
    std::lock_guard lk(mu);
    return msgs.size();
  }
};

Protocol testProtocol(std::shared_ptr<Log> log, std::string name = "test", uint64_t version = 1) {
  Protocol p;
  p.name = std::move(name);
  p.version = version;
  p.length = 2;
  p.onMessage = [log](const std::shared_ptr<Peer>& peer, uint64_t code, BytesView payload) -> Result<void> {
    if (code == 1) return fail("refused message");
    std::lock_guard lk(log->mu);
    log->msgs.emplace_back(code, Bytes(payload.begin(), payload.end()));
    return {};
  };
  p.onRemove = [log](const std::shared_ptr<Peer>& peer) {
    std::lock_guard lk(log->mu);
    log->removed.push_back(peer->reason());
  };
  return p;
}

struct TestNode {
  PrivateKey key = PrivateKey::generate();
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::unique_ptr<Server> srv;

  explicit TestNode(std::function<void(ServerConfig&)> tweak = {}, uint16_t port = 0) {
    ServerConfig c;
    c.key = key;
    c.listenAddr = "127.0.0.1:" + std::to_string(port);
    c.dialInterval = 100ms;
    c.pingInterval = 100ms;
    c.protocols.push_back(testProtocol(log));
    if (tweak) tweak(c);
    srv = std::make_unique<Server>(std::move(c));
    EXPECT_TRUE(srv->start().has_value());
  }
  enode::Node node() const { return srv->self(); }
};

TEST(Hello, DecodesMessageWithExtraElements) {
  Bytes hello = *fromHex(
      "f87137916b6e6574682f76302e39312f706c616e39cdc5836574683dc6846d6f726b1682270fb840"
      "fda1cff674c90c9a197539fe3dfb53086ace64f83ed7c6eabec741f7f381cc803e52ab2cd55d5569"
      "bce4347107a310dfd5f88a010cd2ffd1005ca406f1842877c883666f6f836261720304");
  auto h = decodeHello(hello);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_EQ(h->version, 55u);
  EXPECT_EQ(h->name, "kneth/v0.91/plan9");
  EXPECT_EQ(h->caps, (std::vector<Cap>{{"eth", 61}, {"mork", 22}}));
  EXPECT_EQ(h->listenPort, 9999u);
  EXPECT_EQ(toHex(h->id).substr(0, 8), "fda1cff6");
  auto again = decodeHello(encodeHello(*h));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->caps, h->caps);

  EXPECT_EQ(decodeDisconnect(encodeDisconnect(DiscReason::TooManyPeers)), DiscReason::TooManyPeers);
  EXPECT_EQ(decodeDisconnect(rlp::encodeUint(3)), DiscReason::UselessPeer);  // bare reason
  EXPECT_EQ(decodeDisconnect(rlp::encodeList({})), DiscReason::Requested);
}

TEST(TokenBucket, PaysDebtsAtTheRate) {
  auto t = std::chrono::steady_clock::time_point{};
  TokenBucket b(10, 3, [&] { return t; });  // 10 a second, 3 at once
  struct Step {
    int advanceMs;
    int wantWaitMs;
  } steps[] = {{0, 0}, {0, 0}, {0, 0}, {0, 100}, {0, 200}, {300, 0}, {0, 100}, {1000, 0}};
  for (const auto& s : steps) {
    t += std::chrono::milliseconds(s.advanceMs);
    auto w = std::chrono::duration_cast<std::chrono::milliseconds>(b.take()).count();
    EXPECT_NEAR(w, s.wantWaitMs, 1);
  }
}

TEST(Server, StaticPeersConnectExchangeMessagesAndPing) {
  TestNode b;
  TestNode a([&](ServerConfig& c) { c.staticNodes.push_back(b.node()); });
  ASSERT_TRUE(eventually([&] { return a.srv->peerCount() == 1 && b.srv->peerCount() == 1; }));
  auto pa = a.srv->peer(b.key.publicKey());
  ASSERT_TRUE(pa);
  EXPECT_FALSE(pa->inbound());
  EXPECT_TRUE(pa->isStatic());
  EXPECT_EQ(pa->caps(), (std::vector<Cap>{{"test", 1}}));
  Bytes big = rlp::encodeBytes(Bytes(200000, 7));
  ASSERT_TRUE(pa->send("test", 0, big).has_value());
  EXPECT_FALSE(pa->send("test", 2, big).has_value());  // outside the protocol's codes
  ASSERT_TRUE(eventually([&] { return b.log->msgCount() == 1; }));
  EXPECT_EQ(b.log->msgs[0].second, big);
  EXPECT_TRUE(b.srv->peer(a.key.publicKey())->inbound());
  ASSERT_TRUE(eventually([&] { return pa->lastPong() != rlpx::Clock::time_point{}; }));
}

TEST(Server, NodesDiallingEachOtherAtOnceKeepOneConnection) {
  for (int round = 0; round < 5; ++round) {
    TestNode a([](ServerConfig& c) { c.noDial = true; }), b([](ServerConfig& c) { c.noDial = true; });
    std::thread t([&] { b.srv->dial(a.node()); });
    a.srv->dial(b.node());
    t.join();
    // Without redialling, a pair that dropped both connections would stay apart. Settled: each end holds
    // one peer, dialled by one side and answered by the other (the same connection seen from both ends).
    // Usually that is the connection dialled by the smaller key; it is the other one when that dial never
    // started (the other side's connection was already up) or failed. Either way, once both ends hold it,
    // no connection finishing its handshake later may displace it.
    std::shared_ptr<Peer> pa, pb;
    ASSERT_TRUE(eventually([&] {
      pa = a.srv->peer(b.key.publicKey());
      pb = b.srv->peer(a.key.publicKey());
      return pa && pb && !pa->closed() && !pb->closed() && pa->inbound() != pb->inbound();
    })) << round;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.srv->peer(b.key.publicKey()), pa) << round;
    EXPECT_EQ(b.srv->peer(a.key.publicKey()), pb) << round;
    EXPECT_EQ(a.srv->peerCount(), 1u) << round;
    EXPECT_EQ(b.srv->peerCount(), 1u) << round;
  }
}

TEST(Server, DisconnectReasonReachesTheOtherSide) {
  struct Case {
    std::function<void(const std::shared_ptr<Peer>&)> act;  // on a's side
    DiscReason wantAtB;
  } cases[] = {
      {[](const std::shared_ptr<Peer>& p) { p->disconnect(DiscReason::UselessPeer); }, DiscReason::UselessPeer},
      {[](const std::shared_ptr<Peer>& p) { (void)p->send("test", 1, rlp::encodeList({})); },
       DiscReason::SubprotocolError},  // b's handler refuses code 1
  };
  for (const auto& c : cases) {
    TestNode b;
    TestNode a([&](ServerConfig& cfg) { cfg.noDial = true; });
    a.srv->dial(b.node());
    ASSERT_TRUE(eventually([&] { return a.srv->peerCount() == 1 && b.srv->peerCount() == 1; }));
    c.act(a.srv->peer(b.key.publicKey()));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(b.log->mu);
      return !b.log->removed.empty();
    }));
    {
      std::lock_guard lk(b.log->mu);
      EXPECT_EQ(b.log->removed[0], c.wantAtB);
    }
    EXPECT_TRUE(eventually([&] { return a.srv->peerCount() == 0 && b.srv->peerCount() == 0; }));
  }
}

TEST(Server, RefusedAdditionDisconnectsAndStillRemoves) {
  TestNode b([](ServerConfig& c) {
    c.protocols[0].onAdd = [](const std::shared_ptr<Peer>&) -> Result<void> { return fail("not now"); };
  });
  TestNode a;
  a.srv->dial(b.node());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(b.log->mu);
    return !b.log->removed.empty();
  }));
  {
    std::lock_guard lk(b.log->mu);
    EXPECT_EQ(b.log->removed[0], DiscReason::SubprotocolError);
  }
  EXPECT_TRUE(eventually([&] { return b.srv->peerCount() == 0; }));
}

TEST(Server, MaxPeersTrustedAndUselessPeers) {
  TestNode trustedNode;
  TestNode hub([&](ServerConfig& c) {
    c.maxPeers = 1;
    c.trustedNodes.push_back(trustedNode.node());
  });
  TestNode first, second;
  first.srv->dial(hub.node());
  ASSERT_TRUE(eventually([&] { return hub.srv->peerCount() == 1; }));
  second.srv->dial(hub.node());
  trustedNode.srv->dial(hub.node());
  ASSERT_TRUE(eventually([&] { return hub.srv->peerCount() == 2; }));
  EXPECT_TRUE(hub.srv->peer(trustedNode.key.publicKey()));
  EXPECT_TRUE(hub.srv->peer(first.key.publicKey()));
  EXPECT_FALSE(hub.srv->peer(second.key.publicKey()));
  // The refused side may hold the hub for a moment, until the hub's disconnect arrives.
  EXPECT_TRUE(eventually([&] { return second.srv->peerCount() == 0; }));

  // No shared capability: no peer on either side.
  TestNode other([&](ServerConfig& c) { c.protocols = {testProtocol(std::make_shared<Log>(), "other", 1)}; });
  other.srv->dial(first.node());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(other.srv->peerCount(), 0u);
  EXPECT_FALSE(first.srv->peer(other.key.publicKey()));
}

TEST(Server, StaticPeerIsRedialledAfterRestart) {
  auto b = std::make_unique<TestNode>();
  PrivateKey bKey = b->key;
  uint16_t port = b->srv->listenPort();
  TestNode a([&](ServerConfig& c) { c.staticNodes.push_back(b->node()); });
  ASSERT_TRUE(eventually([&] { return a.srv->peerCount() == 1; }));
  b->srv->stop();
  ASSERT_TRUE(eventually([&] { return a.srv->peerCount() == 0; }));
  // Same key, same port.
  ServerConfig c;
  c.key = bKey;
  c.listenAddr = "127.0.0.1:" + std::to_string(port);
  c.protocols.push_back(testProtocol(std::make_shared<Log>()));
  Server again(std::move(c));
  ASSERT_TRUE(again.start().has_value());
  ASSERT_TRUE(eventually([&] { return a.srv->peerCount() == 1 && again.peerCount() == 1; }));
}

// A raw client speaking as much of the protocol as a case wants.
int rawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

auto soon() { return rlpx::Clock::now() + 3s; }

// Each hostile client loses its own connection; the good peer stays and new peers still get in.
TEST(Server, HostileInputEndsOnlyThatConnection) {
  TestNode s([](ServerConfig& c) {
    c.handshakeTimeout = 500ms;
    c.readTimeout = 2s;
  });
  TestNode good;
  good.srv->dial(s.node());
  ASSERT_TRUE(eventually([&] { return s.srv->peerCount() == 1; }));
  const PublicKey serverPub = s.key.publicKey();

  auto helloFrom = [](const PrivateKey& k, std::vector<Cap> caps) {
    Hello h;
    h.name = "hostile";
    h.caps = std::move(caps);
    PublicKey pub = k.publicKey();
    h.id.assign(pub.begin() + 1, pub.end());
    return encodeHello(h);
  };
  // After the encrypted handshake (and, where noted, hello) the case sends its input.
  struct Case {
    const char* name;
    bool handshake, hello;
    std::function<void(rlpx::Conn&, int fd, const PrivateKey&)> send;
  } cases[] = {
      {"handshake garbage", false, false,
       [](rlpx::Conn&, int fd, const PrivateKey&) {
         Bytes g(500, 0x5a);
         (void)::write(fd, g.data(), g.size());
       }},
      {"handshake stalls", false, false, [](rlpx::Conn&, int, const PrivateKey&) {}},
      {"garbage frame", true, false,
       [](rlpx::Conn&, int fd, const PrivateKey&) {
         Bytes g(64, 0x11);
         (void)::write(fd, g.data(), g.size());
       }},
      {"hello of another identity", true, false,
       [&](rlpx::Conn& c, int, const PrivateKey&) {
         (void)c.write(kHelloMsg, helloFrom(PrivateKey::generate(), {{"test", 1}}), soon());
       }},
      {"malformed hello", true, false,
       [](rlpx::Conn& c, int, const PrivateKey&) { (void)c.write(kHelloMsg, Bytes{0xc1, 0x05}, soon()); }},
      {"oversized message", true, true,
       [](rlpx::Conn& c, int, const PrivateKey&) {
         c.setSnappy(false);  // raw bytes whose snappy preamble claims 64 MiB
         (void)c.write(0x10, Bytes{0x80, 0x80, 0x80, 0x20, 0x00}, soon());
       }},
      {"code outside every protocol", true, true,
       [](rlpx::Conn& c, int, const PrivateKey&) { (void)c.write(0x40, rlp::encodeList({}), soon()); }},
      {"second hello", true, true,
       [&](rlpx::Conn& c, int, const PrivateKey& k) { (void)c.write(kHelloMsg, helloFrom(k, {{"test", 1}}), soon()); }},
      {"bad MAC after hello", true, true,
       [](rlpx::Conn&, int fd, const PrivateKey&) {
         Bytes g(48, 0x22);
         (void)::write(fd, g.data(), g.size());
       }},
  };
  for (const auto& c : cases) {
    PrivateKey k = PrivateKey::generate();
    int fd = rawConnect(s.srv->listenPort());
    int dupFd = ::dup(fd);
    rlpx::Conn conn(fd);
    if (c.handshake) ASSERT_TRUE(conn.handshake(k, serverPub, soon()).has_value()) << c.name;
    if (c.hello) {
      ASSERT_TRUE(conn.write(kHelloMsg, helloFrom(k, {{"test", 1}}), soon()).has_value());
      auto h = conn.read(soon());
      ASSERT_TRUE(h.has_value() && h->code == kHelloMsg) << c.name;
      conn.setSnappy(true);
      ASSERT_TRUE(eventually([&] { return s.srv->peerCount() == 2; })) << c.name;
    }
    c.send(conn, dupFd, k);
    // The server ends the connection: reading reaches the end of the stream (after a disconnect, maybe).
    bool ended = false;
    for (int i = 0; i < 5 && !ended; ++i) {
      uint8_t buf[512];
      pollfd p{dupFd, POLLIN, 0};
      if (::poll(&p, 1, 1000) == 1) ended = ::recv(dupFd, buf, sizeof buf, 0) <= 0;
    }
    EXPECT_TRUE(ended) << c.name;
    ::close(dupFd);
    EXPECT_TRUE(eventually([&] { return s.srv->peerCount() == 1; })) << c.name;
    EXPECT_TRUE(s.srv->peer(good.key.publicKey())) << c.name;
  }
  TestNode late;
  late.srv->dial(s.node());
  EXPECT_TRUE(eventually([&] { return s.srv->peerCount() == 2; }));
}

TEST(Server, FloodingPeerIsThrottled) {
  TestNode s([](ServerConfig& c) {
    c.msgRate = 100;
    c.msgBurst = 20;
  });
  PrivateKey k = PrivateKey::generate();
  // The peer's allowance starts once it is connected, after this: by any later time, at most the burst and
  // the rate's worth of the time since then can have been handled, however the threads were scheduled.
  const auto start = rlpx::Clock::now();
  rlpx::Conn conn(rawConnect(s.srv->listenPort()));
  ASSERT_TRUE(conn.handshake(k, s.key.publicKey(), soon()).has_value());
  Hello h;
  h.name = "flood";
  h.caps = {{"test", 1}};
  PublicKey pub = k.publicKey();
  h.id.assign(pub.begin() + 1, pub.end());
  ASSERT_TRUE(conn.write(kHelloMsg, encodeHello(h), soon()).has_value());
  ASSERT_TRUE(conn.read(soon()).has_value());
  conn.setSnappy(true);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(conn.write(kPingMsg, rlp::encodeList({}), soon()).has_value());
  // Pongs come back (the first within a generous deadline), then for half a second more; without the limit all
  // 1000 would come at once.
  int pongs = 0;
  auto until = rlpx::Clock::now() + 10s;
  while (true) {
    auto m = conn.read(until);
    if (!m) break;
    if (m->code == kPongMsg && ++pongs == 1) until = rlpx::Clock::now() + 500ms;
  }
  const double secs = std::chrono::duration<double>(rlpx::Clock::now() - start).count();
  EXPECT_GT(pongs, 0);
  EXPECT_LE(pongs, 20 + 1 + int(100 * secs)) << "after " << secs << " s";
  // Another peer is served meanwhile.
  TestNode other;
  other.srv->dial(s.node());
  EXPECT_TRUE(eventually([&] { return s.srv->peerCount() == 2; }));
}

// Out of descriptors, the listener waits before accepting again instead of failing again at full speed, and
// takes peers again afterwards; accepted connections count against the process's descriptor budget.
TEST(Server, AcceptBacksOffWhenOutOfDescriptors) {
  TestNode s;
  auto used = eth::testing::cpuWhileOutOfDescriptors(s.node().tcp);
  ASSERT_GE(used.count(), 0);
  EXPECT_LT(used, 300ms);
  TestNode other([&](ServerConfig& c) { c.staticNodes.push_back(s.node()); });
  EXPECT_TRUE(eventually([&] { return s.srv->peerCount() == 1; }));
}

// A handler of a sub-protocol that throws (a std exception, bad_alloc, any other value) costs only the peer
// whose message it was handling its connection: the escape is reported once (eth::reportEscape), without the
// message, and the server serves on; that peer, static, is dialled again at once; another peer stays connected.
std::mutex gEscapesMu;
std::vector<std::string> gEscapes;
void recordEscape(std::string_view where, std::string_view what) {
  std::lock_guard lk(gEscapesMu);
  gEscapes.push_back(std::string(where) + " | " + std::string(what));
}

TEST(Server, HandlerThatThrowsDropsOnlyThatPeer) {
  const std::string secret = "secret-payload-7f3a";
  const struct {
    const char* name;
    std::function<void()> raise;
    const char* logged;
  } cases[] = {
      {"std exception", [] { throw std::runtime_error("state gone bad"); }, "state gone bad"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"non-std value", [] { throw 42; }, "non-standard exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(gEscapesMu);
      gEscapes.clear();
    }
    setEscapeSink(recordEscape);
    std::mutex mu;
    std::vector<std::string> lines;
    auto seen = std::make_shared<Log>();
    TestNode s([&](ServerConfig& cfg) {
      cfg.protocols[0].onMessage = [&, seen](const std::shared_ptr<Peer>&, uint64_t code, BytesView payload) -> Result<void> {
        if (std::string(payload.begin(), payload.end()).find(secret) != std::string::npos) c.raise();
        std::lock_guard lk(seen->mu);
        seen->msgs.emplace_back(code, Bytes(payload.begin(), payload.end()));
        return {};
      };
      cfg.log = [&](std::string_view level, std::string_view msg, const auto& fields) {
        std::string line = std::string(level) + " " + std::string(msg);
        for (const auto& [k, v] : fields) line += " " + k + "=" + v;
        std::lock_guard lk(mu);
        if (level != "info") lines.push_back(line);
      };
    });
    TestNode a([&](ServerConfig& cfg) {
      cfg.staticNodes.push_back(s.node());
      cfg.dialInterval = std::chrono::hours(1);  // only the first dial and the redial after a drop
    });
    TestNode b([&](ServerConfig& cfg) { cfg.staticNodes.push_back(s.node()); });
    ASSERT_TRUE(eventually([&] { return s.srv->peerCount() == 2 && a.srv->peerCount() == 1; }));
    const auto bAtS = s.srv->peer(b.key.publicKey());
    const auto first = a.srv->peer(s.key.publicKey());
    ASSERT_TRUE(first && bAtS);

    ASSERT_TRUE(first->send("test", 0, rlp::encodeBytes(Bytes(secret.begin(), secret.end()))).has_value());
    ASSERT_TRUE(eventually([&] {
      auto now = a.srv->peer(s.key.publicKey());
      return first->closed() && now && now != first && s.srv->peerCount() == 2;
    })) << "the peer was not dropped and dialled again: closed " << first->closed() << ", peers of a "
        << a.srv->peerCount() << ", of s " << s.srv->peerCount();
    EXPECT_EQ(s.srv->peer(b.key.publicKey()), bAtS);
    EXPECT_FALSE(bAtS->closed());
    ASSERT_TRUE(b.srv->peer(s.key.publicKey())->send("test", 0, rlp::encodeBytes(Bytes{1, 2, 3})).has_value());
    ASSERT_TRUE(eventually([&] { return seen->msgCount() == 1; }));
    setEscapeSink(nullptr);
    std::lock_guard lk(gEscapesMu);
    ASSERT_EQ(gEscapes.size(), 1u);
    EXPECT_NE(gEscapes[0].find("message 0 from peer"), std::string::npos) << gEscapes[0];
    EXPECT_NE(gEscapes[0].find(c.logged), std::string::npos) << gEscapes[0];
    EXPECT_EQ(gEscapes[0].find("secret"), std::string::npos) << gEscapes[0];
    std::lock_guard lk2(mu);
    EXPECT_TRUE(lines.empty()) << lines[0];
  }
}

// A peer that stops answering pings, its connection left open, is dropped at the pong deadline (long before
// the read deadline), and a static one is dialled again at once, not after the dial interval.
TEST(Server, PeerNotAnsweringPingIsDroppedAndRedialled) {
  PrivateKey k = PrivateKey::generate();
  const auto listener = eth::testing::loopbackListener();
  ASSERT_GE(listener.fd, 0);
  const int lfd = listener.fd;
  enode::Node silent;
  silent.pub = k.publicKey();
  silent.ip = "127.0.0.1";
  silent.tcp = silent.udp = listener.port;

  TestNode s([&](ServerConfig& c) {
    c.staticNodes.push_back(silent);
    c.dialInterval = std::chrono::hours(1);
    c.pingInterval = 200ms;
    c.pongTimeout = 1s;
    c.readTimeout = 60s;
  });
  // Takes the server's dial and exchanges hello.
  auto answer = [&]() -> std::unique_ptr<rlpx::Conn> {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return nullptr;
    auto conn = std::make_unique<rlpx::Conn>(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn->handshake(k, std::nullopt, soon())) return nullptr;
    Hello h;
    h.name = "silent";
    h.caps = {{"test", 1}};
    h.id.assign(silent.pub.begin() + 1, silent.pub.end());
    auto theirs = conn->read(soon());
    if (!theirs || theirs->code != kHelloMsg || !conn->write(kHelloMsg, encodeHello(h), soon())) return nullptr;
    conn->setSnappy(true);
    return conn;
  };
  auto first = answer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return s.srv->peerCount() == 1; }));
  const auto start = rlpx::Clock::now();
  bool pinged = false;
  while (rlpx::Clock::now() < start + 10s) {
    auto m = first->read(rlpx::Clock::now() + 10s);
    if (!m) break;  // the server closed the connection
    pinged = pinged || m->code == kPingMsg;
  }
  const auto after = rlpx::Clock::now() - start;
  EXPECT_TRUE(pinged);
  EXPECT_LT(after, 5s) << "dropped only after " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
                       << " ms";
  EXPECT_TRUE(answer()) << "not dialled again";
  ::close(lfd);
}

// A peer that answers no ping but keeps sending other messages is not silent: the pong deadline drops only
// peers from which nothing comes (a busy peer's pong may wait behind its other messages).
TEST(Server, PeerSendingOtherMessagesIsNotDroppedForMissingPongs) {
  constexpr auto kPongTimeout = 1s;
  TestNode s([&](ServerConfig& c) {
    c.pingInterval = 200ms;
    c.pongTimeout = kPongTimeout;
  });
  PrivateKey k = PrivateKey::generate();
  rlpx::Conn conn(rawConnect(s.srv->listenPort()));
  ASSERT_TRUE(conn.handshake(k, s.key.publicKey(), soon()).has_value());
  Hello h;
  h.name = "busy";
  h.caps = {{"test", 1}};
  const PublicKey pub = k.publicKey();
  h.id.assign(pub.begin() + 1, pub.end());
  ASSERT_TRUE(conn.write(kHelloMsg, encodeHello(h), soon()).has_value());
  auto theirs = conn.read(soon());
  ASSERT_TRUE(theirs && theirs->code == kHelloMsg);
  conn.setSnappy(true);
  ASSERT_TRUE(eventually([&] { return s.srv->peerCount() == 1; }));
  const auto peer = s.srv->peer(pub);
  ASSERT_TRUE(peer);
  // Each ping is answered with a message of the test protocol instead of a pong, for three pong deadlines.
  const auto start = rlpx::Clock::now();
  while (rlpx::Clock::now() < start + 3 * kPongTimeout) {
    auto m = conn.read(soon());
    ASSERT_TRUE(m.has_value()) << "dropped after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(rlpx::Clock::now() - start).count()
                               << " ms";
    if (m->code == kPingMsg) {
      ASSERT_TRUE(conn.write(kBaseProtocolLength, rlp::encodeList({}), soon()).has_value());
    }
  }
  EXPECT_FALSE(peer->closed());
  EXPECT_EQ(s.srv->peer(pub), peer);
  EXPECT_EQ(peer->lastPong(), rlpx::Clock::time_point{});  // never a pong
}

}  // namespace
}  // namespace eth::p2p
