/*
 * Turns account settings into addresses and fills a keystore from a wallet. Both account sources
 * share one text resolver and hand it a callback that maps an ordinal to an address.
 * EnsureAccounts opens the keystore, resolves the node account, optionally writes the peer key,
 * resolves the KMS accounts against the node account, and only then imports what the keystore
 * lacks. The node address must be known first, since the peer key, the KMS check and the choice of
 * passphrase depend on it.
 */
#include "src/server/accounts/accounts.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "eth/crypto/node_key.hpp"
#include "src/log/log.hpp"

namespace vyn::server::accounts {

namespace {

errors::Err plain(std::string text) { return errors::Str(std::move(text)); }

// A base-10 signed 64-bit number: an optional sign and digits only.
std::optional<int64_t> parseOrdinal(std::string_view text) {
  // The sign is set aside only for the digit check; the conversion below gets the whole text, so
  // "-1" becomes -1 and a lone "+" is no number.
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // strtoll needs a terminated string, which a string_view does not promise.
  std::string s(text);
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise look like a failure of this call.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || !end || *end != '\0') return std::nullopt;
  return int64_t(v);
}

}  // namespace

bool IsHexAddr(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

errors::Result<eth::Address> handleOrdOrHexAddress(std::string_view text, uint64_t maxOrd, const Resolver& resolve) {
  // The ordinal reading goes first, so 40 decimal digits with a small value are an ordinal. Digits
  // too large for 64 bits give no ordinal and fall through to the address reading.
  if (auto n = parseOrdinal(text)) {
    // The sign is tested before the cast to unsigned. With maxOrd 0 no ordinal is in range.
    if (*n < 0 || uint64_t(*n) >= maxOrd)
      return std::unexpected(plain("address ordinal is out of range, ordinal " + std::to_string(*n) + " of " +
                                   std::to_string(maxOrd)));
    return resolve(uint64_t(*n));
  }
  std::string_view hex = text;
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  if (!IsHexAddr(hex)) return std::unexpected(plain("invalid address hex format"));
  const eth::Address want = eth::HexToAddress(hex);
  for (uint64_t i = 0; i < maxOrd; ++i) {
    auto a = resolve(i);
    // A resolver error ends the search at once; it is not taken as a mismatch.
    if (!a) return a;
    if (*a == want) return *a;
  }
  return std::unexpected(plain("hex address could not be found and resolved"));
}

std::vector<std::string> SplitAccountList(std::string_view setting) {
  std::string compact;
  for (char c : setting)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = compact.find(',', start);
    // Empty pieces are kept: "1,,2" gives "1", "" and "2", and an empty setting gives one empty
    // text. The resolver refuses an empty text as invalid hex, so a stray comma is reported and
    // not ignored.
    out.push_back(compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {
// An empty keystore is a missing set-up step, not a wrong ordinal: say which step.
errors::Err noAccounts(const eth::accounts::KeyStore& ks) {
  return plain("the keystore " + ks.dir().string() +
               " holds no account: create the node's accounts with 'vynhubd wallet create' ('vynhubd wallet create "
               "dev' for a development node)");
}
}  // namespace

errors::Result<eth::Address> KsStruct::CheckNodeAccount(std::string_view nodeAccount) const {
  auto list = Ks->Accounts();
  if (list.empty()) return std::unexpected(noAccounts(*Ks));
  return handleOrdOrHexAddress(nodeAccount, list.size(),
                               [&](uint64_t i) -> errors::Result<eth::Address> { return list[i].address; });
}

errors::Result<std::vector<eth::Address>> KsStruct::CheckKmsAccount(const std::vector<std::string>& kmsAccountArr,
                                                                   const eth::Address& etherbase) const {
  auto list = Ks->Accounts();
  // An empty request against an empty keystore is no error and yields an empty list.
  if (list.empty() && !kmsAccountArr.empty()) return std::unexpected(noAccounts(*Ks));
  std::vector<eth::Address> out;
  for (const auto& text : kmsAccountArr) {
    auto a = handleOrdOrHexAddress(text, list.size(),
                                   [&](uint64_t i) -> errors::Result<eth::Address> { return list[i].address; });
    if (!a) return std::unexpected(a.error());
    // Compares resolved addresses, not texts, so the node account is caught whether it is named by
    // ordinal or by hex.
    if (*a == etherbase) return std::unexpected(plain("coinbase and kms-accounts are same"));
    out.push_back(*a);
  }
  return out;
}

namespace {
// The returned resolver keeps a reference to the wallet, so it must not outlive it; the callers
// here use it within a single call.
Resolver walletResolver(const hdwallet::Wallet& w) {
  return [&w](uint64_t i) -> errors::Result<eth::Address> {
    auto it = w.Accounts.find(uint32_t(i));
    if (it == w.Accounts.end()) return std::unexpected(plain("wallet has no account " + std::to_string(i)));
    return it->second.Address;
  };
}
}  // namespace

errors::Result<eth::Address> WalletStruct::CheckNodeAccount(std::string_view nodeAccount) const {
  // The number of accounts serves as the upper bound for ordinals, which fits a wallet whose
  // indexes run from 0 without gaps. At a gap the resolver reports the missing account.
  return handleOrdOrHexAddress(nodeAccount, Wallet->Accounts.size(), walletResolver(*Wallet));
}

errors::Result<std::map<uint32_t, eth::Address>> WalletStruct::CheckKmsAccount(
    const std::vector<std::string>& kmsAccountArr, const eth::Address& etherbase) const {
  std::map<uint32_t, eth::Address> out;
  for (const auto& text : kmsAccountArr) {
    auto a = handleOrdOrHexAddress(text, Wallet->Accounts.size(), walletResolver(*Wallet));
    if (!a) return std::unexpected(a.error());
    auto idx = Wallet->GetAddressIndex(*a);
    if (idx < 0) return std::unexpected(plain("kms-account address is not present in wallet"));
    if (*a == etherbase) return std::unexpected(plain("coinbase and kms-accounts are same"));
    // emplace keeps the first entry for an index, so a repeated account is stored once.
    out.emplace(uint32_t(idx), *a);
  }
  return out;
}

std::filesystem::path NodeKeyPath(const std::filesystem::path& keydir) {
  // The keystore folder's parent: with the default layout, the data directory, whose instance folder
  // "vynhubd" is where the node reads its peer key.
  auto parent = keydir.has_filename() ? keydir.parent_path() : keydir.parent_path().parent_path();
  // A path ending in a slash has no file name, and its first parent is the same folder without the
  // slash, hence the second step up. Both "data/keystore" and "data/keystore/" give
  // "data/vynhubd/nodekey".
  return parent / "vynhubd" / "nodekey";
}

errors::Result<std::shared_ptr<eth::accounts::KeyStore>> EnsureAccounts(const VynAccountConfig& cfg) {
  auto& lg = log::Default();
  auto ks = std::make_shared<eth::accounts::KeyStore>(cfg.Keydir, cfg.ScryptN, cfg.ScryptP);
  if (!cfg.Wallet) {
    if (ks->Accounts().empty()) return std::unexpected(plain("keystore contains no accounts and wallet is not specified"));
    return ks;
  }
  const auto& w = *cfg.Wallet;
  WalletStruct ws(w);
  auto node = ws.CheckNodeAccount(cfg.NodeAccount);
  if (!node) return std::unexpected(node.error());
  lg.Info("node account", "address", eth::toChecksumHex(*node));

  if (cfg.NodeKey) {
    auto idx = w.GetAddressIndex(*node);
    // The peer key is child 0 of the node account's own key, so it differs from the account key
    // and can be derived again from the same wallet.
    auto acct = hdwallet::GenerateChild(w.MasterKey, uint32_t(idx));
    if (!acct) return std::unexpected(acct.error());
    auto nodeKey = hdwallet::GenerateChild(*acct, 0);
    if (!nodeKey) return std::unexpected(nodeKey.error());
    auto sk = nodeKey->privateKey();
    if (!sk) return std::unexpected(sk.error());
    auto path = NodeKeyPath(cfg.Keydir);
    if (auto ok = eth::writeNodeKeyFile(path, *sk); !ok) return std::unexpected(plain(ok.error().message));
    lg.Info("nodekey", "filepath", path.string());
  }

  std::map<uint32_t, eth::Address> kms;
  // An empty setting means no KMS accounts. It must skip the split, which would return one empty
  // text and fail.
  if (!cfg.KmsAccount.empty()) {
    auto k = ws.CheckKmsAccount(SplitAccountList(cfg.KmsAccount), *node);
    if (!k) return std::unexpected(k.error());
    kms = std::move(*k);
    for (const auto& [i, a] : kms) lg.Info("kms accounts", "index", int64_t(i), "address", eth::toChecksumHex(a));
  }

  // Without the test for an empty development password, passphrases left empty would match it and
  // set off the warning.
  if (!cfg.DevPassword.empty() &&
      (cfg.Passphrase == cfg.DevPassword || cfg.NodePassphrase == cfg.DevPassword || cfg.KmsPassphrase == cfg.DevPassword))
    lg.Warn("encrypting keystore account with default password");

  for (const auto& [i, acct] : w.Accounts) {
    // An account already present keeps its key file and its old passphrase, so changing a
    // passphrase in the settings has no effect on it. This also lets a run that stopped halfway be
    // repeated.
    if (ks->HasAddress(acct.Address)) continue;
    // The KMS role is looked up first, and the node account cannot be among those, as
    // CheckKmsAccount refuses it. With node 0 and KMS accounts 2 and 3, account 0 gets the node
    // passphrase, 2 and 3 the KMS one, and the others the general one.
    const std::string& pass = kms.count(i) ? cfg.KmsPassphrase : acct.Address == *node ? cfg.NodePassphrase : cfg.Passphrase;
    if (auto ok = ks->ImportECDSA(acct.PrivateKey, pass); !ok) return std::unexpected(plain(ok.error().message));
  }
  return ks;
}

}  // namespace vyn::server::accounts
