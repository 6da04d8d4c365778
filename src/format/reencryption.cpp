/*
 * Turns a reader's target public key and a content's key record into the key texts that the reader
 * needs. The target text is parsed first, and the resulting key is then combined with the record's
 * secret scalar. The secret is checked before the point is decoded, so a bad record is reported
 * ahead of a bad target.
 */
#include "src/format/reencryption.hpp"

#include <optional>

#include "eth/crypto/bls12381.hpp"
#include "src/crypto/reencryption.hpp"
#include "src/format/target_key.hpp"

namespace vyn::format {

namespace bls = eth::bls12381;

namespace {
// Bytes of the content's secret scalar in its record.
constexpr size_t kContentSecretSize = 48;
}  // namespace

errors::Result<KID> ParseTargetPublicKey(std::string_view text) {
  const auto fail = [&](const std::string& err) {
    return std::unexpected(errors::Str("invalid target afgh public key provided: id '" + std::string(text) +
                                       "', err '" + err + "'"));
  };
  auto kid = KFromString(text);
  if (!kid) return fail(errors::message(kid.error()));
  // There is no parse error to quote at this point, so "<nil>" fills its place in the message.
  if (kid->Code() == TgtPublicKey && !kid->Validate()) return fail("<nil>");
  return std::move(*kid);
}

errors::Result<ReEncryptionKeys> MakeReEncryptionKeys(const client::concrypt::PrimaryKey& record, const KID& target,
                                                      std::string_view targetText) {
  const auto secretFail = [](const char* reason) {
    return std::unexpected(errors::Str(std::string("invalid content secret key: ") + reason));
  };
  const eth::BytesView secret = record.SecretKey.Bytes();
  if (record.SecretKey.IsNil()) return secretFail("the record has none");
  if (secret.size() < kContentSecretSize) return secretFail("shorter than 48 bytes");
  // A multiple of the group order reduces to zero, which has no inverse, so no key could be
  // derived from it.
  if (bls::scalarFromBigEndian(secret) == bls::Scalar{}) return secretFail("zero modulo the group order");

  // The point follows the code byte and the 0x04 byte.
  const eth::BytesView key = target.Bytes();
  std::optional<bls::G2Point> point;
  // Only the code byte is cut off; the 0x04 byte goes to the decoder as the start of the encoding.
  if (key.size() == 1 + bls::kG2Size) {
    if (auto decoded = bls::G2Point::decode(key.subspan(1))) point = *decoded;
  }
  if (!point)
    return std::unexpected(
        errors::Str("delegate public key did not de-serialize correctly: " + std::string(targetText)));

  auto rk = crypto::GenerateReEncryptionKeyBytes(secret, *point);
  if (!rk) {
    // This test only chooses the message. The refusal itself comes from the key generation above,
    // whose own error is passed on for points inside the subgroup.
    if (!point->inSubgroup())
      return std::unexpected(errors::Str("delegate public key is not in the G2 subgroup: " + std::string(targetText)));
    return std::unexpected(rk.error());
  }
  TargetReEncryptionKey out;
  out.ClearBlockSize = record.ClearBlockSize;
  out.ReEncKeyBytes = NewKID(RekEncKeyBytes, *rk);
  auto text = KeyToString(out);
  if (!text) return std::unexpected(text.error());
  return ReEncryptionKeys{std::move(*text), record.SymmKey.String()};
}

}  // namespace vyn::format
