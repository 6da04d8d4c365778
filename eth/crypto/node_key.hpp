#pragma once
// The node key file: a secp256k1 private key as 64 lower-case hex digits with no line end. Written with mode
// 0600; a missing parent folder is created with mode 0700.
#include <filesystem>

#include "eth/common/error.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace eth {

Result<void> writeNodeKeyFile(const std::filesystem::path& file, const PrivateKey& key);
// Reads 64 hex digits (trailing white space tolerated). Errors: the file system's, "key file too short, want 64
// hex characters", "invalid character in key file", and the key validation's.
Result<PrivateKey> readNodeKeyFile(const std::filesystem::path& file);

}  // namespace eth
