#pragma once
// The RLPx handshake messages (auth from the dialling side, ack from the listening side) in both encodings:
// the size-prefixed RLP form with padding (current) and the older fixed-size form, which is still accepted
// and answered in kind. From the two messages both sides derive the frame secrets.
#include <array>
#include <optional>

#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/p2p/rlpx/ecies.hpp"

namespace eth::p2p::rlpx {

using Nonce = std::array<uint8_t, 32>;

inline constexpr size_t kLegacyAuthSize = 307;  // 194 bytes of plain text plus the ECIES overhead
inline constexpr size_t kLegacyAckSize = 210;   // 97 bytes of plain text plus the ECIES overhead
inline constexpr uint64_t kHandshakeVersion = 4;

struct AuthInfo {
  PublicKey initiatorPub;  // the dialler's static key
  PublicKey ephemeralPub;  // recovered from the signature
  Nonce nonce{};
  uint64_t version = 0;
  bool legacy = false;
};

struct AckInfo {
  PublicKey ephemeralPub;
  Nonce nonce{};
  uint64_t version = 0;
  bool legacy = false;
};

// The whole auth packet (with its size prefix unless legacy).
Result<Bytes> encodeAuth(const PrivateKey& key, const PublicKey& remote, const PrivateKey& ephemeral, const Nonce& nonce,
                         bool legacy, const RandomSource& rnd);
Result<Bytes> encodeAck(const PublicKey& remote, const PrivateKey& ephemeral, const Nonce& nonce, bool legacy,
                        const RandomSource& rnd);
Result<AuthInfo> decodeAuth(const PrivateKey& key, BytesView packet);
Result<AckInfo> decodeAck(const PrivateKey& key, BytesView packet);

// How many more bytes a handshake packet needs once `have` bytes of it are known (at least 2): 0 when the
// packet is complete. A packet starting with 0x04 may be of the older fixed size (legacySize); whether it is
// shows only when its decryption succeeds, so the caller first tries that size and then the prefixed one.
size_t prefixedPacketSize(BytesView first2);

struct Secrets {
  std::array<uint8_t, 32> aes{};
  std::array<uint8_t, 32> mac{};
  Keccak256 egressMac, ingressMac;
  PublicKey remote{};  // the remote static key
};

Secrets deriveSecrets(bool initiator, const PrivateKey& ephemeral, const PublicKey& remoteEphemeral,
                      const Nonce& initiatorNonce, const Nonce& recipientNonce, BytesView authPacket,
                      BytesView ackPacket, const PublicKey& remoteStatic);

// Hash state digest without consuming the state.
Hash32 peekDigest(const Keccak256& k);

}  // namespace eth::p2p::rlpx
