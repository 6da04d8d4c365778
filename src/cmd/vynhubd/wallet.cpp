/*
 * Turns wallet settings into a filled keystore: the wallet is built from the mnemonic, then handed
 * with the roles, scrypt parameters and passphrases to EnsureAccounts, and any failure goes back
 * to the caller as an error. The passphrase warnings are a separate call, since building the
 * accounts does not issue them.
 */
#include "src/cmd/vynhubd/wallet.hpp"

#include <limits>
#include <utility>

#include "src/hdwallet/wallet.hpp"
#include "src/log/log.hpp"
#include "src/server/accounts/accounts.hpp"
#include "src/server/dev.hpp"

namespace vyn::cmd::vynhubd {

errors::Result<std::shared_ptr<eth::accounts::KeyStore>> CreateWalletAccounts(const WalletSettings& w) {
  // NewWallet takes a 32-bit count, so without this test 4294967297 would narrow to 1.
  if (w.accounts > std::numeric_limits<uint32_t>::max())
    return std::unexpected(errors::Str("too many wallet accounts: " + std::to_string(w.accounts)));
  auto wallet = hdwallet::NewWallet(w.mnemonic, uint32_t(w.accounts));
  if (!wallet) return std::unexpected(wallet.error());
  log::Default().Info("derive path", "wallet_path", wallet->Path);
  server::accounts::VynAccountConfig ac;
  ac.NodeKey = w.nodeKey;
  ac.Keydir = w.keydir;
  ac.ScryptN = w.scryptN;
  ac.ScryptP = w.scryptP;
  // Points into the local wallet, which stays alive until EnsureAccounts has returned.
  ac.Wallet = &*wallet;
  ac.NodeAccount = w.nodeAccount.empty() ? "0" : w.nodeAccount;
  ac.KmsAccount = w.kmsAccount;
  ac.Passphrase = w.passphrase;
  ac.NodePassphrase = w.nodePassphrase;
  ac.KmsPassphrase = w.kmsPassphrase;
  ac.DevPassword = std::string(server::dev::kPassword);
  return server::accounts::EnsureAccounts(ac);
}

void warnEmptyPassphrases(const std::string& passphrase, const std::string& nodePassphrase,
                          const std::string& kmsPassphrase) {
  // Pairs hold pointers, so no passphrase is copied.
  for (auto [name, value] : {std::pair{"passphrase", &passphrase}, std::pair{"node-passphrase", &nodePassphrase},
                             std::pair{"kms-passphrase", &kmsPassphrase}})
    if (value->empty())
      log::Default().Warn(std::string("'") + name + "' has not been specified and will be the empty string");
}

}  // namespace vyn::cmd::vynhubd
