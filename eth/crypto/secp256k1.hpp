#pragma once
// secp256k1 keys and recoverable ECDSA over libsecp256k1, with one process-wide context.
//
// Signatures are 65 bytes R || S || V with V the recovery id 0 or 1 (the chain's transaction signers add
// their own offsets). Public keys are 65 bytes uncompressed (0x04 || X || Y) unless a function says otherwise.
#include <array>
#include <cstdint>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"

namespace eth {

inline constexpr size_t kSignatureLength = 65;
inline constexpr size_t kPublicKeyLength = 65;
inline constexpr size_t kCompressedPublicKeyLength = 33;

using Signature = std::array<uint8_t, kSignatureLength>;
using PublicKey = std::array<uint8_t, kPublicKeyLength>;

// A valid secp256k1 private scalar (1 <= d < n). The bytes are wiped when the key is destroyed.
class PrivateKey {
 public:
  // Refuses a length other than 32 ("invalid length, need 256 bits"), zero and values >= n
  // ("invalid private key").
  static Result<PrivateKey> fromBytes(BytesView b);
  // 64 hex digits, no prefix ("invalid hex character", "invalid length, need 256 bits", ...).
  static Result<PrivateKey> fromHex(std::string_view hex);
  // A fresh random key from the system's cryptographic random source.
  static PrivateKey generate();

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const std::array<uint8_t, 32>& bytes() const { return d_; }
  BytesView view() const { return {d_.data(), d_.size()}; }
  PublicKey publicKey() const;
  Address address() const;
  bool operator==(const PrivateKey& o) const { return d_ == o.d_; }

 private:
  PrivateKey() = default;
  std::array<uint8_t, 32> d_{};
};

// True when b is 32 bytes and 1 <= b < n.
bool isValidPrivateKey(BytesView b);

// Recoverable signature of a 32-byte hash ("hash is required to be exactly 32 bytes (N)" otherwise).
Result<Signature> Sign(BytesView hash, const PrivateKey& key);

// The uncompressed public key that produced sig over hash. Errors: "invalid signature length",
// "invalid message length, need 32 bytes", "invalid signature recovery id", "recovery failed".
Result<PublicKey> Ecrecover(BytesView hash, BytesView sig);
// The address of that public key.
Result<Address> SigToAddress(BytesView hash, BytesView sig);

// Keccak-256 of X || Y, last 20 bytes.
Address PubkeyToAddress(const PublicKey& pub);

// 65-byte uncompressed key checked to be on the curve ("invalid public key").
Result<PublicKey> UnmarshalPubkey(BytesView b);
std::array<uint8_t, kCompressedPublicKeyLength> CompressPubkey(const PublicKey& pub);
// 33-byte compressed key to the uncompressed form ("invalid public key").
Result<PublicKey> DecompressPubkey(BytesView b);

// Shared secret: the raw X coordinate of key * pub. pub is 33 or 65 bytes ("invalid public key").
Result<std::array<uint8_t, 32>> ECDH(const PrivateKey& key, BytesView pub);

// Checks R and S of a signature to be in [1, n-1] and, when homestead, S <= n/2; v must be 0 or 1.
bool ValidateSignatureValues(uint8_t v, BytesView r, BytesView s, bool homestead);

}  // namespace eth
