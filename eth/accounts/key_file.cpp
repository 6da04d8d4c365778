/*
 * Writes and reads encrypted key files, going from a passphrase to a derived key, and from its two
 * 16-byte halves to a cipher key and a MAC key. EncryptKey draws a fresh salt and IV, derives,
 * encrypts, then computes the MAC over the ciphertext. DecryptKey checks the JSON's structure,
 * derives with the file's own parameters, compares the MAC and only then decrypts. Derived and
 * decrypted bytes are held under a Wipe guard, which clears them on every way out of these two
 * functions.
 */
#include "eth/accounts/key_file.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth::accounts {
namespace {

using nlohmann::json;

// Wipes a byte buffer when it goes out of scope (derived keys, decrypted keys).
struct Wipe {
  // Holds a reference, so the guard must be declared after the buffer it wipes: destruction runs
  // in reverse order, and the bytes are cleared before their memory is released.
  Bytes& b;
  ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
};

void randomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) std::terminate();  // no randomness: nothing safe to do
}

// Counter mode XORs a key stream into the input, so the same call encrypts and decrypts, and the
// output is as long as the input.
Result<Bytes> aes128Ctr(BytesView key, BytesView iv, BytesView in) {
  if (key.size() != 16 || iv.size() != 16) return fail("invalid cipher parameters");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail("cipher unavailable");
  Bytes out(in.size());
  int len = 0, fin = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  // Freed before the result is looked at, so that the failure return does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("aes-128-ctr failed");
  return out;
}

// Reads bytes 16 to 31 of the derived key, so it needs at least 32 of them. deriveKey's dklen
// check and the fixed length in EncryptKey see to that.
Hash32 macOf(BytesView derived, BytesView ciphertext) {
  Keccak256 k;
  k.update(derived.subspan(16, 16)).update(ciphertext);
  return k.finish();
}

// Reads a hex field of an object.
Result<Bytes> hexField(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return fail(std::string("missing or invalid field \"") + name + "\"");
  auto b = fromHex(it->get<std::string>());
  if (!b) return fail(std::string("invalid hex in \"") + name + "\": " + b.error());
  return std::move(*b);
}

Result<uint64_t> intField(const json& obj, const char* name) {
  auto it = obj.find(name);
  // A number above 2^63 - 1 turns negative as int64_t and is refused along with the truly negative
  // ones.
  if (it == obj.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
    return fail(std::string("missing or invalid field \"") + name + "\"");
  return it->get<uint64_t>();
}

Result<Bytes> deriveKey(const json& crypto, std::string_view pass) {
  auto kdfIt = crypto.find("kdf");
  auto paramsIt = crypto.find("kdfparams");
  if (kdfIt == crypto.end() || !kdfIt->is_string() || paramsIt == crypto.end() || !paramsIt->is_object())
    return fail("missing key derivation parameters");
  const json& params = *paramsIt;
  auto salt = hexField(params, "salt");
  if (!salt) return std::unexpected(salt.error());
  auto dklen = intField(params, "dklen");
  if (!dklen) return std::unexpected(dklen.error());
  // The cipher key and the MAC key are the two halves of the first 32 bytes.
  if (*dklen < 32 || *dklen > 1024) return fail("invalid dklen " + std::to_string(*dklen));
  std::string kdf = kdfIt->get<std::string>();
  if (kdf == "scrypt") {
    auto n = intField(params, "n"), r = intField(params, "r"), p = intField(params, "p");
    if (!n || !r || !p) return fail("missing or invalid scrypt parameters");
    // Must come before the casts below, which would cut a value such as 2^32 + 8 down to 8.
    if (*r > 0xffffffffULL || *p > 0xffffffffULL) return fail("invalid scrypt parameters");
    return scryptKey(pass, *salt, *n, uint32_t(*r), uint32_t(*p), size_t(*dklen));
  }
  if (kdf == "pbkdf2") {
    auto prf = params.find("prf");
    if (prf == params.end() || !prf->is_string() || prf->get<std::string>() != "hmac-sha256")
      return fail("unsupported PBKDF2 PRF: " + (prf != params.end() && prf->is_string() ? prf->get<std::string>() : ""));
    auto c = intField(params, "c");
    if (!c || *c == 0 || *c > 0x7fffffffULL) return fail("invalid pbkdf2 iteration count");
    Bytes out(*dklen);
    if (PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), salt->data(), int(salt->size()), int(*c), EVP_sha256(),
                          int(out.size()), out.data()) != 1)
      return fail("pbkdf2 failed");
    return out;
  }
  return fail("unsupported KDF: " + kdf);
}

}  // namespace

Result<Bytes> scryptKey(std::string_view pass, BytesView salt, uint64_t n, uint32_t r, uint32_t p, size_t len) {
  // A power of two has a single bit set, so clearing the lowest one leaves nothing: 16 & 15 is 0,
  // but 1000 & 999 is 992.
  if (n < 2 || (n & (n - 1)) != 0) return fail("invalid scrypt N: must be a power of two above 1");
  // A zero r has to be refused here because the next check divides by it. The product is taken in
  // 64 bits, where two 32-bit factors cannot overflow.
  if (r == 0 || p == 0 || uint64_t(r) * p >= (1ULL << 30)) return fail("invalid scrypt r or p");
  // Memory is 128 * r * N bytes; refuse more than 2 GiB (no sensible key file asks for it) rather than
  // exhaust memory.
  if (n > (1ULL << 31) / (128ULL * r)) return fail("scrypt parameters too large");
  if (sodium_init() < 0) return fail("scrypt unavailable");
  Bytes out(len);
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(), salt.data(),
                                            salt.size(), n, r, p, out.data(), out.size()) != 0)
    return fail("scrypt failed");
  return out;
}

