#pragma once
// The RLPx frame codec: AES-256-CTR over header and body (one running key stream per direction) and the
// Keccak-256 MAC states kept by both sides, each MAC seed whitened with AES-256 under the MAC secret.
//
// A frame on the wire: header ciphertext (16) || header MAC (16) || body ciphertext (padded to 16) || MAC (16).
#include <cstdint>
#include <memory>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/p2p/rlpx/handshake.hpp"

namespace eth::p2p::rlpx {

inline constexpr size_t kFrameHeaderSize = 32;     // header ciphertext and its MAC
inline constexpr uint32_t kMaxFrameSize = 0xffffff;  // the header's 24-bit size field

class FrameCodec {
 public:
  explicit FrameCodec(const Secrets& s);
  ~FrameCodec();
  FrameCodec(const FrameCodec&) = delete;
  FrameCodec& operator=(const FrameCodec&) = delete;

  // One frame carrying frameData (at most kMaxFrameSize bytes, else "frame too large").
  Result<Bytes> encode(BytesView frameData);
  // Checks the header MAC and returns the size of the frame data ("bad header MAC").
  Result<uint32_t> decodeHeader(BytesView header32);
  // Bytes that follow the header for a frame of that size.
  static size_t bodySize(uint32_t frameSize) { return ((frameSize + 15) / 16) * 16 + 16; }
  // Checks the frame MAC and decrypts ("bad frame MAC"); body is bodySize(frameSize) bytes.
  Result<Bytes> decodeBody(BytesView body, uint32_t frameSize);

  // After a MAC failure the streams are out of step: the connection must end.
  bool broken() const { return broken_; }

 private:
  struct State;
  std::unique_ptr<State> st_;
  bool broken_ = false;
};

}  // namespace eth::p2p::rlpx
