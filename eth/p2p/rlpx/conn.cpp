/*
 * Carries messages over one connected socket: the handshake swaps auth and ack packets and turns
 * them into the secrets behind codec_, and after that frames can be read and written. Socket waits
 * are cut into slices of at most a second, so that a deadline or a close from another thread is
 * noticed. Reading follows the wire: a header, a body whose length the header gives, then the
 * message code and the payload, decompressed when snappy is on. Writers share writeMu_, because
 * encoding a frame moves the codec's state on.
 */
#include "eth/p2p/rlpx/conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <snappy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eth/p2p/rlpx/handshake.hpp"
#include "eth/rlp/rlp.hpp"

namespace eth::p2p::rlpx {

namespace {

// Gives the next poll timeout: with 2500 ms left it returns 1000, so the caller's loop looks at
// closed_ again after a second at most. Zero means the deadline has passed; a remainder below one
// millisecond is cut to zero and counts as passed too.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 ? 1000 : static_cast<int>(left);
}

}  // namespace

Conn::Conn(int fd, RandomSource rnd) : fd_(fd), rnd_(std::move(rnd)) {}

Conn::~Conn() {
  // The descriptor is released here and not in close(), so its number cannot be reused while
  // another thread still polls it. No thread may be inside a method once destruction starts.
  close();
  ::close(fd_);
}

void Conn::close() {
  // The exchange lets one caller through, so repeated or concurrent closes shut the socket down
  // once. The shutdown makes a poll in another thread return.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::shutdownWrite() {
  // Waits for a frame that is being written, so the sending direction does not end in the middle
  // of it.
  std::lock_guard lk(writeMu_);
  if (!closed_.load()) ::shutdown(fd_, SHUT_WR);
}

void Conn::closeGracefully(Clock::time_point deadline) {
  if (closed_.load()) return;
  ::shutdown(fd_, SHUT_WR);
  // What arrives is read and dropped: closing a TCP socket with unread data can send a reset, and
  // the peer might then lose the last message before reading it.
  uint8_t sink[4096];
  while (!closed_.load()) {
    pollfd p{fd_, POLLIN, 0};
    int wait = msLeft(deadline);
    if (wait == 0) break;
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t k = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    // End of stream means the peer has closed too. EINTR and EAGAIN just lead to another poll.
    if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  close();
}

namespace {
std::string addrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  // The address is IPv4, and the port lies in network byte order: 30303 is stored as the bytes
  // 0x76 0x5f, which ntohs turns back.
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}
}  // namespace

std::string Conn::remoteAddr() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // An empty string stands for a failed lookup, for instance when the socket is no longer
  // connected.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return addrText(a);
}

std::string Conn::localAddr() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return addrText(a);
}

// Fills out with exactly n bytes or fails; bytes already taken off the socket are not put back, so
// a timeout halfway loses the place in the stream. With n of 0 it succeeds without looking at the
// socket or the deadline.
Result<void> Conn::readFull(uint8_t* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (closed_.load()) return fail("connection closed");
    pollfd p{fd_, POLLIN, 0};
    int wait = msLeft(deadline);
    if (wait == 0) return fail(ErrorKind::Timeout, "i/o timeout");
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return fail(std::string("read: ") + std::strerror(errno));
    // A slice that ran out or an interrupted poll is no error: the loop checks closed_ and the
    // deadline again.
    if (r <= 0) continue;
    ssize_t k = ::recv(fd_, out + got, n - got, 0);
    if (k == 0) return fail("EOF");
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("read: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(k);
  }
  return {};
}

