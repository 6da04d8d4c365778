/*
 * Loads an encrypted key file whole and decrypts it in memory; a failed open reports the path and
 * the system's reason, a failed decryption the keystore's own message.
 */
#include "src/server/trans/priv_key.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "eth/accounts/key_file.hpp"

namespace vyn::server::trans {

errors::Result<eth::PrivateKey> GetPrivKey(std::string_view keyFile, std::string_view passphrase) {
  std::string path(keyFile);
  // Binary mode passes the bytes on as stored, without converting line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::Str("open " + path + ": " + std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(errors::Str("read " + path + ": " + std::strerror(errno)));
  auto key = eth::accounts::DecryptKey(ss.str(), passphrase);
  if (!key) return std::unexpected(errors::Str(key.error().message));
  return key->privateKey;
}

}  // namespace vyn::server::trans