std::string newUuidV4() {
  uint8_t u[16];
  randomBytes(u, 16);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. A random 0xab in byte 6 turns into 0x4b, and 0xff in byte 8 into 0xbf.
  u[6] = uint8_t((u[6] & 0x0f) | 0x40);
  u[8] = uint8_t((u[8] & 0x3f) | 0x80);
  std::string h = toHex(BytesView(u, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Key newKeyFromECDSA(const PrivateKey& k) { return Key{newUuidV4(), k.address(), k}; }

Result<std::string> EncryptKey(const Key& key, std::string_view pass, uint64_t scryptN, uint32_t scryptP) {
  constexpr uint32_t kR = 8;
  Bytes salt(32), iv(16);
  // With a new salt and IV for each call, encrypting one key twice under one passphrase gives
  // different files, and no key stream is used twice.
  randomBytes(salt.data(), salt.size());
  randomBytes(iv.data(), iv.size());
  auto derived = scryptKey(pass, salt, scryptN, kR, scryptP, 32);
  if (!derived) return std::unexpected(derived.error());
  // Set up as soon as the derived key exists, so the error return just below wipes it too.
  Wipe w{*derived};
  auto ct = aes128Ctr(BytesView(*derived).subspan(0, 16), iv, key.privateKey.view());
  if (!ct) return std::unexpected(ct.error());
  Hash32 mac = macOf(*derived, *ct);
  json j = json::object();
  j["address"] = toHex(key.address.view());
  j["crypto"] = {{"cipher", "aes-128-ctr"},
                 {"ciphertext", toHex(*ct)},
                 {"cipherparams", {{"iv", toHex(iv)}}},
                 {"kdf", "scrypt"},
                 {"kdfparams", {{"dklen", 32}, {"n", scryptN}, {"p", scryptP}, {"r", kR}, {"salt", toHex(salt)}}},
                 {"mac", toHex(mac)}};
  j["id"] = key.id;
  j["version"] = 3;
  return j.dump();
}

Result<Key> DecryptKey(std::string_view text, std::string_view pass) {
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line
  // tests.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail("invalid key file: not a JSON object");
  auto ver = j.find("version");
  if (ver == j.end() || !ver->is_number_integer() || ver->get<int64_t>() != 3)
    return fail("unsupported key file version (want 3)");
  auto cr = j.find("crypto");
  // The capitalised name is tried only when the lower-case one is absent.
  if (cr == j.end()) cr = j.find("Crypto");
  if (cr == j.end() || !cr->is_object()) return fail("invalid key file: no \"crypto\" object");
  const json& crypto = *cr;
  auto cipher = crypto.find("cipher");
  if (cipher == crypto.end() || !cipher->is_string() || cipher->get<std::string>() != "aes-128-ctr")
    return fail("cipher not supported: " +
                (cipher != crypto.end() && cipher->is_string() ? cipher->get<std::string>() : std::string()));
  auto ct = hexField(crypto, "ciphertext");
  if (!ct) return std::unexpected(ct.error());
  auto mac = hexField(crypto, "mac");
  if (!mac) return std::unexpected(mac.error());
  auto cp = crypto.find("cipherparams");
  if (cp == crypto.end() || !cp->is_object()) return fail("missing or invalid field \"cipherparams\"");
  auto iv = hexField(*cp, "iv");
  if (!iv) return std::unexpected(iv.error());
  // Tested ahead of deriveKey, the costly step, so a malformed file fails without paying for it.
  if (iv->size() != 16) return fail("invalid iv length");
  std::string id;
  // The id is optional: a file without one, or with one that is no string, gives a Key with an
  // empty id.
  if (auto it = j.find("id"); it != j.end() && it->is_string()) id = it->get<std::string>();

  auto derived = deriveKey(crypto, pass);
  if (!derived) return std::unexpected(derived.error());
  Wipe w{*derived};
  Hash32 want = macOf(*derived, *ct);
  // The MAC has to be settled before decrypting, because counter mode reports no error for a wrong
  // key and would just give other bytes. The length test comes first since the comparison reads 32
  // bytes from both sides. CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (mac->size() != 32 || CRYPTO_memcmp(want.data(), mac->data(), 32) != 0) return fail(kErrDecrypt);
  auto plain = aes128Ctr(BytesView(*derived).subspan(0, 16), *iv, *ct);
  if (!plain) return std::unexpected(plain.error());
  Wipe wp{*plain};
  auto pk = PrivateKey::fromBytes(*plain);
  if (!pk) return fail("invalid key in key file: " + pk.error().message);
  // Computed from the decrypted key, not read from the "address" field. The two are not compared
  // here; KeyStore::GetDecryptedKey does that.
  Address addr = pk->address();
  return Key{std::move(id), addr, *pk};
}

Result<Address> keyFileAddress(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("invalid key file: not a JSON object");
  auto it = j.find("address");
  if (it == j.end() || !it->is_string()) return fail("key file has no address");
  auto a = parseAddress(it->get<std::string>());
  if (!a) return fail("key file has an invalid address");
  return *a;
}

}  // namespace eth::accounts
