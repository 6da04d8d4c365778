#pragma once
// Content-key records: the keys of one content object, named by their key identifiers and carried as JSON.
// Each record prints itself as a key-identifier text: its kind code followed by its JSON ("kp__...",
// "kdec...").
//
//   PrimaryKey (kind 1, "kp__"):  {"block_size":N,"symm_key":"kpsy...","secret_key":"kpsk...",
//                                  "public_key":"kppk...","sid":"ispc...","qid":"iq__..."}
//   DecryptionKey (kind 5, "kdec"): {"symm_key":"kpsy...","secret_key":"kpsk..."}
#include <cstdint>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/format/keys/keys.hpp"

namespace vyn::client::concrypt {

using format::keys::KID;
using format::keys::KeyCode;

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

class PrimaryKey final : public key {
 public:
  std::int64_t ClearBlockSize = 0;  // "block_size", left out when 0
  KID SymmKey;                      // "symm_key", code 6
  KID SecretKey;                    // "secret_key", code 7; empty when the record has none
  KID PublicKey;                    // "public_key", code 8
  format::id::ID SpaceId;           // "sid", left out when empty
  format::id::ID Qid;               // "qid", left out when empty

  KeyCode code() const override { return format::keys::Primary; }
  // "block_size" only when not 0; the three keys always (the empty text for an empty key); "sid" and "qid"
  // only when present.
  errors::Result<std::string> MarshalJSON() const override;
  // A missing or 0 "block_size" reads as DefaultClearBlockSize; empty key texts read as empty keys, empty
  // identifier texts as no identifier. The first JSON or parse error is returned and the record is then
  // unchanged.
  errors::Err UnmarshalJSON(std::string_view json);
  // In order, the first failure (op "validate", kind Invalid): a block size of 0 ("clear block size is
  // zero"), then the codes of the symmetric (6), secret (7) and public (8) keys, with the code check's
  // error as cause.
  errors::Err Validate() const;
  // Block size, symmetric and public key only: what a writer of encrypted content receives.
  PrimaryKey ToEncryptionKey() const;
  // The "kp__" text; "" when the record cannot be written.
  std::string String() const;

  bool operator==(const PrimaryKey& o) const {
    return ClearBlockSize == o.ClearBlockSize && SymmKey == o.SymmKey && SecretKey == o.SecretKey &&
           PublicKey == o.PublicKey && SpaceId == o.SpaceId && Qid == o.Qid;
  }
};

// Validate of a record that may be absent ("nil primary key").
errors::Err Validate(const PrimaryKey* k);

class DecryptionKey final : public key {
 public:
  KID SymmKey;    // "symm_key"
  KID SecretKey;  // "secret_key"

  KeyCode code() const override { return format::keys::Decryption; }
  // Both members always.
  errors::Result<std::string> MarshalJSON() const override;
  // The first error is returned and the record is then unchanged.
  errors::Err UnmarshalJSON(std::string_view json);
  // The "kdec" text; "" when the record cannot be written.
  std::string String() const;

  bool operator==(const DecryptionKey& o) const { return SymmKey == o.SymmKey && SecretKey == o.SecretKey; }
};

}  // namespace vyn::client::concrypt
