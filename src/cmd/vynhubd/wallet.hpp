#pragma once
// Filling a new keystore with the accounts of a hierarchical deterministic wallet: the node account, the KMS
// accounts and the rest, each encrypted with the passphrase of its role, and optionally the node's peer key.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "eth/accounts/keystore.hpp"
#include "src/errors/errors.hpp"

namespace vyn::cmd::vynhubd {

struct WalletSettings {
  std::string mnemonic;         // empty: a new one is generated
  uint64_t accounts = 10;       // 0: 10
  std::string nodeAccount;      // ordinal or address among the wallet's accounts
  std::string kmsAccount;       // comma-separated ordinals or addresses
  std::string passphrase, nodePassphrase, kmsPassphrase;
  bool nodeKey = false;         // write the node's peer key derived from the node account
  std::filesystem::path keydir;
  uint64_t scryptN = 262144;
  uint32_t scryptP = 1;
};

// Builds the wallet (logging its derivation path) and imports its accounts into the keystore at keydir;
// returns the keystore.
errors::Result<std::shared_ptr<eth::accounts::KeyStore>> CreateWalletAccounts(const WalletSettings& w);

// Each passphrase left empty is used as the empty text: a warning for each, in this order (general, node,
// KMS), so that nobody protects keys with an empty passphrase without being told.
void warnEmptyPassphrases(const std::string& passphrase, const std::string& nodePassphrase,
                          const std::string& kmsPassphrase);

}  // namespace vyn::cmd::vynhubd
