#pragma once
// One RLPx connection over a connected TCP socket: the handshake, then messages (code and RLP payload) in
// frames, snappy-compressed once both sides have said hello with a protocol version that has compression.
//
// One thread reads while others write (writes are serialised); close() may be called from any thread and
// wakes a blocked reader. Every failure ends the connection: the caller drops it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/rlpx/ecies.hpp"
#include "eth/p2p/rlpx/frame.hpp"

namespace eth::p2p::rlpx {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxMessageSize = 16 * 1024 * 1024;  // uncompressed payload limit

struct Msg {
  uint64_t code = 0;
  Bytes payload;  // RLP, already decompressed
};

class Conn {
 public:
  // Takes ownership of the connected socket.
  explicit Conn(int fd, RandomSource rnd = systemRandom());
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // With remote set this side dials (sends auth), otherwise it answers. Returns the remote static key.
  Result<PublicKey> handshake(const PrivateKey& key, const std::optional<PublicKey>& remote, Clock::time_point deadline);
  // Sends auth in the older fixed-size form (for interoperability tests).
  void useLegacyHandshake(bool on) { legacy_ = on; }

  Result<Msg> read(Clock::time_point deadline);
  Result<void> write(uint64_t code, BytesView payload, Clock::time_point deadline);
  // One frame of already composed frame data (message code and payload as they go on the wire).
  Result<void> writeFrame(BytesView frameData, Clock::time_point deadline);
  void setSnappy(bool on) { snappy_.store(on); }

  void close();
  // Ends the sending direction (the peer reads what was sent, then end of stream) and waits until the peer
  // closes too or the deadline passes: lets a disconnect message arrive before the socket goes away.
  void closeGracefully(Clock::time_point deadline);
  // Ends the sending direction only; reads go on until the peer closes.
  void shutdownWrite();
  std::string remoteAddr() const;
  std::string localAddr() const;

 private:
  Result<void> readFull(uint8_t* out, size_t n, Clock::time_point deadline);
  Result<void> writeFull(const uint8_t* in, size_t n, Clock::time_point deadline);
  template <class Decode>
  auto readHandshakePacket(size_t legacySize, Clock::time_point deadline, Bytes& packet, Decode decode)
      -> decltype(decode(BytesView{}));

  int fd_;
  RandomSource rnd_;
  bool legacy_ = false;
  std::atomic<bool> snappy_{false};
  std::atomic<bool> closed_{false};
  std::unique_ptr<FrameCodec> codec_;
  std::mutex writeMu_;
};

}  // namespace eth::p2p::rlpx
