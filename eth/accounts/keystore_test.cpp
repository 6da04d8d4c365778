/*
 * Exercises the key store against a real temporary folder: files are written by the store or
 * directly by the test, and the listing, decryption, unlocking and signing results are then
 * compared with keys the test generated itself. The fixture gives each test its own folder and
 * store, so tests share no accounts. Several tests write into the folder behind the store's back,
 * because the store keeps its listing in memory and has to notice other writers. The timing tests
 * depend on kRelistAfter and on short unlock timeouts, so they poll up to a deadline where the
 * moment of a change is not fixed.
 */
#include "eth/accounts/keystore.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"
#include "eth/common/testing.hpp"
#include "eth/common/keccak.hpp"

namespace eth::accounts {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters: root_ is bound to tmp_'s path, so tmp_ must be declared above it, and ks_
// comes last.
class KeyStoreTest : public ::testing::Test {
 protected:
  // A scrypt cost of N = 16 and P = 1 keeps each encryption cheap; these tests run many of them.
  void SetUp() override { ks_ = std::make_unique<KeyStore>(root_ / "keystore", 1 << 4, 1); }
  void TearDown() override { ks_.reset(); }
  // Every file of the keystore folder with its content.
  std::map<std::string, std::string> snapshot() const {
    // Directory iteration has no fixed order. Keying by file name makes two snapshots comparable
    // with ==.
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
  // Six imports in quick succession: the comparison by index below holds only if each new file
  // name sorts after the one before it.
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
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st{};
  ASSERT_EQ(::stat(ks_->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ks_->HasAddress(keys[2].address()));
  EXPECT_FALSE(ks_->HasAddress(PrivateKey::generate().address()));
  // The passphrase differs here, so the refusal rests on the address alone.
  EXPECT_EQ(ks_->ImportECDSA(keys[0], "other").error().message, kErrAccountAlreadyExists);
  EXPECT_EQ(ks_->Accounts().size(), keys.size());
  // Stray files are not accounts.
  std::ofstream(ks_->dir() / "notes.txt") << "hello";
  std::ofstream(ks_->dir() / ".hidden") << "{}";
  EXPECT_EQ(ks_->Accounts(), accs);
}

TEST_F(KeyStoreTest, ListingFollowsChangesAndSkipsOversizedFiles) {
  auto a = *ks_->ImportECDSA(PrivateKey::generate(), "pw");
  auto b = *ks_->ImportECDSA(PrivateKey::generate(), "pw");
  auto textOf = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // A key file padded past the size bound is not read, so it is no account.
  std::ofstream(ks_->dir() / "padded") << textOf(b.path) << std::string(kMaxKeyFileSize, ' ');
  // "padded" holds b's valid key text followed by 65536 spaces. Trailing spaces are legal JSON, so
  // only the size bound keeps it from being listed as a third account.
  std::vector<Account> want{a, b};
  EXPECT_EQ(ks_->Accounts(), want);
  // A file changed in place, a new file and a removed one are all seen by the next listing.
  auto c = PrivateKey::generate();
  auto cText = *EncryptKey(newKeyFromECDSA(c), "pw", 1 << 4, 1);
  // a's file keeps its old name while its content now belongs to c. The listing must therefore
  // take the address from the content, not from the name.
  std::ofstream(a.path, std::ios::trunc) << cText;
  fs::remove(b.path);
  std::ofstream(ks_->dir() / "zz-copy") << cText;
  auto accs = ks_->Accounts();
  ASSERT_EQ(accs.size(), 2u);
  EXPECT_EQ(accs[0], (Account{c.address(), a.path}));
  // Two files with the same address stay two accounts. "zz-copy" comes second because the list is
  // sorted by path and 'z' sorts after 'U'.
  EXPECT_EQ(accs[1], (Account{c.address(), ks_->dir() / "zz-copy"}));
}

// The accounts are kept in memory: while the folder stays as it was, asking again lists nothing; a key file
// that another program adds, renames in or removes is seen by the very next call, and one it rewrites in place
// (no time of the folder changes) within kRelistAfter. The folder's time is set back a minute before each
// round, as if its last change were old: a change within the last two seconds is listed again on every call.
TEST_F(KeyStoreTest, AddressesKeptInMemoryFollowOtherWriters) {
  auto own = *ks_->ImportECDSA(PrivateKey::generate(), "pw");
  // Sets the access and modification times back 60 seconds, well beyond the two-second window in
  // which each call lists again.
  auto ageFolder = [&] {
    struct timespec times[2];
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, ks_->dir().c_str(), times, 0), 0);
  };
  auto keyText = [](const PrivateKey& k) { return *EncryptKey(newKeyFromECDSA(k), "pw", 1 << 4, 1); };
  // Lies under the same temporary root, so the rename below stays within one file system; a rename
  // across file systems would fail.
  const fs::path outside = root_ / "elsewhere";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::function<void(const PrivateKey&, const fs::path&)> write;  // key, its file in the folder
    // Also decides the setup: true means the file is removed first, so that the write adds a
    // folder entry; false leaves it there to be overwritten.
    bool seenAtOnce;
  };
  const std::vector<Case> cases{
      {"written whole", [&](const PrivateKey& k, const fs::path& p) { std::ofstream(p) << keyText(k); }, true},
      {"renamed in",
       [&](const PrivateKey& k, const fs::path& p) {
         std::ofstream(outside / "k") << keyText(k);
         fs::rename(outside / "k", p);
       },
       true},
      {"rewritten in place",
       [&](const PrivateKey& k, const fs::path& p) { std::ofstream(p, std::ios::trunc) << keyText(k); }, false},
  };
  const fs::path file = ks_->dir() / "UTC--from-another-tool";
  std::ofstream(file) << keyText(PrivateKey::generate());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before ageFolder, since removing a file would make the folder's time recent again.
    if (c.seenAtOnce) fs::remove(file);
    ageFolder();
    // Makes the listing current before its count is taken, so the loop measures repeated calls
    // only.
    ASSERT_TRUE(ks_->HasAddress(own.address));
    const uint64_t listed = ks_->listings();
    // The 100 calls have to fit into what is left of kRelistAfter (one second), after which even
    // an unchanged folder is listed again.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ks_->HasAddress(own.address));
    EXPECT_EQ(ks_->listings(), listed) << "an unchanged folder is not listed again";

