#pragma once
// Key identifiers: a one-byte key kind followed by the key material (or a serialised key record), written as a
// four-character prefix naming the kind followed by the Base58 text of the material.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::format::keys {

class KID;

struct KeyCode {
  uint8_t value = 0;
  constexpr KeyCode() = default;
  constexpr KeyCode(uint8_t v) : value(v) {}  // NOLINT: codes are bytes
  constexpr operator uint8_t() const { return value; }

  // KFromString; its error comes with no KID, else the KID with the result of AssertCode.
  std::pair<KID, errors::Err> FromString(std::string_view s) const;
  std::string_view Prefix() const;  // "" when the code has none
};

inline constexpr KeyCode KUNKNOWN{0};
inline constexpr KeyCode Primary{1};
inline constexpr KeyCode ReEncryption{2};
inline constexpr KeyCode Delegate{3};
inline constexpr KeyCode TargetReEncryption{4};
inline constexpr KeyCode Decryption{5};
inline constexpr KeyCode SymmetricKey{6};
inline constexpr KeyCode PrimSecretKey{7};
inline constexpr KeyCode PrimPublicKey{8};
inline constexpr KeyCode RekEncKeyBytes{9};
inline constexpr KeyCode TgtSecretKey{10};
inline constexpr KeyCode TgtPublicKey{11};
inline constexpr KeyCode EthPublicKey{12};
inline constexpr KeyCode EthPrivateKey{13};
inline constexpr KeyCode FabricNodePublicKey{14};
inline constexpr KeyCode UserPublicKey{15};

class KID {
 public:
  KID() = default;
  explicit KID(eth::Bytes raw) : b_(std::move(raw)) {}

  std::string String() const;
  std::string MarshalText() const { return String(); }
  // The empty text gives an empty KID; on failure the KID is unchanged (op "unmarshal KID").
  errors::Err UnmarshalText(std::string_view text);
  KeyCode Code() const { return b_.empty() ? KeyCode{0} : KeyCode{b_[0]}; }
  eth::BytesView Bytes() const { return b_.empty() ? eth::BytesView{} : eth::BytesView(b_).subspan(1); }
  const eth::Bytes& raw() const { return b_; }
  bool IsNil() const { return b_.empty(); }
  bool isNil() const { return IsNil(); }
  // No error when not empty and of code c (op "ID Code check").
  errors::Err AssertCode(KeyCode c) const;
  bool Is(std::string_view s) const;
  bool operator==(const KID&) const = default;

 private:
  eth::Bytes b_;
};

// The empty text gives an empty KID and no error.
errors::Result<KID> KFromString(std::string_view s);
KID NewKID(KeyCode code, eth::BytesView codeBytes);

}  // namespace vyn::format::keys
