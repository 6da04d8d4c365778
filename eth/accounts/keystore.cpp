/*
 * Manages a folder of encrypted key files and holds unlocked private keys in memory for signing.
 * Listings are cached under cacheMu_, while mu_ guards the unlocked keys and the last file time;
 * neither is held during key derivation. Reading a key goes through Find, readFile and DecryptKey,
 * and writing one through EncryptKey and writeKeyFile. SignHash and SignTx need an earlier Unlock,
 * whereas the WithPassphrase forms decrypt the file for that one call and leave the unlocked set
 * alone.
 */
#include "eth/accounts/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "eth/common/file.hpp"
#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth::accounts {
namespace fs = std::filesystem;
namespace {

// Reads a key file; anything larger than kMaxKeyFileSize is no key file and is not read.
Result<std::string> readFile(const fs::path& p) { return readWholeFile(p, kMaxKeyFileSize, "a key file"); }

// Names that are never key files: hidden files, editor backups and the like.
bool skipName(const std::string& name) {
  // The empty test must come first, since back() on an empty string is undefined. The dot rule
  // also hides the temporary files of writeKeyFile.
  return name.empty() || name[0] == '.' || name.back() == '~' || name == "README";
}

}  // namespace

std::string keyFileName(std::chrono::system_clock::time_point t, const Address& a) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ns / 1000000000);
  long frac = long(ns % 1000000000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // secs 0 and frac -1 become secs -1 and frac 999999999.
  if (frac < 0) frac += 1000000000, --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // Zero padding gives each field a fixed width, so sorting names as text sorts them by time. The
  // epoch itself gives "UTC--1970-01-01T00-00-00.000000000Z--" and then the address.
  std::snprintf(buf, sizeof buf, "UTC--%04d-%02d-%02dT%02d-%02d-%02d.%09ldZ--", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf + toHex(a.view());
}

KeyStore::KeyStore(fs::path dir, uint64_t scryptN, uint32_t scryptP)
    : dir_(std::move(dir)), scryptN_(scryptN), scryptP_(scryptP) {}

KeyStore::~KeyStore() {
  // The thread exists only once some Unlock had a timeout. It uses mu_, cv_ and unlocked_, so it
  // has to be finished before the members are destroyed.
  if (expirer_.joinable()) {
    expirer_.request_stop();
    cv_.notify_all();
    expirer_.join();
  }
}

std::vector<Account> KeyStore::Accounts() const { return *listing(); }

std::shared_ptr<const std::vector<Account>> KeyStore::listing() const {
  // The folder is stat'ed once per call and listed again only when it changed (its inode, modification or
  // change time), was modified within the last two seconds (file times have the resolution of a clock tick, so
  // a change within a tick of the last listing would look like none), or was last listed kRelistAfter ago (a
  // file rewritten in place changes no time of the folder). A listing reads a file only when it is new or
  // changed (by inode, size or modification time); files too large to be key files are never read.
  std::lock_guard lk(cacheMu_);
  // Times at or after this point are too fresh to rely on: with the clock at 100 s, only what was
  // modified before 98 s can be answered from the cache.
  const int64_t recent = int64_t(std::time(nullptr) - 2) * 1000000000;
  const auto now = Clock::now();
  struct stat dst{};
  const bool dirSeen = ::stat(dir_.c_str(), &dst) == 0;
  const FolderState folder{uint64_t(dst.st_ino), int64_t(dst.st_mtim.tv_sec) * 1000000000 + dst.st_mtim.tv_nsec,
                           int64_t(dst.st_ctim.tv_sec) * 1000000000 + dst.st_ctim.tv_nsec};
  // A folder that cannot be stat'ed never takes this shortcut; it is tried again on each call and
  // lists as empty if it cannot be opened.
  if (dirSeen && listed_ && folder == listedFolder_ && folder.mtime < recent &&
      now - listedAt_ < kRelistAfter)
    return listed_;
  std::vector<Account> out;
  std::map<fs::path, CachedFile> seen;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    if (skipName(e.path().filename().string())) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    CachedFile f{uint64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, {}};
    auto old = cache_.find(e.path());
    if (old != cache_.end() && old->second.ino == f.ino && old->second.size == f.size && old->second.mtime == f.mtime &&
        f.mtime < recent) {
      f.address = old->second.address;
    } else if (f.size <= int64_t(kMaxKeyFileSize)) {
      if (auto text = readFile(e.path()))
        if (auto addr = keyFileAddress(*text)) f.address = *addr;
    }
    if (f.address) out.push_back(Account{*f.address, e.path()});
    // Files that gave no address are remembered too, with the address left empty, so they are not
    // read again while unchanged.
    seen.emplace(e.path(), f);
  }
  // Replacing the whole map drops the entries of files that are gone from the folder.
  cache_.swap(seen);
  std::sort(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.path < b.path; });
  // A new list is made instead of changing the old one, so a caller still holding an earlier
  // listing can read it without the lock.
  listed_ = std::make_shared<const std::vector<Account>>(std::move(out));
  listedFolder_ = dirSeen ? folder : FolderState{};
  listedAt_ = now;
  ++listings_;
  return listed_;
}

