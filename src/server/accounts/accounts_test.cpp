/*
 * Checks account texts, the keystore and wallet resolvers, and the import of a wallet into a
 * keystore. The tests share one five-account wallet derived from a fixed mnemonic, so addresses
 * are the same on each run. The import test is a sequence on one temporary folder: refusal without
 * a wallet, a first import, checks of the resulting keystore, then a second run whose outcome
 * depends on what the first left behind.
 */
#include "src/server/accounts/accounts.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/crypto/node_key.hpp"

namespace vyn::server::accounts {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMnemonic = "legal nerve gate bunker level aim jewel trophy cabbage insane equal leader";
// A low scrypt cost, since each key file written or opened runs the key derivation.
constexpr uint64_t kLightN = 1024;

std::string hexOf(const eth::Address& a, bool prefix, bool upper) {
  std::string h = eth::toHex(a.view());
  // Only the digits are raised to upper case; the prefix is added afterwards and stays "0x", the
  // one form the resolver strips.
  if (upper)
    for (auto& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
  return (prefix ? "0x" : "") + h;
}

// Built on first use and then shared by the tests, so it is handed out const. Its accounts have
// the indexes 0 to 4.
const hdwallet::Wallet& wallet() {
  static const hdwallet::Wallet w = *hdwallet::NewWallet(kMnemonic, 5);
  return w;
}

// Account texts resolved among three accounts.
TEST(Accounts, OrdinalOrHexTexts) {
  const auto& w = wallet();
  auto resolve = [&](uint64_t i) -> errors::Result<eth::Address> { return w.Accounts.at(uint32_t(i)).Address; };
  const eth::Address third = w.Accounts.at(2).Address;
  struct Case {
    std::string text;
    std::string error;  // empty: resolves to `want`
    eth::Address want{};
  };
  const Case cases[] = {
      {"0", "", w.Accounts.at(0).Address},
      {"+1", "", w.Accounts.at(1).Address},
      {hexOf(third, true, false), "", third},
      {hexOf(third, true, true).replace(0, 2, "0x"), "", third},
      {hexOf(third, false, false), "", third},
      {"5", "address ordinal is out of range, ordinal 5 of 3"},
      {"-1", "address ordinal is out of range, ordinal -1 of 3"},
      // Forty decimal digits within the 64-bit range are an ordinal.
      {std::string(39, '0') + "1", "", w.Accounts.at(1).Address},
      // Beyond it they are read as an address (not one of ours).
      {std::string(40, '9'), "hex address could not be found and resolved"},
      {"0X" + hexOf(third, false, false), "invalid address hex format"},
      {hexOf(third, true, false).substr(0, 41), "invalid address hex format"},
      {hexOf(w.Accounts.at(4).Address, true, false), "hex address could not be found and resolved"},
      {"", "invalid address hex format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The bound is 3 although the wallet holds five accounts, so the address of account 4 is well
    // formed but lies outside the search.
    auto a = handleOrdOrHexAddress(c.text, 3, resolve);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << errors::message(a.error());
      EXPECT_EQ(*a, c.want);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(errors::message(a.error()), c.error);
    }
  }
  EXPECT_TRUE(IsHexAddr(hexOf(third, false, true)));
  // The prefix makes the text 42 characters long; it has to be removed before this check.
  EXPECT_FALSE(IsHexAddr(hexOf(third, true, false)));
  EXPECT_EQ(SplitAccountList(" 1, 2 ,\t0x00"), (std::vector<std::string>{"1", "2", "0x00"}));
}

TEST(Accounts, WalletResolverKmsChecks) {
  WalletStruct ws(wallet());
  const auto node = *ws.CheckNodeAccount("0");
  // Account 1 is named twice and account 3 by its address. The result is keyed by wallet index, so
  // two entries remain, 1 and 3.
  auto kms = ws.CheckKmsAccount({"1", hexOf(wallet().Accounts.at(3).Address, true, false), "1"}, node);
  ASSERT_TRUE(kms);
  EXPECT_EQ(kms->size(), 2u);
  EXPECT_EQ(kms->at(3), wallet().Accounts.at(3).Address);
  // Account 2 is acceptable by itself, but the node account after it fails the whole call and no
  // partial result is returned.
  auto same = ws.CheckKmsAccount({"2", "0"}, node);
  ASSERT_FALSE(same);
  EXPECT_EQ(errors::message(same.error()), "coinbase and kms-accounts are same");
}

// A wallet imported into an empty keystore: ordinals of the keystore are wallet indexes, each role has its
// passphrase, a second run imports nothing, and the node key lands beside the keystore with owner-only modes.
TEST(Accounts, EnsureAccountsImportsOnceWithRolePassphrasesAndNodeKey) {
  eth::testing::TempDir dir("accounts");
  VynAccountConfig cfg;
  cfg.Keydir = dir.path() / "keystore";
  cfg.ScryptN = kLightN;
  cfg.NodeAccount = "0";
  cfg.KmsAccount = " 2 ,3";
  cfg.Passphrase = "general";
  cfg.NodePassphrase = "node";
  cfg.KmsPassphrase = "kms";

  // Without a wallet an empty keystore is refused.
  auto empty = EnsureAccounts(cfg);
  ASSERT_FALSE(empty);
  EXPECT_EQ(errors::message(empty.error()), "keystore contains no accounts and wallet is not specified");

  cfg.Wallet = &wallet();
  auto noKey = EnsureAccounts(cfg);
  ASSERT_TRUE(noKey) << errors::message(noKey.error());
  // NodeKey is still false, so not even the folder of the key file may have been created.
  EXPECT_FALSE(fs::exists(dir.path() / "vynhubd"));
  auto ks = *noKey;
  auto list = ks->Accounts();
  ASSERT_EQ(list.size(), 5u);
  // Holds only if the accounts were imported in index order, because the keystore orders its list
  // by key file and not by wallet index.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(list[i].address, wallet().Accounts.at(i).Address);
  // The expected passphrase for each index: 0 is the node account, 2 and 3 are the KMS accounts,
  // and 1 and 4 have no role.
  const char* want[] = {"node", "general", "kms", "kms", "general"};
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(ks->GetDecryptedKey(list[i], want[i])) << i;

  KsStruct kss(ks);
  EXPECT_EQ(*kss.CheckNodeAccount("0"), list[0].address);
  // An empty keystore is named as such, with the command that fills it.
  auto emptyKs = std::make_shared<eth::accounts::KeyStore>(dir.path() / "empty", 16384, 1);
  KsStruct none(emptyKs);
  // Both checks must give the set-up hint before they look at the text, or "0" would be reported
  // as an ordinal out of range, 0 of 0.
  for (auto e : {none.CheckNodeAccount("0").error(), none.CheckKmsAccount({"1"}, list[0].address).error()}) {
    EXPECT_NE(errors::message(e).find("the keystore " + (dir.path() / "empty").string() + " holds no account"),
              std::string::npos) << errors::message(e);
    EXPECT_NE(errors::message(e).find("'vynhubd wallet create'"), std::string::npos);
  }
  auto kms = kss.CheckKmsAccount(SplitAccountList("3, 2,3"), list[0].address);
  ASSERT_TRUE(kms);
  // Unlike the wallet's map, the keystore's list keeps the given order and the repeat: "3, 2,3"
  // gives accounts 3, 2 and 3.
  EXPECT_EQ(*kms, (std::vector<eth::Address>{list[3].address, list[2].address, list[3].address}));
  EXPECT_EQ(errors::message(kss.CheckKmsAccount({"0"}, list[0].address).error()), "coinbase and kms-accounts are same");

  // Again with other passphrases and the node key: nothing is re-imported or re-encrypted.
  cfg.NodeKey = true;
  cfg.Passphrase = cfg.NodePassphrase = cfg.KmsPassphrase = "other";
  auto again = EnsureAccounts(cfg);
  ASSERT_TRUE(again) << errors::message(again.error());
  // The list is the same as after the first run, so no second key file was made for an account.
  EXPECT_EQ((*again)->Accounts(), list);
  // The KMS account still opens with its first passphrase although the settings now say "other".
  EXPECT_TRUE((*again)->GetDecryptedKey(list[2], "kms"));
  auto keyFile = dir.path() / "vynhubd" / "nodekey";
  ASSERT_TRUE(fs::exists(keyFile));
  // The mask leaves just the permission bits to compare: read and write for the owner on the file,
  // and full owner access on its folder.
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(keyFile.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto nodeKey = eth::readNodeKeyFile(keyFile);
  ASSERT_TRUE(nodeKey);
  // The expected key is derived here step by step: child 0 of the master key for node account 0,
  // then child 0 of that.
  auto expect = hdwallet::GenerateChild(*hdwallet::GenerateChild(wallet().MasterKey, 0), 0);
  EXPECT_EQ(nodeKey->bytes(), expect->key);
}

TEST(Accounts, EnsureAccountsRefusesKmsEqualToNode) {
  eth::testing::TempDir dir("accounts-kms");
  VynAccountConfig cfg;
  cfg.Keydir = dir.path() / "keystore";
  cfg.ScryptN = kLightN;
  cfg.Wallet = &wallet();
  // The node account is given by address and the KMS account by ordinal, so the clash shows only
  // after both are resolved.
  cfg.NodeAccount = hexOf(wallet().Accounts.at(1).Address, true, false);
  cfg.KmsAccount = "1";
  auto r = EnsureAccounts(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::message(r.error()), "coinbase and kms-accounts are same");
}

}  // namespace
}  // namespace vyn::server::accounts
