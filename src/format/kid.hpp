#pragma once
// Key identifiers of the daemon: a one-byte key kind followed by the key bytes, written as a four-character
// prefix naming the kind followed by the Base58 text (Bitcoin alphabet) of the key bytes. The form in which
// the KMS hands out and accepts keys: its public key ("kepk"), a reader's target key ("ktpk"), a
// re-encryption key ("kreb") and the records that print themselves as key identifiers ("kp__", "ktre").
//
// The identifiers library has a twin (keys::KID) with the same codes 0 to 14 and texts; this one refuses the
// empty text, knows no code 15 and validates target public keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::format {

class KID;

inline constexpr size_t codeLen = 1;
inline constexpr size_t prefixLen = 4;

struct KeyCode {
  uint8_t value = 0;
  constexpr KeyCode() = default;
  constexpr KeyCode(uint8_t v) : value(v) {}  // NOLINT: codes are bytes
  constexpr operator uint8_t() const { return value; }

  // KFromString, then AssertCode with this code: a parse error comes with an empty KID, a code mismatch
  // with the parsed KID and the mismatch error.
  std::pair<KID, errors::Err> FromString(std::string_view s) const;
  // The prefix of the code; "" when the code is not in the table.
  std::string_view Prefix() const;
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

// Length of a target public key identifier: code byte, 0x04, a 192-byte G2 point.
inline constexpr size_t kTargetPublicKeyKIDLength = 194;

// The code byte followed by the key bytes; empty means no key. A value: never changed after it is made.
class KID {
 public:
  KID() = default;
  explicit KID(eth::Bytes raw) : b_(std::move(raw)) {}

  // The prefix of the code ("kunk" for a code outside the table) and the Base58 text of the key bytes; ""
  // when the KID holds no key bytes.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // KFromString of the text; on failure the KID is unchanged.
  errors::Err UnmarshalText(std::string_view text);

  KeyCode Code() const { return b_.empty() ? KeyCode{0} : KeyCode{b_[0]}; }
  // The key bytes after the code byte.
  eth::BytesView Bytes() const { return b_.empty() ? eth::BytesView{} : eth::BytesView(b_).subspan(codeLen); }
  const eth::Bytes& raw() const { return b_; }
  bool IsNil() const { return b_.empty(); }

  // True when s parses and gives exactly this KID.
  bool Is(std::string_view s) const;
  // No error when the code is c (an empty KID counts as code 0); else
  // "ID Code check invalid: expected <prefix of c>, actual <prefix of the KID's code>".
  errors::Err AssertCode(KeyCode c) const;
  // A target public key (code 11) must be 194 bytes with 0x04 as its second byte; other codes are valid.
  // An empty KID is not.
  bool Validate() const;

  bool operator==(const KID&) const = default;

 private:
  eth::Bytes b_;
};

// A text longer than the prefix, with a prefix of the table and a valid Base58 remainder; every other text
// fails with "invalid KID string: <text>".
errors::Result<KID> KFromString(std::string_view s);
KID NewKID(KeyCode code, eth::BytesView keyBytes);

}  // namespace vyn::format