bool KeyStore::HasAddress(const Address& a) const {
  // The local pointer keeps this list alive even if another thread replaces listed_ during the
  // search.
  const auto accounts = listing();
  return std::any_of(accounts->begin(), accounts->end(), [&](const Account& acc) { return acc.address == a; });
}

uint64_t KeyStore::listings() const {
  std::lock_guard lk(cacheMu_);
  return listings_;
}

// An account without a path matches by address alone, and then two files for one address are an
// error. Giving the path picks one of them.
Result<Account> KeyStore::Find(const Account& want) const {
  std::vector<Account> matches;
  for (auto& acc : *listing()) {
    if (acc.address != want.address) continue;
    if (!want.path.empty()) {
      // A relative path is taken from the key folder. The comparison is on text only: "./a" and
      // "a" agree, but symbolic links are not followed.
      fs::path p = want.path.is_absolute() ? want.path : dir_ / want.path;
      if (p.lexically_normal() != acc.path.lexically_normal()) continue;
    }
    matches.push_back(acc);
  }
  if (matches.empty()) return fail(kErrNoMatch);
  if (matches.size() > 1) return fail("multiple keys match address (" + want.address.hex() + ")");
  return matches.front();
}

fs::path KeyStore::newKeyFilePath(const Address& a) {
  // Names must sort in creation order even for keys made within one clock tick: never reuse a time.
  auto now = std::chrono::system_clock::now();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  {
    std::lock_guard lk(mu_);
    // If the last time was 500 and the clock reads 500, or has gone back to 490, the new file gets
    // 501.
    if (ns <= lastFileTime_) ns = lastFileTime_ + 1;
    lastFileTime_ = ns;
  }
  auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  return dir_ / keyFileName(t, a);
}

Result<void> KeyStore::writeKeyFile(const fs::path& p, const std::string& text) const {
  std::error_code ec;
  if (!fs::exists(dir_, ec)) {
    fs::create_directories(dir_, ec);
    if (ec) return fail("create " + dir_.string() + ": " + ec.message());
    ::chmod(dir_.c_str(), 0700);
  }
  // Whole file under a temporary name, then an atomic rename: readers never see a partial key file.
  std::string tmpl = (dir_ / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp writes the name it chose into tmpl, which the later rename and unlink rely on. The
  // file sits in the key folder itself, so the rename stays within one directory.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("create key file: " + std::string(std::strerror(errno)));
  // The mode is set before the first byte of the key file is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t off = 0;
  // write may take only part of the text, so the loop goes on from off. An interrupted call is
  // repeated, and a return of 0 counts as failure, which prevents an endless loop.
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += size_t(n);
  }
  int err = errno;
  // The data is flushed before the rename, so that the final name is not given to a file whose
  // content has yet to reach the disk. The close runs even when an earlier step failed.
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmpl.c_str(), p.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return fail("write key file " + p.string() + ": " + std::strerror(err ? err : EIO));
  }
  return {};
}

