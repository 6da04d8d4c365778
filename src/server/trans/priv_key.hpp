#pragma once
// The private key of an encrypted key file (keystore JSON, version 3).
#include <string_view>

#include "eth/crypto/secp256k1.hpp"
#include "src/errors/errors.hpp"

namespace vyn::server::trans {

// Reads the whole file (the file system's error for a missing or unreadable file, an empty path included)
// and decrypts it with the passphrase (the keystore's error, e.g. for a wrong passphrase).
errors::Result<eth::PrivateKey> GetPrivKey(std::string_view keyFile, std::string_view passphrase);

}  // namespace vyn::server::trans
