#include "eth/accounts/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/common/keccak.hpp"

namespace eth::accounts {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ks_ = std::make_unique<KeyStore>(root_ / "keystore", 1 << 4, 1); }
  void TearDown() override { ks_.reset(); }
  // Every file of the keystore folder with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(ks_->dir())) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      out[e.path().filename().string()] = ss.str();
    }
    return out;
  }
  testing::TempDir tmp_{"keystore"};
  const fs::path& root_ = tmp_.path();
  std::unique_ptr<KeyStore> ks_;
};

TEST_F(KeyStoreTest, ImportListsInCreationOrderWithPrivateFiles) {
  std::vector<PrivateKey> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(PrivateKey::generate());
  for (auto& k : keys) ASSERT_TRUE(ks_->ImportECDSA(k, "pw"));
  auto accs = ks_->Accounts();
  ASSERT_EQ(accs.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(accs[i].address, keys[i].address()) << i;
    EXPECT_TRUE(std::regex_match(accs[i].path.filename().string(),
                                 std::regex("UTC--\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.\\d{9}Z--" +
                                            toHex(keys[i].address().view()))))
        << accs[i].path;
    struct stat st{};
    ASSERT_EQ(::stat(accs[i].path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st{};
  ASSERT_EQ(::stat(ks_->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ks_->HasAddress(keys[2].address()));
  EXPECT_FALSE(ks_->HasAddress(PrivateKey::generate().address()));
  EXPECT_EQ(ks_->ImportECDSA(keys[0], "other").error().message, kErrAccountAlreadyExists);
  EXPECT_EQ(ks_->Accounts().size(), keys.size());
  // Stray files are not accounts.
  std::ofstream(ks_->dir() / "notes.txt") << "hello";
  std::ofstream(ks_->dir() / ".hidden") << "{}";
  EXPECT_EQ(ks_->Accounts(), accs);
}

TEST_F(KeyStoreTest, KeyFileNameFormat) {
  auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(1136214245000000100LL)));
  EXPECT_EQ(keyFileName(t, HexToAddress("0x0a")),
            "UTC--2006-01-02T15-04-05.000000100Z--000000000000000000000000000000000000000a");
}

TEST_F(KeyStoreTest, WrongPassphraseChangesNothing) {
  auto acc = *ks_->NewAccount("right");
  auto before = snapshot();
  EXPECT_EQ(ks_->Unlock(acc, "wrong").error().message, kErrDecrypt);
  EXPECT_EQ(ks_->Update(acc, "wrong", "new").error().message, kErrDecrypt);
  EXPECT_EQ(ks_->Delete(acc, "wrong").error().message, kErrDecrypt);
  EXPECT_EQ(ks_->Export(acc, "wrong", "x").error().message, kErrDecrypt);
  EXPECT_EQ(ks_->SignHashWithPassphrase(acc, "wrong", Bytes(32)).error().message, kErrDecrypt);
  EXPECT_FALSE(ks_->Import("{\"broken\":", "right", "x"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(ks_->IsUnlocked(acc.address));
  EXPECT_EQ(ks_->Find(Account{PrivateKey::generate().address(), {}}).error().message, kErrNoMatch);
}

TEST_F(KeyStoreTest, UpdateExportImportDelete) {
  auto key = PrivateKey::generate();
  auto acc = *ks_->ImportECDSA(key, "one");
  ASSERT_TRUE(ks_->Update(acc, "one", "two"));
  EXPECT_EQ(ks_->GetDecryptedKey(acc, "one").error().message, kErrDecrypt);
  EXPECT_EQ(ks_->GetDecryptedKey(acc, "two")->privateKey, key);

  auto exported = ks_->Export(acc, "two", "three");
  ASSERT_TRUE(exported);
  KeyStore other(root_ / "other", 1 << 4, 1);
  auto imported = other.Import(*exported, "three", "four");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->address, key.address());
  EXPECT_EQ(other.GetDecryptedKey(*imported, "four")->privateKey, key);
  EXPECT_EQ(other.Import(*exported, "three", "four").error().message, kErrAccountAlreadyExists);

  ASSERT_TRUE(ks_->Unlock(acc, "two"));
  ASSERT_TRUE(ks_->Delete(acc, "two"));
  EXPECT_FALSE(ks_->HasAddress(key.address()));
  EXPECT_FALSE(ks_->IsUnlocked(key.address()));
}

TEST_F(KeyStoreTest, FileWhoseAddressDisagreesIsRefused) {
  auto acc = *ks_->ImportECDSA(PrivateKey::generate(), "pw");
  std::ifstream in(acc.path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str());
  Address fake = PrivateKey::generate().address();
  j["address"] = toHex(fake.view());
  fs::path p = ks_->dir() / keyFileName(std::chrono::system_clock::now(), fake);
  std::ofstream(p) << j.dump();
  auto r = ks_->Unlock(Account{fake, {}}, "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("key content mismatch")) << r.error().message;
}

TEST_F(KeyStoreTest, UnlockSignAndLock) {
  auto key = PrivateKey::generate();
  auto acc = *ks_->ImportECDSA(key, "pw");
  Bytes data = toBytes("some data");
  EXPECT_EQ(ks_->SignData(acc, "text/plain", data).error().message, kErrLocked);

  ASSERT_TRUE(ks_->Unlock(acc, "pw"));  // until locked
  auto sig = ks_->SignData(acc, "text/plain", data);
  ASSERT_TRUE(sig);
  EXPECT_EQ(*SigToAddress(keccak256(data), *sig), key.address());
  Transaction tx;
  tx.gas = 21000;
  tx.to = HexToAddress("0x01");
  auto signedTx = ks_->SignTx(acc, tx, 955301);
  ASSERT_TRUE(signedTx);
  EXPECT_EQ(*recoverSender(*signedTx), key.address());
  EXPECT_EQ(*signedTx->chainId(), uint256(955301));
  auto homestead = ks_->SignTxWithPassphrase(acc, "pw", tx, std::nullopt);
  ASSERT_TRUE(homestead);
  EXPECT_FALSE(homestead->isProtected());
  EXPECT_EQ(*recoverSender(*homestead), key.address());

  ASSERT_TRUE(ks_->Lock(acc.address));
  EXPECT_EQ(ks_->SignHash(acc, Bytes(32)).error().message, kErrLocked);
}

TEST_F(KeyStoreTest, TimedUnlockExpiresAndRelockReplacesTimeout) {
  auto acc = *ks_->ImportECDSA(PrivateKey::generate(), "pw");
  ASSERT_TRUE(ks_->TimedUnlock(acc, "pw", 30ms));
  EXPECT_TRUE(ks_->IsUnlocked(acc.address));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ks_->IsUnlocked(acc.address) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ks_->IsUnlocked(acc.address));
  EXPECT_EQ(ks_->SignHash(acc, Bytes(32)).error().message, kErrLocked);

  // A timed unlock followed by an unlimited one stays unlocked.
  ASSERT_TRUE(ks_->TimedUnlock(acc, "pw", 20ms));
  ASSERT_TRUE(ks_->Unlock(acc, "pw", 0ns));
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(ks_->IsUnlocked(acc.address));
}

}  // namespace eth::accounts
