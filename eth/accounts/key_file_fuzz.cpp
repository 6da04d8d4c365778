// Key files (version 3 JSON): the declared address, and decryption with the passphrase "fuzz" when the file
// asks for little key-derivation work (what it may ask is bounded far above what a fuzzing run can spend).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "eth/accounts/key_file.hpp"

namespace {

// Whether the file's key derivation is cheap enough to run here: scrypt N·r·p up to 2^12, PBKDF2 up to 2^12
// rounds. Anything unreadable counts as cheap: the reader must refuse it before deriving.
bool cheap(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return true;
  const nlohmann::json* crypto = j.contains("crypto") ? &j["crypto"] : j.contains("Crypto") ? &j["Crypto"] : nullptr;
  if (!crypto || !crypto->is_object() || !crypto->contains("kdfparams")) return true;
  const auto& p = (*crypto)["kdfparams"];
  if (!p.is_object()) return true;
  auto num = [&](const char* k) -> double {
    return p.contains(k) && p[k].is_number() ? p[k].get<double>() : 1.0;
  };
  return num("n") * num("r") * num("p") <= 4096 && num("c") <= 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)eth::accounts::keyFileAddress(text);
  if (cheap(text)) (void)eth::accounts::DecryptKey(text, "fuzz");
  return 0;
}
