/*
 * Turns a mnemonic into a list of Ethereum accounts. NewWallet drives the rest: it takes or
 * generates the words, derives a seed and master key from them, walks down to the parent of the
 * account keys, and derives the accounts there. The first failing step ends the build, so the
 * caller gets a finished wallet or an error.
 */
#include "src/hdwallet/wallet.hpp"

#include "src/log/log.hpp"

namespace vyn::hdwallet {

errors::Result<ExtendedKey> GenerateChild(const ExtendedKey& key, uint32_t index) { return Child(key, index); }

errors::Result<ECDSAKey> GetECDSA(const ExtendedKey& key) {
  auto sk = key.privateKey();
  if (!sk) return std::unexpected(sk.error());
  auto pub = sk->publicKey();
  return ECDSAKey{*sk, pub, eth::PubkeyToAddress(pub)};
}

errors::Result<void> Wallet::NewMnemonic(const EntropySource& random) {
  auto m = NewMnemonic128(random);
  if (!m) return std::unexpected(m.error());
  Mnemonic = std::move(*m);
  return {};
}

errors::Result<ExtendedKey> Wallet::GenerateSeed(std::string_view passphrase) const {
  auto seed = MnemonicToSeed(Mnemonic, passphrase);
  auto master = NewMasterKey(seed);
  // The seed can rebuild the master key, so its bytes are overwritten once NewMasterKey has read
  // them, also when that call failed.
  std::fill(seed.begin(), seed.end(), 0);
  return master;
}

errors::Result<std::pair<ExtendedKey, std::string>> Wallet::NewKeyFromMnemonic(std::string_view passphrase) const {
  auto k = GenerateSeed(passphrase);
  if (!k) return std::unexpected(k.error());
  // Each step derives from the key before it, so the order decides the result. The returned path
  // text is a constant, not built from this list.
  for (uint32_t index : {44 + kHardened, 60 + kHardened, 0 + kHardened, 0u}) {
    auto c = GenerateChild(*k, index);
    if (!c) return std::unexpected(c.error());
    k = std::move(c);
  }
  return std::pair{*k, std::string(kWalletPath)};
}

errors::Result<void> Wallet::CreateAccounts(const ExtendedKey& key, uint32_t count) {
  // Filled apart from Accounts, so that a failure part way leaves the earlier list untouched.
  std::map<uint32_t, Account> accounts;
  for (uint32_t i = 0; i < count; ++i) {
    auto c = GenerateChild(key, i);
    if (!c) return std::unexpected(c.error());
    auto e = GetECDSA(*c);
    if (!e) return std::unexpected(e.error());
    accounts.emplace(i, Account{e->PrivateKey, e->PublicKey, e->Address});
  }
  Accounts = std::move(accounts);
  return {};
}

// The wider return type holds every uint32_t index as well as -1.
int64_t Wallet::GetAddressIndex(const eth::Address& a) const {
  for (const auto& [i, acct] : Accounts)
    if (acct.Address == a) return int64_t(i);
  return -1;
}

errors::Result<Wallet> NewWallet(std::string_view mnemonic, uint32_t totalAccounts, const EntropySource& random) {
  Wallet w;
  if (mnemonic.empty()) {
    log::Default().Warn("no user mnemonic specified. creating random value");
    if (auto ok = w.NewMnemonic(random); !ok) return std::unexpected(ok.error());
  } else {
    w.Mnemonic = std::string(mnemonic);
  }
  auto key = w.NewKeyFromMnemonic("");
  if (!key) return std::unexpected(key.error());
  w.Path = std::move(key->second);
  w.MasterKey = std::move(key->first);
  if (auto ok = w.CreateAccounts(w.MasterKey, totalAccounts == 0 ? 10 : totalAccounts); !ok)
    return std::unexpected(ok.error());
  return w;
}

}  // namespace vyn::hdwallet
