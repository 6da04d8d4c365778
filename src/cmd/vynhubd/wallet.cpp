#include "src/cmd/vynhubd/wallet.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "eth/common/address.hpp"
#include "src/log/log.hpp"
#include "src/server/dev.hpp"

namespace vyn::cmd::vynhubd {

namespace {

errors::Err plain(std::string s) { return errors::Str(std::move(s)); }

// An account text among the wallet's accounts: an ordinal, or 40 hex digits with an optional "0x".
errors::Result<size_t> walletIndex(const std::vector<eth::Address>& accounts, const std::string& text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (!body.empty() && std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != ERANGE) {
      if (v < 0 || uint64_t(v) >= accounts.size())
        return std::unexpected(plain("address ordinal is out of range, ordinal " + std::to_string(v) + " of " +
                                     std::to_string(accounts.size())));
      return size_t(v);
    }
  }
  std::string hex = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
  if (hex.size() != 40 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::unexpected(plain("invalid address hex format"));
  auto a = eth::HexToAddress(hex);
  for (size_t i = 0; i < accounts.size(); ++i)
    if (accounts[i] == a) return i;
  return std::unexpected(plain("hex address could not be found and resolved"));
}

}  // namespace

errors::Result<std::shared_ptr<eth::accounts::KeyStore>> CreateWalletAccounts(const WalletSettings& w) {
  auto& lg = log::Default();
  auto ks = std::make_shared<eth::accounts::KeyStore>(w.keydir, w.scryptN, w.scryptP);
  uint64_t count = w.accounts == 0 ? 10 : w.accounts;
  if (w.mnemonic != server::dev::kMnemonic)
    return std::unexpected(plain("wallets from a mnemonic other than the development one need the HD wallet, which this build lacks"));
  if (count > server::dev::kAccounts.size())
    return std::unexpected(plain("at most " + std::to_string(server::dev::kAccounts.size()) + " development accounts can be made"));
  if (w.nodeKey) return std::unexpected(plain("deriving the node key needs the HD wallet, which this build lacks"));
  lg.Info("derive path", "wallet_path", "m/44H/60H/0H/0/0");
  std::vector<eth::Address> addrs;
  for (uint64_t i = 0; i < count; ++i) addrs.push_back(eth::HexToAddress(server::dev::kAccounts[i].address));

  auto node = walletIndex(addrs, w.nodeAccount.empty() ? "0" : w.nodeAccount);
  if (!node) return std::unexpected(node.error());
  lg.Info("node account", "address", eth::toChecksumHex(addrs[*node]));
  std::set<size_t> kms;
  if (!w.kmsAccount.empty()) {
    std::string list;
    for (char c : w.kmsAccount)
      if (!std::isspace(static_cast<unsigned char>(c))) list += c;
    size_t start = 0;
    while (true) {
      size_t comma = list.find(',', start);
      auto idx = walletIndex(addrs, list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!idx) return std::unexpected(idx.error());
      if (*idx == *node) return std::unexpected(plain("coinbase and kms-accounts are same"));
      if (kms.insert(*idx).second) lg.Info("kms accounts", "index", int64_t(*idx), "address", eth::toChecksumHex(addrs[*idx]));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const auto* p : {&w.passphrase, &w.nodePassphrase, &w.kmsPassphrase})
    if (*p == server::dev::kPassword) {
      lg.Warn("encrypting keystore account with default password");
      break;
    }
  for (uint64_t i = 0; i < count; ++i) {
    if (ks->HasAddress(addrs[i])) continue;
    auto key = eth::PrivateKey::fromHex(server::dev::kAccounts[i].key);
    if (!key) return std::unexpected(plain(key.error().message));
    const std::string& pass = kms.count(i) ? w.kmsPassphrase : i == *node ? w.nodePassphrase : w.passphrase;
    if (auto ok = ks->ImportECDSA(*key, pass); !ok) return std::unexpected(plain(ok.error().message));
  }
  return ks;
}

}  // namespace vyn::cmd::vynhubd
