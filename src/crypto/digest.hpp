#pragma once
// SHA-2 digests over several byte strings, for the key derivations of this package.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "eth/common/bytes.hpp"

typedef struct evp_md_st EVP_MD;

namespace vyn::crypto {

// SHA-256 (32), SHA-384 (48) or SHA-512 (64) by digest size, fetched once; null for another size.
const EVP_MD* digestForSize(int hashSize);

// The digest of the concatenated parts; out must hold the digest size. False on a library failure.
bool digestParts(const EVP_MD* md, std::initializer_list<eth::BytesView> parts, uint8_t* out);

// SHA-256 of the concatenated parts.
std::array<uint8_t, 32> sha256Parts(std::initializer_list<eth::BytesView> parts);

}  // namespace vyn::crypto
