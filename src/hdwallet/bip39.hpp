#pragma once
// BIP-39 mnemonics: entropy to words of the English list (with the checksum bits of SHA-256), and the seed
// of a mnemonic (PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase). A mnemonic is taken as the
// text it is: its words and checksum are not checked and it is not normalised, so two texts that differ in
// any byte (an extra blank, say) give different seeds.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::hdwallet {

using Seed = std::array<uint8_t, 64>;

// The 2048 words, index = position in the published list.
const std::array<std::string_view, 2048>& EnglishWordList();

// Words for 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words, single blanks); any other length fails
// with "entropy length must be 128 to 256 bits in steps of 32".
errors::Result<std::string> EntropyToMnemonic(eth::BytesView entropy);

// Fills the buffer with bytes of the system's cryptographic random source.
using EntropySource = std::function<errors::Result<void>(std::span<uint8_t>)>;
EntropySource SystemEntropy();

// A 12-word mnemonic of 128 fresh bits.
errors::Result<std::string> NewMnemonic128(const EntropySource& random = SystemEntropy());

// The 64-byte seed of a mnemonic under a passphrase (empty: none).
Seed MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace vyn::hdwallet
