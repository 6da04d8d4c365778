// Three validators with one-second blocks and a follower, each serving its own JSON-RPC endpoint to the
// ExternalCall contract at 0x..fd. One validator and the follower have a small connection limit, filled by
// clients' connections the endpoint never closes for room (WebSocket connections held open): a new client is
// refused "too many connections". The chain's own calls come back in all the same: outside-call transactions
// and transfers sent to the limited validator are mined, each once and in the same block on every node, the
// limited validator seals its turns, and the limited nodes import every block.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "eth/common/hex.hpp"
#include "eth/common/testing.hpp"
#include "eth/engines/test_env.hpp"
#include "eth/vm/precompiles.hpp"
#include "src/server/precomp/call_input_testing.hpp"
#include "src/server/precomp/precomp.hpp"
#include "tests/network/testing.hpp"

namespace {

using namespace std::chrono_literals;
using eth::testing::eventually;
using vyn::server::precomp::testing::callUintAt;
using vyn::tests::network::Network;
using vyn::tests::network::NodeProc;

constexpr size_t kLimit = 3;

// The port of an "http://127.0.0.1:N" URL.
uint16_t portOf(const std::string& url) { return uint16_t(std::stoul(url.substr(url.rfind(':') + 1))); }

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends text and reads until the peer closes, or the head of an answer came (upTo), or 10 s passed.
std::string talk(int fd, const std::string& text, const std::string& upTo = "") {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return "";
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) out.append(buf, size_t(n));
    if (!upTo.empty() && out.find(upTo) != std::string::npos) break;
  }
  return out;
}

// A client connection the endpoint never closes for room: a WebSocket held open.
int holdWebSocket(uint16_t port) {
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  const std::string answer = talk(fd,
                                      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                      "\r\n\r\n");
  if (answer.rfind("HTTP/1.1 101", 0) == 0) return fd;
  ::close(fd);
  return -1;
}

std::string post(uint16_t port, const std::string& body) {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  auto out = talk(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::close(fd);
  return out;
}

class ChainCalls : public Network {
 protected:
  void SetUp() override {
    Network::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"v0", "v1", "v2", "f"}) {
      nodes_.push_back(std::make_unique<NodeProc>(tmp.path(), name));
      nodes_.back()->addArgs({"--external-call"});
      all_.push_back(nodes_.back().get());
    }
    signers_ = {all_[0], all_[1], all_[2]};
    for (auto* n : {all_[0], all_[3]}) n->addArgs({"--max-connections", std::to_string(kLimit)});
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    for (auto* n : all_) n->stop();
  }
  std::string state() {
    std::string out;
    for (auto* n : all_) out += "\n  " + n->cmd("height") + ", " + n->cmd("peers");
    return out;
  }

  std::vector<std::unique_ptr<NodeProc>> nodes_;
  std::vector<NodeProc*> all_;
  std::vector<const NodeProc*> signers_;
  std::vector<int> held_;
};

TEST_F(ChainCalls, TheChainsOwnCallsAreServedPastTheConnectionLimit) {
  for (auto* n : all_) {
    std::vector<const NodeProc*> statics;
    for (auto* o : all_)
      if (o != n) statics.push_back(o);
    ASSERT_NO_FATAL_FAILURE(n->start(statics, signers_, n != all_[3]));
  }
  ASSERT_TRUE(eventually([&] { return all_[3]->height() >= 2; }, 60s)) << state();
  // The limited nodes' doors are full: a client finds no room.
  for (auto* n : {all_[0], all_[3]}) {
    const std::string rpc = n->cmd("rpc");
    ASSERT_EQ(rpc.rfind("rpc http://", 0), 0u) << rpc;
    const uint16_t port = portOf(rpc);
    for (size_t i = 0; i < kLimit; ++i) {
      const int fd = holdWebSocket(port);
      ASSERT_GE(fd, 0) << "connection " << i;
      held_.push_back(fd);
    }
    const auto refused = post(port, R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})");
    ASSERT_NE(refused.find("503"), std::string::npos) << refused;
    ASSERT_NE(refused.find("too many connections"), std::string::npos) << refused;
  }

  const auto key = eth::engines::testing::testKey(1);  // funded in the network's genesis
  const auto gwei = eth::uint256(1000000000);
  const eth::Address target = eth::engines::testing::testKey(2).address();  // no code: the call succeeds
  const uint64_t from = all_[0]->height();
  std::vector<eth::Hash> sent;
  constexpr int kTxs = 12;
  for (int i = 0; i < kTxs; ++i) {
    const auto tx = i % 2 == 0
                        ? eth::engines::testing::signedTx(key, uint64_t(i), eth::vm::precompileAddress(vyn::server::precomp::kExternalCallByte),
                                                          0, 1337, gwei, 300'000, callUintAt(target, uint32_t(from)))
                        : eth::engines::testing::signedTx(key, uint64_t(i), target, 1, 1337, gwei);
    ASSERT_EQ(all_[0]->cmd("tx " + eth::toHex(tx.encode())), "ok " + eth::toHex(tx.hash()));
    sent.push_back(tx.hash());
  }
  // Every one mined once, in the same block on every node, the limited ones included.
  std::string missing;
  ASSERT_TRUE(eventually([&] { return vyn::tests::network::minedOnEvery(all_, sent, missing); }, 60s)) << missing << state();
  // The limited validator seals its turns: a share of the blocks since, and every node on one chain.
  const uint64_t to = from + 9;
  ASSERT_TRUE(eventually([&] { return all_[3]->height() >= to; }, 60s)) << state();
  int byLimited = 0;
  const std::string limited = "author " + eth::toHex0x(all_[0]->address().view());
  for (uint64_t n = from + 1; n <= to; ++n) {
    byLimited += all_[3]->cmd("author " + std::to_string(n)) == limited;
    for (auto* node : all_) ASSERT_EQ(node->hashAt(n), all_[1]->hashAt(n)) << "block " << n << state();
  }
  EXPECT_GE(byLimited, 2) << "of blocks " << from + 1 << " to " << to;
}

}  // namespace
