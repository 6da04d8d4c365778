/*
 * Tests for key files: scrypt against a published vector, a round trip through EncryptKey and
 * DecryptKey, the exact error text for each kind of damage, and a folder of conformance files. The
 * damage tests start from a good file made by EncryptKey, parse it, change the JSON and read it
 * back. Since the texts are compared literally, rewording an error in the reader, or changing the
 * order of its checks, can break them.
 */
#include "eth/accounts/key_file.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "eth/common/hex.hpp"
#include "eth/common/test_fixtures.hpp"

namespace eth::accounts {
namespace {
constexpr uint64_t kTestN = 1 << 4;  // cheap scrypt for round trips
}

TEST(KeyFile, ScryptKnownAnswers) {
  // Only the refusal rows use this salt; the known answer has its own.
  auto salt1 = *fromHex("ab0c7876052600dd703518d6fc3fe8984592145b591fc8fb5c6d43190334ba19");
  // RFC 7914 test vector 2.
  EXPECT_EQ(toHex(*scryptKey("password", asBytes("NaCl"), 1024, 8, 16, 64)),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  // Each row breaks one rule: N below 2 (twice), N not a power of two, r of 0, p of 0, and an N of
  // 2^40, which would need 128 * 8 * 2^40 = 2^50 bytes.
  for (auto [n, r, p] : {std::tuple<uint64_t, uint32_t, uint32_t>{0, 8, 1}, {1, 8, 1}, {1000, 8, 1}, {16, 0, 1},
                         {16, 8, 0}, {1ULL << 40, 8, 1}}) {
    EXPECT_FALSE(scryptKey("x", salt1, n, r, p, 32)) << n << " " << r << " " << p;
  }
  // Costs past the bounds are refused at once, whichever of N, r and p carries them (p = 2^23 alone would
  // take a gigabyte and tens of seconds).
  for (auto [n, r, p] : {std::tuple<uint64_t, uint32_t, uint32_t>{1ULL << 22, 8, 1}, {2, 1, 1u << 23},
                         {1 << 14, 8, 1 << 10}, {2, 1u << 20, 1 << 8}}) {
    auto k = scryptKey("x", salt1, n, r, p, 32);
    ASSERT_FALSE(k) << n << " " << r << " " << p;
    EXPECT_EQ(k.error().message, "scrypt parameters too large");
  }
}

TEST(KeyFile, BoundedPbkdf2AndEmptyFields) {
  auto key = newKeyFromECDSA(PrivateKey::generate());
  auto good = nlohmann::json::parse(*EncryptKey(key, "pass", kTestN, 1));
  auto pbkdf2 = good;
  // Only the derivation part is swapped. The ciphertext and MAC still come from the scrypt file,
  // so this variant serves for expected failures, not for a successful read.
  pbkdf2["crypto"]["kdf"] = "pbkdf2";
  pbkdf2["crypto"]["kdfparams"] = {{"c", 0x7fffffff}, {"dklen", 32}, {"prf", "hmac-sha256"}, {"salt", "00"}};
  EXPECT_EQ(DecryptKey(pbkdf2.dump(), "pass").error().message, "pbkdf2 iteration count too large");
  // Empty salts and an empty ciphertext are read (and fail on the MAC, as any wrong file does).
  for (const char* kdf : {"scrypt", "pbkdf2"}) {
    auto j = kdf == std::string("scrypt") ? good : pbkdf2;
    j["crypto"]["kdfparams"]["salt"] = "";
    // Lowers the count to 16 so that the derivation runs quickly and the read gets as far as the
    // MAC.
    if (j["crypto"]["kdf"] == "pbkdf2") j["crypto"]["kdfparams"]["c"] = 16;
    // kErrDecrypt also shows that the derivation went through with an empty salt, because the MAC
    // is compared only after it.
    EXPECT_EQ(DecryptKey(j.dump(), "pass").error().message, kErrDecrypt) << kdf;
  }
  auto empty = good;
  empty["crypto"]["ciphertext"] = "";
  EXPECT_EQ(DecryptKey(empty.dump(), "pass").error().message, kErrDecrypt);
}

TEST(KeyFile, RoundTripAndFormat) {
  auto key = newKeyFromECDSA(PrivateKey::generate());
  // The fixed 4 and the [89ab] class match the version and variant bits that newUuidV4 forces.
  EXPECT_TRUE(std::regex_match(key.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key.id;
  EXPECT_NE(key.id, newUuidV4());
  auto text = EncryptKey(key, "pass", kTestN, 1);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["id"], key.id);
  EXPECT_EQ(j["address"], toHex(key.address.view()));
  EXPECT_EQ(j["crypto"]["cipher"], "aes-128-ctr");
  EXPECT_EQ(j["crypto"]["kdf"], "scrypt");
  EXPECT_EQ(j["crypto"]["kdfparams"]["n"], kTestN);
  EXPECT_EQ(j["crypto"]["kdfparams"]["r"], 8);
  EXPECT_EQ(j["crypto"]["kdfparams"]["p"], 1);
  // Read without the passphrase, as the address stands in the file in clear.
  EXPECT_EQ(*keyFileAddress(*text), key.address);

  auto back = DecryptKey(*text, "pass");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->privateKey, key.privateKey);
  EXPECT_EQ(back->address, key.address);
  EXPECT_EQ(back->id, key.id);
  EXPECT_EQ(DecryptKey(*text, "wrong").error().message, kErrDecrypt);
}

TEST(KeyFile, DamagedFilesGiveClearErrors) {
  auto key = newKeyFromECDSA(PrivateKey::generate());
  auto good = nlohmann::json::parse(*EncryptKey(key, "pass", kTestN, 1));
  // Edits a fresh copy of the good file, so the cases do not affect each other. Each edit must
  // make the read fail, because error() is taken without a check.
  auto with = [&](auto edit) {
    auto j = good;
    edit(j);
    return DecryptKey(j.dump(), "pass").error().message;
  };
  using J = nlohmann::json;
  // Does not go through the helper, which can only produce well-formed JSON.
  EXPECT_EQ(DecryptKey("{not json", "pass").error().message, "invalid key file: not a JSON object");
  EXPECT_EQ(with([](J& j) { j["version"] = 2; }), "unsupported key file version (want 3)");
  EXPECT_EQ(with([](J& j) { j.erase("crypto"); }), "invalid key file: no \"crypto\" object");
  EXPECT_EQ(with([](J& j) { j["crypto"]["cipher"] = "aes-128-cbc"; }), "cipher not supported: aes-128-cbc");
  EXPECT_EQ(with([](J& j) { j["crypto"]["kdf"] = "argon2"; }), "unsupported KDF: argon2");
  // Refused by the dklen check, which runs before the KDF is even chosen: 16 bytes would leave no
  // second half for the MAC key.
  EXPECT_EQ(with([](J& j) { j["crypto"]["kdfparams"]["dklen"] = 16; }), "invalid dklen 16");
  EXPECT_EQ(with([](J& j) { j["crypto"]["kdfparams"]["n"] = 1000; }), "invalid scrypt N: must be a power of two above 1");
  EXPECT_EQ(with([](J& j) { j["crypto"]["ciphertext"] = "zz"; }), "invalid hex in \"ciphertext\": invalid hex character");
  // One byte of valid hex, so it passes hexField and fails on the length.
  EXPECT_EQ(with([](J& j) { j["crypto"]["cipherparams"]["iv"] = "00"; }), "invalid iv length");
  // Sixty-four digits decode to 32 bytes, so this passes the length test and fails in the
  // comparison itself.
  EXPECT_EQ(with([](J& j) { j["crypto"]["mac"] = std::string(64, '0'); }), kErrDecrypt);
  EXPECT_EQ(with([](J& j) { j["crypto"]["kdfparams"].erase("salt"); }), "missing or invalid field \"salt\"");
}

TEST(KeyFileConformance, KeyStoreTests) {
  VYN_REQUIRE_ETHTESTS(root);
  int passed = 0, failed = 0;
  for (auto& file : testing::jsonFiles(root / "KeyStoreTests")) {
    // Kept in a named variable because items() refers to the document and must not outlive it.
    const auto doc = testing::loadJson(file);
    for (auto& [name, tc] : doc.items()) {
      std::string text = tc["json"].dump();
      auto key = DecryptKey(text, tc["password"].get<std::string>());
      bool ok = key && toHex(key->privateKey.view()) == tc["priv"].get<std::string>();
      // The same file with one character added to its passphrase must fail on the MAC. The &&
      // skips this second derivation when the first read has already failed.
      ok = ok && DecryptKey(text, tc["password"].get<std::string>() + "x").error().message == kErrDecrypt;
      ok ? ++passed : ++failed;
      EXPECT_TRUE(ok) << name << (key ? "" : ": " + key.error().message);
    }
  }
  std::cout << "KeyStoreTests: " << passed << " passed, " << failed << " failed\n";
  // Without this, a folder with no test files would count as a success.
  EXPECT_GT(passed, 0);
}

}  // namespace eth::accounts