// Encrypts before choosing a name, so a failed encryption uses up no file time and leaves nothing
// on disk.
Result<Account> KeyStore::store(const Key& key, std::string_view passphrase) {
  auto text = EncryptKey(key, passphrase, scryptN_, scryptP_);
  if (!text) return std::unexpected(text.error());
  fs::path p = newKeyFilePath(key.address);
  if (auto w = writeKeyFile(p, *text); !w) return std::unexpected(w.error());
  return Account{key.address, p};
}

Result<Account> KeyStore::NewAccount(std::string_view passphrase) {
  return store(newKeyFromECDSA(PrivateKey::generate()), passphrase);
}

Result<Account> KeyStore::ImportECDSA(const PrivateKey& k, std::string_view passphrase) {
  // Looks at the addresses the files declare, so no passphrase is needed for the existing keys.
  if (HasAddress(k.address())) return fail(kErrAccountAlreadyExists);
  return store(newKeyFromECDSA(k), passphrase);
}

Result<Account> KeyStore::Import(std::string_view keyJson, std::string_view passphrase,
                                 std::string_view newPassphrase) {
  auto key = DecryptKey(keyJson, passphrase);
  if (!key) return std::unexpected(key.error());
  if (HasAddress(key->address)) return fail(kErrAccountAlreadyExists);
  // Stores the decrypted Key as it is, so the imported file's id is kept, while salt, IV and
  // scrypt cost are new.
  return store(*key, newPassphrase);
}

// Takes no lock of its own beyond the listing's, so a slow derivation does not hold up signing
// with keys already unlocked.
Result<Key> KeyStore::GetDecryptedKey(const Account& a, std::string_view passphrase) const {
  auto acc = Find(a);
  if (!acc) return std::unexpected(acc.error());
  auto text = readFile(acc->path);
  if (!text) return std::unexpected(text.error());
  auto key = DecryptKey(*text, passphrase);
  if (!key) return std::unexpected(key.error());
  // A file whose declared address differs from its content is refused.
  if (key->address != acc->address)
    return fail("key content mismatch: have account " + key->address.hex() + ", want " + acc->address.hex());
  return key;
}

// Hands back JSON text under the new passphrase; the file in the folder is left as it was.
Result<std::string> KeyStore::Export(const Account& a, std::string_view passphrase,
                                     std::string_view newPassphrase) const {
  auto key = GetDecryptedKey(a, passphrase);
  if (!key) return std::unexpected(key.error());
  return EncryptKey(*key, newPassphrase, scryptN_, scryptP_);
}

// The new text goes to the same path, so the file keeps its name and its place in the listing.
// unlocked_ is not touched: a key that was unlocked stays so.
Result<void> KeyStore::Update(const Account& a, std::string_view passphrase, std::string_view newPassphrase) {
  auto acc = Find(a);
  if (!acc) return std::unexpected(acc.error());
  auto key = GetDecryptedKey(*acc, passphrase);
  if (!key) return std::unexpected(key.error());
  auto text = EncryptKey(*key, newPassphrase, scryptN_, scryptP_);
  if (!text) return std::unexpected(text.error());
  return writeKeyFile(acc->path, *text);  // replaces the file atomically
}

// The passphrase must open the file before it is removed. The in-memory key is dropped last, so if
// the removal fails it stays unlocked.
Result<void> KeyStore::Delete(const Account& a, std::string_view passphrase) {
  auto acc = Find(a);
  if (!acc) return std::unexpected(acc.error());
  auto key = GetDecryptedKey(*acc, passphrase);
  if (!key) return std::unexpected(key.error());
  std::error_code ec;
  fs::remove(acc->path, ec);
  if (ec) return fail("remove " + acc->path.string() + ": " + ec.message());
  (void)Lock(acc->address);
  return {};
}

