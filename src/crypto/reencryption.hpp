#pragma once
// The proxy re-encryption key of the content scheme on BLS12-381: rk = (s^-1 mod r) * T for the content's
// secret scalar s and a reader's target point T of G2.
#include <array>
#include <cstdint>

#include "eth/common/bytes.hpp"
#include "eth/crypto/bls12381.hpp"
#include "src/errors/errors.hpp"

namespace vyn::crypto {

// 0x04 followed by the 192-byte encoding of rk.
inline constexpr size_t kReEncryptionKeySize = 1 + eth::bls12381::kG2Size;
using ReEncryptionKeyBytes = std::array<uint8_t, kReEncryptionKeySize>;

// The group order r of BLS12-381, big-endian.
const eth::bls12381::Scalar& CurveOrderBig();

// rk for the secret s (big-endian bytes of any length, reduced modulo r) and the target T. Refuses a secret
// that is 0 modulo r ("re-encryption secret is zero modulo the group order") and a target outside the
// order-r subgroup ("re-encryption target is not in the G2 subgroup"): a multiple of such a point would
// tell its sender the secret modulo the small orders it contains.
errors::Result<ReEncryptionKeyBytes> GenerateReEncryptionKeyBytes(eth::BytesView secret,
                                                                  const eth::bls12381::G2Point& target);

}  // namespace vyn::crypto