// The sending twin of readFull: a failure may leave part of a frame on the wire, after which the
// peer cannot find the next one.
Result<void> Conn::writeFull(const uint8_t* in, size_t n, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < n) {
    if (closed_.load()) return fail("connection closed");
    pollfd p{fd_, POLLOUT, 0};
    int wait = msLeft(deadline);
    if (wait == 0) return fail(ErrorKind::Timeout, "i/o timeout");
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return fail(std::string("write: ") + std::strerror(errno));
    if (r <= 0) continue;
    // MSG_DONTWAIT keeps a large send from blocking past the deadline once the buffer fills; the
    // rest goes in later rounds. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
    // SIGPIPE that would end the process.
    ssize_t k = ::send(fd_, in + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("write: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(k);
  }
  return {};
}

// Reads one handshake packet. One that starts with 0x04 may be of the older fixed size: that is tried first
// and, when it does not decrypt, the first two bytes are taken as the size prefix after all.
template <class Decode>
auto Conn::readHandshakePacket(size_t legacySize, Clock::time_point deadline, Bytes& packet, Decode decode)
    -> decltype(decode(BytesView{})) {
  packet.assign(2, 0);
  if (auto r = readFull(packet.data(), 2, deadline); !r) return std::unexpected(r.error());
  // In the prefixed form these two bytes are the length of what follows. With 0x04 in front that
  // means 1026 to 1281 bytes in all, so the first byte alone does not tell the forms apart.
  size_t total = prefixedPacketSize(packet);
  if (packet[0] == 0x04) {
    packet.resize(legacySize);
    if (auto r = readFull(packet.data() + 2, legacySize - 2, deadline); !r) return std::unexpected(r.error());
    if (auto info = decode(packet)) return info;
    // Keeps total - have below from wrapping around, as legacySize bytes have already been read.
    if (total < legacySize) return fail("invalid handshake message");
  }
  if (total < 2 + kEciesOverhead) return fail("invalid handshake message");
  size_t have = packet.size();
  packet.resize(total);
  if (auto r = readFull(packet.data() + have, total - have, deadline); !r) return std::unexpected(r.error());
  return decode(packet);
}

Result<PublicKey> Conn::handshake(const PrivateKey& key, const std::optional<PublicKey>& remote,
                                  Clock::time_point deadline) {
  Nonce nonce;
  rnd_(nonce.data(), nonce.size());
  std::optional<PrivateKey> eph;
  // Bytes that make no valid private key are drawn again; with a random source that hardly ever
  // happens.
  while (!eph) {
    std::array<uint8_t, 32> b;
    rnd_(b.data(), b.size());
    if (auto k = PrivateKey::fromBytes(b)) eph = *k;
  }
  // Both packets are kept byte for byte as they were on the wire, prefix included, because
  // deriveSecrets feeds them into the MAC states and both ends must hash the same bytes.
  Bytes authPacket, ackPacket;
  std::optional<Secrets> secrets;
  if (remote) {
    auto auth = encodeAuth(key, *remote, *eph, nonce, legacy_, rnd_);
    if (!auth) return std::unexpected(auth.error());
    authPacket = std::move(*auth);
    if (auto r = writeFull(authPacket.data(), authPacket.size(), deadline); !r) return std::unexpected(r.error());
    auto ack = readHandshakePacket(kLegacyAckSize, deadline, ackPacket,
                                   [&](BytesView p) { return decodeAck(key, p); });
    if (!ack) return std::unexpected(ack.error());
    // The initiator's nonce comes first whichever side this is: here it is our own, in the
    // answering branch it is the one from auth.
    secrets = deriveSecrets(true, *eph, ack->ephemeralPub, nonce, ack->nonce, authPacket, ackPacket, *remote);
  } else {
    auto auth = readHandshakePacket(kLegacyAuthSize, deadline, authPacket,
                                    [&](BytesView p) { return decodeAuth(key, p); });
    if (!auth) return std::unexpected(auth.error());
    auto ack = encodeAck(auth->initiatorPub, *eph, nonce, auth->legacy, rnd_);
    if (!ack) return std::unexpected(ack.error());
    ackPacket = std::move(*ack);
    if (auto r = writeFull(ackPacket.data(), ackPacket.size(), deadline); !r) return std::unexpected(r.error());
    secrets = deriveSecrets(false, *eph, auth->ephemeralPub, auth->nonce, nonce, authPacket, ackPacket,
                            auth->initiatorPub);
  }
  codec_ = std::make_unique<FrameCodec>(*secrets);
  return secrets->remote;
}

Result<Msg> Conn::read(Clock::time_point deadline) {
  if (!codec_) return fail("handshake not done");
  uint8_t header[kFrameHeaderSize];
  if (auto r = readFull(header, sizeof header, deadline); !r) return std::unexpected(r.error());
  auto size = codec_->decodeHeader(BytesView(header, sizeof header));
  if (!size) return std::unexpected(size.error());
  // The body is longer than the frame data: 5 bytes of data arrive as a padded block of 16 and a
  // MAC of 16, so 32 are read.
  Bytes body(FrameCodec::bodySize(*size));
  if (auto r = readFull(body.data(), body.size(), deadline); !r) return std::unexpected(r.error());
  auto frame = codec_->decodeBody(body, *size);
  if (!frame) return std::unexpected(frame.error());
  BytesView rest;
  // rest is a view into frame, which therefore has to live until the payload is copied or
  // decompressed below.
  auto codeItem = rlp::readItem(*frame, &rest);
  if (!codeItem || codeItem->isList()) return fail("invalid message code");
  auto code = rlp::payloadToUint64(codeItem->payload);
  if (!code) return fail("invalid message code");
  Msg m;
  m.code = *code;
  if (snappy_.load()) {
    size_t n = 0;
    const char* src = reinterpret_cast<const char*>(rest.data());
    if (!snappy::GetUncompressedLength(src, rest.size(), &n)) return fail("invalid snappy data");
    // The length comes from the peer's own data, so it is checked before the payload is allocated.
    if (n > kMaxMessageSize) return fail("message too large");
    m.payload.resize(n);
    if (!snappy::RawUncompress(src, rest.size(), reinterpret_cast<char*>(m.payload.data())))
      return fail("invalid snappy data");
  } else {
    m.payload.assign(rest.begin(), rest.end());
  }
  return m;
}

Result<void> Conn::write(uint64_t code, BytesView payload, Clock::time_point deadline) {
  // The limit is on the uncompressed size. Without snappy a payload of exactly 16777216 bytes gets
  // past here, but the codec then refuses it, since a frame holds 16777215 bytes including the
  // code.
  if (payload.size() > kMaxMessageSize) return fail("message too large");
  Bytes frame = rlp::encodeUint(code);
  if (snappy_.load()) {
    std::string out;
    // Just the payload is compressed; the code stays plain in front of it, as read() expects.
    snappy::Compress(reinterpret_cast<const char*>(payload.data()), payload.size(), &out);
    frame.insert(frame.end(), out.begin(), out.end());
  } else {
    frame.insert(frame.end(), payload.begin(), payload.end());
  }
  return writeFrame(frame, deadline);
}

Result<void> Conn::writeFrame(BytesView frameData, Clock::time_point deadline) {
  // One lock covers encoding and sending: frames must reach the wire in the order in which they
  // moved the key stream and the MAC, or the peer's next check fails.
  std::lock_guard lk(writeMu_);
  if (!codec_) return fail("handshake not done");
  auto enc = codec_->encode(frameData);
  if (!enc) return std::unexpected(enc.error());
  return writeFull(enc->data(), enc->size(), deadline);
}

}  // namespace eth::p2p::rlpx
