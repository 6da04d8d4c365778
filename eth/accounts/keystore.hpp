#pragma once
// A folder of encrypted key files and the accounts they hold: creating, importing, exporting, updating and
// deleting keys, unlocking them for a while (or until locked) and signing with them.
//
// Key files are named "UTC--<creation time, UTC, nanoseconds>Z--<address in hex>", so a folder listed by
// path lists keys in creation order. Files are written whole to a temporary name and renamed into place with
// mode 0600 (the folder is created with mode 0700); a failed operation leaves the folder as it was.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eth/accounts/key_file.hpp"
#include "eth/common/address.hpp"
#include "eth/common/error.hpp"
#include "eth/types/transaction.hpp"

namespace eth::accounts {

struct Account {
  Address address;
  std::filesystem::path path;  // the key file; empty when only the address is known
  std::string url() const { return "keystore://" + path.string(); }
  bool operator==(const Account&) const = default;
};

// Key files are well under a kilobyte; a larger file in the folder is not read.
inline constexpr size_t kMaxKeyFileSize = 64 * 1024;
// The longest a file rewritten in place (which changes no time of its folder) stays unseen.
inline constexpr std::chrono::seconds kRelistAfter{1};

inline constexpr const char* kErrLocked = "authentication needed: password or unlock";
inline constexpr const char* kErrNoMatch = "no key for given address or file";
inline constexpr const char* kErrAccountAlreadyExists = "account already exists";

class KeyStore {
 public:
  using Clock = std::chrono::steady_clock;

  KeyStore(std::filesystem::path dir, uint64_t scryptN, uint32_t scryptP);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Every key file's account, sorted by file path. Files that are not key files are left out. The accounts
  // are kept in memory: a call stats the folder and lists it again only when it changed (a key file added,
  // renamed or removed by any writer), and at least every kRelistAfter (a file rewritten in place).
  std::vector<Account> Accounts() const;
  bool HasAddress(const Address& a) const;
  // How many times the folder was listed (for tests and benchmarks).
  uint64_t listings() const;
  // The account of a; when a.path is set it must match too. Fails with kErrNoMatch, or "multiple keys match
  // address" when several files hold the address and none is named.
  Result<Account> Find(const Account& a) const;

  Result<Account> NewAccount(std::string_view passphrase);
  // Stores k encrypted with passphrase; fails with kErrAccountAlreadyExists when its address is present.
  Result<Account> ImportECDSA(const PrivateKey& k, std::string_view passphrase);
  // Stores a key file's key (decrypted with passphrase) re-encrypted with newPassphrase.
  Result<Account> Import(std::string_view keyJson, std::string_view passphrase, std::string_view newPassphrase);
  // The account's key file re-encrypted with newPassphrase (the store's scrypt cost).
  Result<std::string> Export(const Account& a, std::string_view passphrase, std::string_view newPassphrase) const;
  // Reads and decrypts the account's key.
  Result<Key> GetDecryptedKey(const Account& a, std::string_view passphrase) const;
  Result<void> Update(const Account& a, std::string_view passphrase, std::string_view newPassphrase);
  // Removes the key file when passphrase decrypts it.
  Result<void> Delete(const Account& a, std::string_view passphrase);

  // Keeps the decrypted key in memory: for timeout (0 = until Lock). Unlocking again replaces the timeout.
  Result<void> Unlock(const Account& a, std::string_view passphrase, std::chrono::nanoseconds timeout = {});
  Result<void> TimedUnlock(const Account& a, std::string_view passphrase, std::chrono::nanoseconds timeout) {
    return Unlock(a, passphrase, timeout);
  }
  // Forgets the unlocked key of a (no error when it was not unlocked).
  Result<void> Lock(const Address& a);
  bool IsUnlocked(const Address& a) const;

  // Signing with an unlocked key (kErrLocked otherwise).
  Result<Signature> SignHash(const Account& a, BytesView hash) const;
  // Signature of Keccak-256(data); the MIME type is not part of what is signed.
  Result<Signature> SignData(const Account& a, std::string_view mimeType, BytesView data) const;
  // Signs under EIP-155 with chainId, or under the Homestead rule when chainId is empty.
  Result<Transaction> SignTx(const Account& a, const Transaction& tx, std::optional<uint64_t> chainId) const;
  // The same with a passphrase instead of an unlocked key (the key is not kept).
  Result<Signature> SignHashWithPassphrase(const Account& a, std::string_view passphrase, BytesView hash) const;
  Result<Transaction> SignTxWithPassphrase(const Account& a, std::string_view passphrase, const Transaction& tx,
                                           std::optional<uint64_t> chainId) const;

 private:
  struct Unlocked {
    PrivateKey key;
    std::optional<Clock::time_point> expires;
  };
  Result<Account> store(const Key& key, std::string_view passphrase);
  Result<void> writeKeyFile(const std::filesystem::path& p, const std::string& text) const;
  std::filesystem::path newKeyFilePath(const Address& a);
  std::optional<PrivateKey> unlockedKey(const Address& a) const;
  void expiryLoop(std::stop_token st);

  std::shared_ptr<const std::vector<Account>> listing() const;

  // What a listing of the folder found in each file, kept while the file stays the same.
  struct CachedFile {
    uint64_t ino = 0;
    int64_t size = 0, mtime = 0;
    std::optional<Address> address;  // none: not a key file
  };

  std::filesystem::path dir_;
  uint64_t scryptN_;
  uint32_t scryptP_;

  mutable std::mutex mu_;  // guards unlocked_, lastFileTime_
  std::condition_variable_any cv_;
  std::map<Address, Unlocked> unlocked_;
  int64_t lastFileTime_ = 0;
  std::jthread expirer_;  // wipes keys whose unlock timed out; started with the first timed unlock
  mutable std::mutex cacheMu_;
  mutable std::map<std::filesystem::path, CachedFile> cache_;
  // The last listing and the folder's state it was made from (all guarded by cacheMu_).
  struct FolderState {
    uint64_t ino = 0;
    int64_t mtime = 0, ctime = 0;
    bool operator==(const FolderState&) const = default;
  };
  mutable std::shared_ptr<const std::vector<Account>> listed_;
  mutable FolderState listedFolder_;
  mutable Clock::time_point listedAt_;
  mutable uint64_t listings_ = 0;
};

// File name of a key file created at t: "UTC--2006-01-02T15-04-05.000000000Z--<hex address>".
std::string keyFileName(std::chrono::system_clock::time_point t, const Address& a);

}  // namespace eth::accounts
