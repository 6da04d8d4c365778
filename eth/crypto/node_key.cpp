/*
 * Saves a private key to disk and loads it back. Writing puts the whole text into a temporary file
 * beside the target and then renames it, so an interrupted write leaves an earlier key file as it
 * was. Reading trims the end, checks length and digits itself, and leaves the range check to
 * PrivateKey::fromHex.
 */
#include "eth/crypto/node_key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "eth/common/hex.hpp"

namespace eth {
namespace fs = std::filesystem;

Result<void> writeNodeKeyFile(const fs::path& file, const PrivateKey& key) {
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      // Parents above the key's own folder get the usual mode; the key's folder is private.
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      // EEXIST is accepted because another process may create the folder after the check above.
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("create " + dir.string() + ": " + std::strerror(errno));
    }
  }
  std::string hex = toHex(key.view());
  // The temporary file shares the target's folder because rename cannot cross file systems;
  // a/nodekey gives a/.nodekey.tmp- plus six characters filled in by mkstemp.
  std::string tmp = ((dir.empty() ? fs::path(".") : dir) / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("write " + file.string() + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, hex.data(), hex.size()) == ssize_t(hex.size()) && ::fsync(fd) == 0;
  int err = errno;
  // close stands left of && so that the descriptor is released even after a failed write.
  ok = (::close(fd) == 0) && ok;
  OPENSSL_cleanse(hex.data(), hex.size());
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("write " + file.string() + ": " + std::strerror(err ? err : EIO));
  }
  return {};
}

Result<PrivateKey> readNodeKeyFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + file.string() + ": " + std::strerror(errno));
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return fail("read " + file.string() + ": " + std::strerror(errno));
  std::string_view s(buf, size_t(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  Result<PrivateKey> out = fail("key file too short, want 64 hex characters");
  if (s.size() == 64) {
    bool hex = true;
    for (char c : s) hex = hex && hexDigit(c) >= 0;
    out = hex ? PrivateKey::fromHex(s) : Result<PrivateKey>(fail("invalid character in key file"));
  } else if (s.size() > 64) {
    out = fail("key file too long, want 64 hex characters");
  }
  // s points into buf, so the wipe must wait until out holds its own copy.
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

}  // namespace eth
