// Messages of a connected peer after the handshake: one connection pair over a socket pair is made once per
// process; each input goes as one frame's data (message code and payload as they go on the wire) from one
// side and is read by the other, which decompresses it with snappy when the first byte is odd.
//
// The size bounds are checked from the frame itself. A message whose snappy data says it is longer than
// kMaxMessageSize is refused with "message too large" before it is decompressed, and one of that length or less
// is not refused for its length; a message read plainly is the frame's code and the rest of the frame. When the
// first byte has bit 1 set the input asks for the frame bound instead: a frame of kMaxFrameSize bytes (one more
// when bit 2 is set too) filled with the rest of the input over and over (zeros when there is none). One of
// kMaxFrameSize bytes goes and comes back whole; one a byte larger is refused with "frame too large" and
// nothing of it is sent. Each of the two is tried once per process, as a campaign would otherwise spend most of
// its time moving frames of 16 MiB.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <source_location>

#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/rlpx/conn.hpp"
#include "eth/p2p/rlpx/frame.hpp"
#include "eth/rlp/rlp.hpp"

namespace {

using namespace eth::p2p::rlpx;

void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "conn_fuzz: check at line %u failed\n", unsigned(at.line()));
  std::abort();
}

struct Pair {
  std::unique_ptr<Conn> out, in;
  int inFd = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    // Room for the largest frame of an input's own bytes, so a write never waits for the read that follows it
    // (a frame given by its size is read while it is written).
    int buf = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    out = std::make_unique<Conn>(sv[0]);
    in = std::make_unique<Conn>(sv[1]);
    inFd = sv[1];
    const auto keyOut = eth::PrivateKey::generate(), keyIn = eth::PrivateKey::generate();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto answer = std::async(std::launch::async, [&] { return in->handshake(keyIn, std::nullopt, deadline); });
    auto dialled = out->handshake(keyOut, keyIn.publicKey(), deadline);
    if (!dialled || !answer.get()) std::abort();
  }
  // Whether nothing waits to be read on the reading side.
  bool nothingPending() const {
    char c;
    return ::recv(inFd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// The length a snappy block says it has (its leading varint), when it says one plainly.
std::optional<uint64_t> snappyLength(eth::BytesView b) {
  uint64_t n = 0;
  for (size_t i = 0; i < b.size() && i < 5; ++i) {
    n |= uint64_t(b[i] & 0x7f) << (7 * i);
    if (!(b[i] & 0x80)) return n <= UINT32_MAX ? std::optional(n) : std::nullopt;
  }
  return std::nullopt;
}

// What the reading side must make of a frame that was sent.
void checkRead(const eth::Result<Msg>& msg, eth::BytesView frame, bool snappy) {
  eth::BytesView rest;
  auto code = eth::rlp::readItem(frame, &rest);
  if (!code || code->isList() || !eth::rlp::payloadToUint64(code->payload)) {
    check(!msg);
    return;
  }
  if (!snappy) {
    check(msg && eth::rlp::encodeUint(msg->code) == eth::Bytes(code->raw.begin(), code->raw.end()) &&
          msg->payload == eth::Bytes(rest.begin(), rest.end()));
    return;
  }
  if (msg) check(msg->payload.size() <= kMaxMessageSize);
  if (auto n = snappyLength(rest)) {
    const bool tooLarge = !msg && msg.error().message == "message too large";
    check(tooLarge == (*n > kMaxMessageSize));
    if (msg) check(msg->payload.size() == *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair pair;
  if (size == 0) return 0;
  const bool snappy = data[0] % 2 == 1;
  pair.in->setSnappy(snappy);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (!(data[0] & 2)) {
    if (size - 1 > kMaxFrameSize) return 0;
    const eth::BytesView frame(data + 1, size - 1);
    if (!pair.out->writeFrame(frame, deadline)) std::abort();
    checkRead(pair.in->read(deadline), frame, snappy);
    return 0;
  }
  const bool past = data[0] & 4;
  static bool triedAt = false, triedPast = false;
  bool& tried = past ? triedPast : triedAt;
  if (tried) return 0;
  tried = true;
  const size_t frameSize = size_t(kMaxFrameSize) + (past ? 1 : 0);
  eth::Bytes frame(frameSize, 0);
  if (size > 1)
    for (size_t i = 0; i < frameSize; ++i) frame[i] = data[1 + i % (size - 1)];
  if (frameSize > kMaxFrameSize) {
    auto sent = pair.out->writeFrame(frame, deadline);
    check(!sent && sent.error().message == "frame too large");
    check(pair.nothingPending());
    return 0;
  }
  auto sent = std::async(std::launch::async, [&] { return pair.out->writeFrame(frame, deadline); });
  auto msg = pair.in->read(deadline);
  check(sent.get().has_value());
  checkRead(msg, frame, snappy);
  return 0;
}
