/*
 * Turns random bytes into words, and words into a wallet seed. The two halves meet only in the
 * text: the seed is computed from the mnemonic's bytes and not from the entropy, so the exact
 * words and single blanks written here decide the keys.
 */
#include "src/hdwallet/bip39.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace vyn::hdwallet {

errors::Result<std::string> EntropyToMnemonic(eth::BytesView entropy) {
  const size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0)
    return std::unexpected(errors::Str("entropy length must be 128 to 256 bits in steps of 32"));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(entropy.data(), n, digest);
  // The entropy followed by its first n/4 checksum bits, read in groups of 11 bits.
  eth::Bytes bits(entropy.begin(), entropy.end());
  // One digest byte is enough, as the checksum is at most 32 / 4 = 8 bits.
  bits.push_back(digest[0]);
  // 16 bytes give 128 + 4 = 132 bits, or 12 words; 32 bytes give 256 + 8 = 264 bits, or 24 words.
  // Each allowed length comes to a multiple of 11, so the last group is full.
  const size_t totalBits = n * 8 + n / 4;
  const auto& words = EnglishWordList();
  std::string out;
  for (size_t pos = 0; pos < totalBits; pos += 11) {
    unsigned idx = 0;
    for (size_t b = pos; b < pos + 11; ++b) idx = (idx << 1) | ((bits[b / 8] >> (7 - b % 8)) & 1u);
    if (!out.empty()) out += ' ';
    out += words[idx];
  }
  return out;
}

EntropySource SystemEntropy() {
  return [](std::span<uint8_t> buf) -> errors::Result<void> {
    if (RAND_bytes(buf.data(), int(buf.size())) != 1)
      return std::unexpected(errors::Str("system random source failed"));
    return {};
  };
}

errors::Result<std::string> NewMnemonic128(const EntropySource& random) {
  std::array<uint8_t, 16> entropy{};
  // A failed source ends here, so the zeros the buffer starts with do not become a mnemonic.
  if (auto ok = random(entropy); !ok) return std::unexpected(ok.error());
  auto m = EntropyToMnemonic(entropy);
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return m;
}

Seed MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  Seed seed{};
  PKCS5_PBKDF2_HMAC(mnemonic.data(), int(mnemonic.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    int(salt.size()), 2048, EVP_sha512(), int(seed.size()), seed.data());
  OPENSSL_cleanse(salt.data(), salt.size());
  return seed;
}

}  // namespace vyn::hdwallet
