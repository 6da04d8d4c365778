// Messages of a connected peer after the handshake: one connection pair over a socket pair is made once per
// process; each input goes as one frame's data (message code and payload as they go on the wire) from one
// side and is read by the other, which decompresses it with snappy when the first byte is odd.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>

#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/rlpx/conn.hpp"

namespace {

using namespace eth::p2p::rlpx;

struct Pair {
  std::unique_ptr<Conn> out, in;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    // Room for the largest frame an input makes, so a write never waits for the read that follows it.
    int buf = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    out = std::make_unique<Conn>(sv[0]);
    in = std::make_unique<Conn>(sv[1]);
    const auto keyOut = eth::PrivateKey::generate(), keyIn = eth::PrivateKey::generate();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto answer = std::async(std::launch::async, [&] { return in->handshake(keyIn, std::nullopt, deadline); });
    auto dialled = out->handshake(keyOut, keyIn.publicKey(), deadline);
    if (!dialled || !answer.get()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair pair;
  if (size == 0 || size - 1 > kMaxFrameSize) return 0;
  pair.in->setSnappy(data[0] % 2 == 1);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (!pair.out->writeFrame(eth::BytesView(data + 1, size - 1), deadline)) std::abort();
  auto msg = pair.in->read(deadline);
  if (msg && msg->payload.size() > kMaxMessageSize) std::abort();
  return 0;
}
