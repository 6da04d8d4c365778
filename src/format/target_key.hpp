#pragma once
// The target re-encryption key record (kind 4, "ktre"): the block size of the content and a re-encryption
// key ("kreb"), as JSON {"block_size":N,"key_bytes":"kreb..."}, printed as a key-identifier text.
#include <cstdint>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"
#include "src/format/kid.hpp"

namespace vyn::format {

// Size of the clear-text blocks when a record gives none.
inline constexpr std::int64_t DefaultClearBlockSize = 1000000;

// A record that prints itself as a key-identifier text of its kind.
class key {
 public:
  virtual ~key() = default;
  virtual KeyCode code() const = 0;
  virtual errors::Result<std::string> MarshalJSON() const = 0;
};

// The kind code followed by the record's JSON, as a key-identifier text.
errors::Result<std::string> KeyToString(const key& k);

class TargetReEncryptionKey final : public key {
 public:
  std::int64_t ClearBlockSize = 0;  // "block_size", left out when 0
  KID ReEncKeyBytes;                // "key_bytes", a code-9 key

  KeyCode code() const override { return TargetReEncryption; }
  errors::Result<std::string> MarshalJSON() const override;
  // A missing or 0 "block_size" reads as DefaultClearBlockSize; "key_bytes" must parse with KFromString
  // (an empty text fails). On any error the record is unchanged.
  errors::Err UnmarshalJSON(std::string_view json);
  // The "ktre" text; "" when the record cannot be written.
  std::string String() const;

  bool operator==(const TargetReEncryptionKey& o) const {
    return ClearBlockSize == o.ClearBlockSize && ReEncKeyBytes == o.ReEncKeyBytes;
  }
};

}  // namespace vyn::format
