#pragma once
// Filling a new keystore with the accounts of a wallet: the node account, the KMS accounts and the rest,
// each encrypted with the passphrase of its role.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "eth/accounts/keystore.hpp"
#include "src/errors/errors.hpp"

namespace vyn::cmd::vynhubd {

struct WalletSettings {
  std::string mnemonic;
  uint64_t accounts = 10;       // 0: 10
  std::string nodeAccount;      // ordinal or address among the wallet's accounts
  std::string kmsAccount;       // comma-separated ordinals or addresses
  std::string passphrase, nodePassphrase, kmsPassphrase;
  bool nodeKey = false;         // write the node's peer key derived from the node account
  std::filesystem::path keydir;
  uint64_t scryptN = 262144;
  uint32_t scryptP = 1;
};

// Imports the wallet's accounts into the keystore at keydir and returns the keystore. Until the
// hierarchical deterministic wallet is part of the daemon, only the development mnemonic's accounts (at
// most ten) can be made, and not the derived node key.
errors::Result<std::shared_ptr<eth::accounts::KeyStore>> CreateWalletAccounts(const WalletSettings& w);

}  // namespace vyn::cmd::vynhubd
