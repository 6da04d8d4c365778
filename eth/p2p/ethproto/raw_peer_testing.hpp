#pragma once
// For tests of the chain protocol service: a peer driven by the test over a real connection to a node, which
// sends what the test makes it send and answers requests from the blocks it holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "eth/p2p/ethproto/testing.hpp"
#include "eth/p2p/ethwire/messages.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::ethproto::testing {

using namespace ethwire;

// A hand-driven peer of the chain protocol.
struct RawPeer {
  PrivateKey key = PrivateKey::generate();
  std::unique_ptr<rlpx::Conn> conn;
  Status remoteStatus;
  static constexpr uint64_t kOffset = kBaseProtocolLength;

  explicit RawPeer(Node& n) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(n.server->listenPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    conn = std::make_unique<rlpx::Conn>(fd);
    EXPECT_TRUE(conn->handshake(key, n.key.publicKey(), soon()).has_value());
    Hello h;
    h.name = "raw";
    h.caps = {{"eth", 66}};
    PublicKey pub = key.publicKey();
    h.id.assign(pub.begin() + 1, pub.end());
    EXPECT_TRUE(conn->write(kHelloMsg, encodeHello(h), soon()).has_value());
    auto hello = conn->read(soon());
    EXPECT_TRUE(hello && hello->code == kHelloMsg);
    conn->setSnappy(true);
    auto st = read();
    EXPECT_TRUE(st && st->code == kStatusMsg);
    if (st) remoteStatus = *decodeStatus(st->payload);
  }
  static rlpx::Clock::time_point soon() { return rlpx::Clock::now() + 5s; }
  void send(uint64_t code, const Bytes& payload) { ASSERT_TRUE(conn->write(kOffset + code, payload, soon()).has_value()); }
  // The next message of the chain protocol (pings answered); code made relative. Unless a case serves them
  // itself, requests for headers by number from the node asking for the tip of this peer's chain (when its
  // head stands still) are answered as by a peer whose chain ends below.
  bool answerTipProbes = true;
  std::atomic<int> tipProbes{0};  // answered so far
  std::optional<rlpx::Msg> read() {
    while (true) {
      auto m = conn->read(soon());
      if (!m) return std::nullopt;
      if (m->code == kPingMsg) {
        (void)conn->write(kPongMsg, rlp::encodeList({}), soon());
        continue;
      }
      if (answerTipProbes && m->code == kOffset + kGetBlockHeadersMsg) {
        auto req = decodeGetBlockHeaders(m->payload);
        if (req && !req->origin.hash && !req->reverse && req->amount == kTipProbeAmount) {
          ++tipProbes;
          (void)conn->write(kOffset + kBlockHeadersMsg, encode(BlockHeaders{req->requestId, {}}), soon());
          continue;
        }
      }
      if (m->code < kOffset) return std::move(*m);  // disconnect and the like, as they are
      m->code -= kOffset;
      return std::move(*m);
    }
  }
  // The next message that is not an announcement (the node announces the heads it had before the peer came,
  // when its broadcaster is behind).
  std::optional<rlpx::Msg> reply() {
    while (auto m = read())
      if (m->code != kNewBlockMsg && m->code != kNewBlockHashesMsg && m->code != kNewPooledTransactionHashesMsg)
        return m;
    return std::nullopt;
  }
  // Reads until a disconnect arrives; its reason.
  std::optional<DiscReason> disconnectReason() {
    while (auto m = conn->read(soon())) {
      if (m->code == kDiscMsg) return decodeDisconnect(m->payload);
    }
    return std::nullopt;
  }
  void sendStatus(const Status& s) { send(kStatusMsg, encode(s)); }

  // Answers header and body requests from the blocks it holds until it has sent the bodies of all of want;
  // the header requests it was sent.
  std::vector<GetBlockHeaders> serve(const std::vector<Block>& holds, const std::vector<Hash>& want) {
    std::vector<GetBlockHeaders> asked;
    std::set<Hash> sent;
    while (!std::all_of(want.begin(), want.end(), [&](const Hash& h) { return sent.contains(h); })) {
      auto m = read();
      if (!m) {
        ADD_FAILURE() << "no request came";
        break;
      }
      if (auto req = answer(*m, holds, sent)) asked.push_back(*req);
    }
    return asked;
  }

  // Answers a header or body request from the blocks it holds (other messages are left alone); the header
  // request, when it was one. The hashes whose bodies went out are added to sent. A reply that cannot be
  // written (the node went) is the node's to notice.
  std::optional<GetBlockHeaders> answer(const rlpx::Msg& m, const std::vector<Block>& holds, std::set<Hash>& sent) {
    auto find = [&](const Hash& h) -> const Block* {
      for (const auto& b : holds)
        if (b.hash() == h) return &b;
      return nullptr;
    };
    if (m.code == kGetBlockHeadersMsg) {
      auto req = decodeGetBlockHeaders(m.payload);
      if (!req) return std::nullopt;
      BlockHeaders reply{req->requestId, {}};
      const Block* b = req->origin.hash ? find(*req->origin.hash) : nullptr;
      if (!req->origin.hash && !req->reverse) {  // by number, forwards, from what it holds
        for (uint64_t n = req->origin.number; reply.headers.size() < req->amount; ++n) {
          auto it = std::find_if(holds.begin(), holds.end(), [&](const Block& blk) { return blk.number() == n; });
          if (it == holds.end()) break;
          reply.headers.push_back(it->header);
        }
      }
      while (b && reply.headers.size() < req->amount) {
        reply.headers.push_back(b->header);
        b = req->reverse ? find(b->header.parentHash) : nullptr;
      }
      (void)conn->write(kOffset + kBlockHeadersMsg, encode(reply), soon());
      return *req;
    }
    if (m.code == kGetBlockBodiesMsg) {
      auto req = decodeHashRequest(m.payload);
      if (!req) return std::nullopt;
      BlockBodies reply{req->requestId, {}};
      for (const auto& h : req->hashes)
        if (const Block* b = find(h)) {
          reply.bodies.push_back(b->body());
          sent.insert(h);
        }
      (void)conn->write(kOffset + kBlockBodiesMsg, encode(reply), soon());
    }
    return std::nullopt;
  }

  // Reads and answers on a thread of its own until the connection ends (or stop() and a read's deadline);
  // f sees every message first.
  void serveInBackground(std::vector<Block> holds, std::function<void(const rlpx::Msg&)> f = {}) {
    thread = std::jthread([this, holds = std::move(holds), f = std::move(f)](std::stop_token st) {
      std::set<Hash> sent;
      while (!st.stop_requested()) {
        const auto start = std::chrono::steady_clock::now();
        auto m = read();
        if (!m) {
          if (std::chrono::steady_clock::now() - start < 1s) return;  // the connection ended (not a quiet spell)
          continue;
        }
        if (f) f(*m);
        (void)answer(*m, holds, sent);
      }
    });
  }
  // Ends the background reader: the node sees the connection end, so the reader's read ends at once.
  void stop() {
    if (!thread.joinable()) return;
    thread.request_stop();
    conn->shutdownWrite();
    thread.join();
  }
  ~RawPeer() { stop(); }
  std::jthread thread;
};

}  // namespace eth::p2p::ethproto::testing