Result<void> KeyStore::Unlock(const Account& a, std::string_view passphrase, std::chrono::nanoseconds timeout) {
  auto key = GetDecryptedKey(a, passphrase);
  if (!key) return std::unexpected(key.error());
  // Taken only after the decryption, which can last a second or more at the standard cost.
  std::lock_guard lk(mu_);
  std::optional<Clock::time_point> expires;
  // A timeout of zero or less leaves expires empty, and the key then stays unlocked until Lock or
  // Delete.
  if (timeout.count() > 0) expires = Clock::now() + timeout;
  // Unlocking again replaces the earlier entry, deadline included, so the last call decides how
  // long the key stays usable.
  unlocked_.insert_or_assign(key->address, Unlocked{key->privateKey, expires});
  // One thread serves all keys. It is started under mu_, which expiryLoop needs first, so it
  // cannot look at the map before this call lets go.
  if (expires && !expirer_.joinable()) expirer_ = std::jthread([this](std::stop_token st) { expiryLoop(st); });
  cv_.notify_all();
  return {};
}

Result<void> KeyStore::Lock(const Address& a) {
  std::lock_guard lk(mu_);
  unlocked_.erase(a);  // PrivateKey wipes itself
  return {};
}

bool KeyStore::IsUnlocked(const Address& a) const { return unlockedKey(a).has_value(); }

std::optional<PrivateKey> KeyStore::unlockedKey(const Address& a) const {
  std::lock_guard lk(mu_);
  auto it = unlocked_.find(a);
  if (it == unlocked_.end()) return std::nullopt;
  // The deadline is tested on each use, so a key past it is refused even while its entry is still
  // in the map.
  if (it->second.expires && *it->second.expires <= Clock::now()) return std::nullopt;
  // Returns a copy, so signing runs without mu_. A Lock in the meantime does not stop a signature
  // that already has its copy.
  return it->second.key;
}

// Runs on the expirer thread and holds mu_ except while waiting. Each pass erases the entries past
// their deadline and notes the earliest deadline among the rest; keys without one are passed over.
void KeyStore::expiryLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    std::optional<Clock::time_point> next;
    auto now = Clock::now();
    for (auto it = unlocked_.begin(); it != unlocked_.end();) {
      if (it->second.expires && *it->second.expires <= now) {
        // erase gives the following entry, so the increment below must be skipped or one entry
        // would be missed.
        it = unlocked_.erase(it);
        continue;
      }
      if (it->second.expires && (!next || *it->second.expires < *next)) next = it->second.expires;
      ++it;
    }
    if (next)
      cv_.wait_until(lk, st, *next, [] { return false; });
    else
      cv_.wait(lk, st, [] { return false; });
  }
}

// Only the address selects the key here; the account's path is not looked at.
Result<Signature> KeyStore::SignHash(const Account& a, BytesView hash) const {
  auto k = unlockedKey(a.address);
  if (!k) return fail(kErrLocked);
  return Sign(hash, *k);
}

// Signs the Keccak-256 of the data as given, with no prefix. The unnamed text argument has no
// effect on the result.
Result<Signature> KeyStore::SignData(const Account& a, std::string_view, BytesView data) const {
  Hash32 h = keccak256(data);
  return SignHash(a, h);
}

Result<Transaction> KeyStore::SignTx(const Account& a, const Transaction& tx, std::optional<uint64_t> chainId) const {
  auto k = unlockedKey(a.address);
  if (!k) return fail(kErrLocked);
  // With a chain id the signature follows EIP-155, which puts the id into the signed hash and so
  // ties the transaction to that chain. Without one, the hash carries no chain.
  return (chainId ? Signer::eip155(*chainId) : Signer::homestead()).sign(tx, *k);
}

// Works whether or not the account is unlocked, at the price of a full key derivation for each
// call.
Result<Signature> KeyStore::SignHashWithPassphrase(const Account& a, std::string_view passphrase,
                                                   BytesView hash) const {
  auto key = GetDecryptedKey(a, passphrase);
  if (!key) return std::unexpected(key.error());
  return Sign(hash, key->privateKey);
}

Result<Transaction> KeyStore::SignTxWithPassphrase(const Account& a, std::string_view passphrase,
                                                   const Transaction& tx, std::optional<uint64_t> chainId) const {
  auto key = GetDecryptedKey(a, passphrase);
  if (!key) return std::unexpected(key.error());
  // The same choice of signer as in SignTx, so both ways must be kept in step.
  return (chainId ? Signer::eip155(*chainId) : Signer::homestead()).sign(tx, key->privateKey);
}

}  // namespace eth::accounts
