#pragma once
// A hierarchical deterministic wallet: one BIP-39 mnemonic gives a fixed list of chain accounts, account i
// being the BIP-32 key at m/44'/60'/0'/0/i of the mnemonic's seed (empty passphrase). The wallet lives in
// memory only; the mnemonic is never logged. A wallet is built and used by one task.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "eth/common/address.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/errors/errors.hpp"
#include "src/hdwallet/bip32.hpp"
#include "src/hdwallet/bip39.hpp"

namespace vyn::hdwallet {

// The derivation path of the account list as the wallet reports it.
inline constexpr std::string_view kWalletPath = "m/44H/60H/0H/0/0";

struct Account {
  eth::PrivateKey PrivateKey;
  eth::PublicKey PublicKey;
  eth::Address Address;
};

struct ECDSAKey {
  eth::PrivateKey PrivateKey;
  eth::PublicKey PublicKey;
  eth::Address Address;
};

class Wallet {
 public:
  std::string Mnemonic;
  std::string Path;
  ExtendedKey MasterKey;  // the key at m/44'/60'/0'/0, parent of every account key
  std::map<uint32_t, Account> Accounts;

  // Fills Mnemonic with 12 words of 128 fresh bits.
  errors::Result<void> NewMnemonic(const EntropySource& random = SystemEntropy());
  // The BIP-32 master key of the mnemonic's seed under the passphrase.
  errors::Result<ExtendedKey> GenerateSeed(std::string_view passphrase) const;
  // The key at m/44'/60'/0'/0 and the path text.
  errors::Result<std::pair<ExtendedKey, std::string>> NewKeyFromMnemonic(std::string_view passphrase) const;
  // Accounts 0 .. count-1: the non-hardened children of key.
  errors::Result<void> CreateAccounts(const ExtendedKey& key, uint32_t count);
  // The index of the account with this address, or -1.
  int64_t GetAddressIndex(const eth::Address& a) const;
};

// The child at index (2^31 and above: hardened).
errors::Result<ExtendedKey> GenerateChild(const ExtendedKey& key, uint32_t index);
// The key pair and address of an extended key.
errors::Result<ECDSAKey> GetECDSA(const ExtendedKey& key);

// The whole construction: an empty mnemonic means a new one is generated (and a warning logged);
// totalAccounts 0 means 10.
errors::Result<Wallet> NewWallet(std::string_view mnemonic, uint32_t totalAccounts,
                                 const EntropySource& random = SystemEntropy());

}  // namespace vyn::hdwallet
