#pragma once
// Test support: a content-key record of sample keys for one content object.
#include <cstdint>

#include "src/client/concrypt/concrypt.hpp"

namespace vyn::client::concrypt::testing {

// Symmetric and public key filled with the seed byte, the secret key the scalar 1 (a usable one, so that
// re-encryption keys can be made from the record), a clear block size of 2000000, naming space and content
// (either may be empty, as in a legacy record).
inline PrimaryKey SampleRecord(std::uint8_t seed, const format::id::ID& space, const format::id::ID& qid) {
  PrimaryKey k;
  k.ClearBlockSize = 2000000;
  k.SymmKey = format::keys::NewKID(format::keys::SymmetricKey, eth::Bytes(32, seed));
  eth::Bytes secret(48, 0);
  secret.back() = 1;
  k.SecretKey = format::keys::NewKID(format::keys::PrimSecretKey, secret);
  k.PublicKey = format::keys::NewKID(format::keys::PrimPublicKey, eth::Bytes(96, seed));
  k.SpaceId = space;
  k.Qid = qid;
  return k;
}

}  // namespace vyn::client::concrypt::testing
