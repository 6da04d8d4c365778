#pragma once
// The node's accounts: the node account (block beneficiary, the node's own transactions) and the KMS accounts
// (the KMS key), named in the settings by ordinal or by address and resolved against the keystore (at start)
// or against a hierarchical deterministic wallet (when a wallet is created); and the import of a wallet's
// accounts into the keystore, each encrypted with the passphrase of its role, with the node's peer key.
//
// An account text is a decimal ordinal (a position in the account list, which for a keystore is ordered by
// key-file path, that is by creation time) or an address of 40 hex digits with an optional "0x".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eth/accounts/keystore.hpp"
#include "eth/common/address.hpp"
#include "src/errors/errors.hpp"
#include "src/hdwallet/wallet.hpp"

namespace vyn::server::accounts {

using Resolver = std::function<errors::Result<eth::Address>(uint64_t ordinal)>;

// Resolves an ordinal below maxOrd through resolve, or finds a hex address among ordinals 0 .. maxOrd-1.
// Errors: "address ordinal is out of range, ordinal <n> of <maxOrd>", "invalid address hex format",
// "hex address could not be found and resolved".
errors::Result<eth::Address> handleOrdOrHexAddress(std::string_view text, uint64_t maxOrd, const Resolver& resolve);

// Exactly 40 hex digits (either case).
bool IsHexAddr(std::string_view s);

// The setting of KMS accounts as the resolvers take it: white space removed, split at every ",".
std::vector<std::string> SplitAccountList(std::string_view setting);

class CheckAccounts {
 public:
  virtual ~CheckAccounts() = default;
  virtual errors::Result<eth::Address> CheckNodeAccount(std::string_view nodeAccount) const = 0;
};

// Accounts of the keystore; ordinal i is the i-th account of its list.
struct KsStruct final : CheckAccounts {
  std::shared_ptr<eth::accounts::KeyStore> Ks;

  explicit KsStruct(std::shared_ptr<eth::accounts::KeyStore> ks) : Ks(std::move(ks)) {}
  errors::Result<eth::Address> CheckNodeAccount(std::string_view nodeAccount) const override;
  // The KMS addresses in the order given, repeats kept; an address equal to etherbase fails with
  // "coinbase and kms-accounts are same".
  errors::Result<std::vector<eth::Address>> CheckKmsAccount(const std::vector<std::string>& kmsAccountArr,
                                                           const eth::Address& etherbase) const;
};

// Accounts of a wallet; ordinal i is wallet account i.
struct WalletStruct final : CheckAccounts {
  const hdwallet::Wallet* Wallet;

  explicit WalletStruct(const hdwallet::Wallet& w) : Wallet(&w) {}
  errors::Result<eth::Address> CheckNodeAccount(std::string_view nodeAccount) const override;
  // Wallet index to address, each account once. Errors as the keystore's, and "kms-account address is not
  // present in wallet".
  errors::Result<std::map<uint32_t, eth::Address>> CheckKmsAccount(const std::vector<std::string>& kmsAccountArr,
                                                                   const eth::Address& etherbase) const;
};

struct VynAccountConfig {
  bool NodeKey = false;              // write the node key file
  std::filesystem::path Keydir;      // keystore folder
  uint64_t ScryptN = 262144;
  uint32_t ScryptP = 1;
  const hdwallet::Wallet* Wallet = nullptr;  // none: only open the keystore
  std::string NodeAccount;
  std::string KmsAccount;            // comma-separated account texts; may be empty
  std::string Passphrase, NodePassphrase, KmsPassphrase;
  // The development password: a passphrase equal to it is warned about (never logged).
  std::string DevPassword;
};

// The node key file of a keystore folder: "vynhubd/nodekey" beside it.
std::filesystem::path NodeKeyPath(const std::filesystem::path& keydir);

// Opens the keystore and, with a wallet, imports the accounts it lacks (KMS accounts with the KMS
// passphrase, the node account with the node passphrase, the rest with the general one) and writes the node
// key (derived at m/44'/60'/0'/0/<node index>/0; mode 0600 in a 0700 folder) when asked. Without a wallet
// an empty keystore fails with "keystore contains no accounts and wallet is not specified". Nothing is
// undone on failure.
errors::Result<std::shared_ptr<eth::accounts::KeyStore>> EnsureAccounts(const VynAccountConfig& cfg);

}  // namespace vyn::server::accounts
