#pragma once
// The steps of a re-encryption key request around the key manager's record lookup: the reader's target
// public key from its text, and the re-encryption key and symmetric key texts from the content's record.
//
//   auto target = ParseTargetPublicKey(text);          // before the record is looked up
//   auto record = keyManager.GetConk(...);
//   auto keys = MakeReEncryptionKeys(*record, *target, text);
#include <string>
#include <string_view>

#include "src/client/concrypt/concrypt.hpp"
#include "src/errors/errors.hpp"
#include "src/format/kid.hpp"

namespace vyn::format {

// KFromString of the text; a parse failure, or a code-11 key that is not 194 bytes with 0x04 as its second
// byte, fails with "invalid target afgh public key provided: id '<text>', err '<parse error or <nil>>'".
// Keys of other codes pass here.
errors::Result<KID> ParseTargetPublicKey(std::string_view text);

struct ReEncryptionKeys {
  std::string ReEncryptionKey;  // "ktre" text: the record's block size and the "kreb" key
  std::string SymmetricKey;     // "kpsy" text of the record's symmetric key
};

// rk = (s^-1 mod r) * T for the record's secret key s (at least 48 bytes, big-endian, reduced modulo r) and
// the point T after the target's code byte and 0x04 byte. Errors:
//   - "invalid content secret key: <reason>" for a record without a secret key, with one shorter than 48
//     bytes, or with one that is 0 modulo r;
//   - "delegate public key did not de-serialize correctly: <text>" when the 192 bytes are no point of the
//     twist (or are not 192 bytes);
//   - "delegate public key is not in the G2 subgroup: <text>" for a point of the twist outside the order-r
//     subgroup: multiplying such a point would tell the sender the secret modulo its small orders.
errors::Result<ReEncryptionKeys> MakeReEncryptionKeys(const client::concrypt::PrimaryKey& record, const KID& target,
                                                      std::string_view targetText);

}  // namespace vyn::format
