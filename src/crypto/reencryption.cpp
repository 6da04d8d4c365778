/*
 * Computes a proxy re-encryption key by multiplying the target point by the inverse of the secret,
 * and turns refusals of the curve library into error texts.
 */
#include "src/crypto/reencryption.hpp"

#include <algorithm>

namespace vyn::crypto {

namespace bls = eth::bls12381;

const bls::Scalar& CurveOrderBig() { return bls::groupOrder(); }

errors::Result<ReEncryptionKeyBytes> GenerateReEncryptionKeyBytes(eth::BytesView secret, const bls::G2Point& target) {
  if (!bls::available()) return std::unexpected(errors::Str("re-encryption: built without BLS12-381 support"));
  // The reduction comes first, so r + 1 acts as 1 and gives the target itself, while r becomes 0
  // and has no inverse.
  auto inverse = bls::scalarInverse(bls::scalarFromBigEndian(secret));
  if (!inverse) return std::unexpected(errors::Str("re-encryption secret is zero modulo the group order"));
  auto rk = target.mulInSubgroup(*inverse);
  if (!rk) return std::unexpected(errors::Str("re-encryption target is not in the G2 subgroup"));
  ReEncryptionKeyBytes out;
  out[0] = 0x04;
  const auto enc = rk->encode();
  std::copy(enc.begin(), enc.end(), out.begin() + 1);
  return out;
}

}  // namespace vyn::crypto