    const auto k = PrivateKey::generate();
    c.write(k, file);
    if (c.seenAtOnce) {
      EXPECT_TRUE(ks_->HasAddress(k.address()));
    } else {
      // The change is due within about a second; 30 seconds only leaves room for a slow machine.
      EXPECT_TRUE(testing::eventually([&] { return ks_->HasAddress(k.address()); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(20)));
    }
    EXPECT_EQ(ks_->Find(Account{k.address(), {}})->path, file);
  }
  // Removed by another program: gone at the next call, from every reader of the listing.
  ageFolder();
  // Loads the listing while own's file still exists, so the checks below prove that a kept listing
  // is dropped.
  ASSERT_TRUE(ks_->HasAddress(own.address));
  fs::remove(own.path);
  EXPECT_FALSE(ks_->HasAddress(own.address));
  EXPECT_EQ(ks_->Find(own).error().message, kErrNoMatch);
  EXPECT_EQ(ks_->Accounts().size(), 1u);
}

TEST_F(KeyStoreTest, KeyFileNameFormat) {
  // 1136214245 seconds is 2006-01-02 15:04:05 UTC and the last 100 are nanoseconds, giving
  // ".000000100". The cast keeps them where the system clock ticks every 100 ns or finer.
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
  // Names and contents are both compared, so a rewritten key file or a temporary file left behind
  // would show.
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(ks_->IsUnlocked(acc.address));
  EXPECT_EQ(ks_->Find(Account{PrivateKey::generate().address(), {}}).error().message, kErrNoMatch);
}

TEST_F(KeyStoreTest, UpdateExportImportDelete) {
  auto key = PrivateKey::generate();
  auto acc = *ks_->ImportECDSA(key, "one");
  ASSERT_TRUE(ks_->Update(acc, "one", "two"));
  // acc still carries the path from before the update and Find matches on it, so Update has to
  // keep the file where it was.
  EXPECT_EQ(ks_->GetDecryptedKey(acc, "one").error().message, kErrDecrypt);
  EXPECT_EQ(ks_->GetDecryptedKey(acc, "two")->privateKey, key);

  auto exported = ks_->Export(acc, "two", "three");
  ASSERT_TRUE(exported);
  // A second folder is needed because ks_ already holds this address and would refuse the import.
  KeyStore other(root_ / "other", 1 << 4, 1);
  auto imported = other.Import(*exported, "three", "four");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->address, key.address());
  EXPECT_EQ(other.GetDecryptedKey(*imported, "four")->privateKey, key);
  EXPECT_EQ(other.Import(*exported, "three", "four").error().message, kErrAccountAlreadyExists);

  // Unlocked first, so that the last check shows Delete also forgets the key in memory, not just
  // the file.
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
  // Name and JSON address both say fake, while the encrypted key is still acc's. The passphrase is
  // right, so the mismatch can only appear once the key is decrypted.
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
  // Recovering from the hash of the data alone shows that "text/plain" did not enter the
  // signature.
  EXPECT_EQ(*SigToAddress(keccak256(data), *sig), key.address());
  Transaction tx;
  tx.gas = 21000;
  tx.to = HexToAddress("0x01");
  auto signedTx = ks_->SignTx(acc, tx, 955301);
  ASSERT_TRUE(signedTx);
  EXPECT_EQ(*recoverSender(*signedTx), key.address());
  // Under EIP-155 v is 2 * 955301 + 35 or one more, so 1910637 or 1910638, from which the chain id
  // can be read back.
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
  // Polls instead of sleeping a fixed time, because the key may be dropped somewhat later than 30
  // ms.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ks_->IsUnlocked(acc.address) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ks_->IsUnlocked(acc.address));
  EXPECT_EQ(ks_->SignHash(acc, Bytes(32)).error().message, kErrLocked);

  // A timed unlock followed by an unlimited one stays unlocked.
  ASSERT_TRUE(ks_->TimedUnlock(acc, "pw", 20ms));
  ASSERT_TRUE(ks_->Unlock(acc, "pw", 0ns));
  // Outlasts the replaced 20 ms timeout by 40 ms, so an expiry left over from the first unlock
  // would be caught.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(ks_->IsUnlocked(acc.address));
}

}  // namespace eth::accounts
