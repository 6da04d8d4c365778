#pragma once
// Signatures: a one-byte signing scheme followed by the 65-byte secp256k1 signature R || S || V, written as a
// seven-character prefix naming the scheme followed by the Base58 text of the signature; and recovery of the
// signer's chain address.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/keccak.hpp"
#include "src/errors/errors.hpp"

namespace vyn::format::sign {

class Sig;

struct SigCode {
  uint8_t value = 0;
  constexpr SigCode() = default;
  constexpr SigCode(uint8_t v) : value(v) {}  // NOLINT: codes are bytes
  constexpr operator uint8_t() const { return value; }

  // sign::FromString; its error comes with no Sig, else the Sig with the result of AssertCode.
  std::pair<Sig, errors::Err> FromString(std::string_view s) const;
  // The text of a Sig of this code over b, with V adjusted (EthAdjustBytes); "" when b is empty.
  std::string ToString(eth::BytesView b) const;
  std::string_view Prefix() const;  // "" when the code has none
};

inline constexpr SigCode SUNKNOWN{0};
inline constexpr SigCode ES256K{1};
inline constexpr SigCode EIP191Personal{2};
inline constexpr SigCode EIP712TypedData{3};

inline constexpr size_t sigPrefixLen = 7;
inline constexpr size_t sigCodeLen = 1;

class Sig {
 public:
  Sig() = default;
  explicit Sig(eth::Bytes raw) : b_(std::move(raw)) {}

  std::string String() const;
  std::string MarshalText() const { return String(); }
  errors::Err UnmarshalText(std::string_view text);  // op "unmarshal Sig"
  SigCode Code() const { return b_.empty() ? SigCode{0} : SigCode{b_[0]}; }
  eth::BytesView Bytes() const { return b_.empty() ? eth::BytesView{} : eth::BytesView(b_).subspan(1); }
  const eth::Bytes& raw() const { return b_; }
  bool IsNil() const { return b_.size() < 2; }
  bool isNil() const { return IsNil(); }
  errors::Err AssertCode(SigCode c) const;  // op "SIG SigCode check"
  bool Is(std::string_view s) const;
  // The signature bytes with V lowered to 0..3 where needed; empty for an empty Sig.
  eth::Bytes EthAdjustBytes() const;
  // The signer of Keccak-256(signedBytes), for every code (no EIP-191 prefix).
  errors::Result<eth::Address> SignerAddress(eth::BytesView signedBytes) const;
  // The signer of a 32-byte hash; only ES256K and EIP191Personal signatures recover.
  errors::Result<eth::Address> SignerAddressFromHash(eth::BytesView hash) const;
  bool operator==(const Sig&) const = default;

 private:
  eth::Bytes b_;
};

errors::Result<Sig> FromString(std::string_view s);
Sig NewSig(SigCode code, eth::BytesView codeBytes);
// For ES256K and EIP191Personal signatures of more than 64 bytes whose V (byte 64) is 4 or more: a 65-byte
// copy with 27 subtracted from V. Otherwise the bytes unchanged.
eth::Bytes EthAdjustBytes(SigCode code, eth::BytesView bts);
// Keccak-256 of "\x19Ethereum Signed Message:\n" + decimal length + message.
eth::Hash32 HashEIP191Personal(eth::BytesView message);

}  // namespace vyn::format::sign
