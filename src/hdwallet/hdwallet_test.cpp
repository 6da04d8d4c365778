/*
 * Compares the wallet code with outside references at each stage: published vectors for mnemonics,
 * seeds and key derivation, the Python mnemonic package for random entropy, and a stored ethers
 * fixture for accounts and node keys. The last test covers what the references leave out, namely
 * generated mnemonics, the default account count and the effect of a changed blank. Most of it
 * needs the data files under the two configured directories, and the Python comparison skips
 * itself when the package is missing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "eth/common/hex.hpp"
#include "src/hdwallet/bip32.hpp"
#include "src/hdwallet/bip39.hpp"
#include "src/hdwallet/wallet.hpp"

namespace vyn::hdwallet {
namespace {

using nlohmann::json;

// A file that cannot be opened is recorded with its path but does not stop the test here; parsing
// the empty stream then throws.
json readJson(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  return json::parse(in);
}

std::string hexOf(const Seed& s) { return eth::toHex(eth::BytesView(s.data(), s.size())); }

// The published BIP-39 vectors: entropy to words, words and "TREZOR" to seed, seed to BIP-32 master key.
TEST(Bip39, PublishedVectors) {
  auto v = readJson(std::string(VYN_SHARED_DIR) + "/ref/bips/bip-0039-vectors.json");
  // Without this check, indexing a missing key would insert a null value and the loop would run
  // over nothing.
  ASSERT_TRUE(v.contains("english"));
  int n = 0;
  // A row holds the entropy in hex, the words, the seed in hex and the master key text, in that
  // order.
  for (auto& row : v["english"]) {
    SCOPED_TRACE(row[1].get<std::string>());
    auto entropy = eth::fromHex(row[0].get<std::string>());
    ASSERT_TRUE(entropy);
    auto words = EntropyToMnemonic(*entropy);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, row[1].get<std::string>());
    auto seed = MnemonicToSeed(row[1].get<std::string>(), "TREZOR");
    EXPECT_EQ(hexOf(seed), row[2].get<std::string>());
    auto master = NewMasterKey(seed);
    ASSERT_TRUE(master);
    EXPECT_EQ(master->String(), row[3].get<std::string>());
    ++n;
  }
  // Guards against a shortened vector file, which would otherwise pass with fewer rows.
  EXPECT_EQ(n, 24);
  // 15 bytes is below the minimum; 18 lies within the range but is not a multiple of four.
  EXPECT_FALSE(EntropyToMnemonic(eth::Bytes(15)));
  EXPECT_FALSE(EntropyToMnemonic(eth::Bytes(18)));
}

// BIP-32 test vector 1: the chain m/0H/1/2H/2/1000000000 from seed 000102...0f.
TEST(Bip32, PublishedDerivationChain) {
  auto seed = *eth::fromHex("000102030405060708090a0b0c0d0e0f");
  auto k = NewMasterKey(seed);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->String(),
            "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi");
  // Each text belongs to the child of the key in the row before, so one wrong step would spoil the
  // rows after it. The indexes mix hardened and ordinary ones and so run both ways in which Child
  // fills its HMAC input.
  const std::pair<uint32_t, const char*> steps[] = {
      {kHardened + 0, "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ7"},
      {1, "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8MSY3H2EU4pWcQDnRnrVA1xe8fs"},
      {kHardened + 2, "xprv9z4pot5VBttmtdRTWfWQmoH1taj2axGVzFqSb8C9xaxKymcFzXBDptWmT7FwuEzG3ryjH4ktypQSAewRiNMjANTtpgP4mLTj34bhnZX7UiM"},
      {2, "xprvA2JDeKCSNNZky6uBCviVfJSKyQ1mDYahRjijr5idH2WwLsEd4Hsb2Tyh8RfQMuPh7f7RtyzTtdrbdqqsunu5Mm3wDvUAKRHSC34sJ7in334"},
      {1000000000, "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu76"},
  };
  for (auto& [index, want] : steps) {
    k = Child(*k, index);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->String(), want);
  }
}

// Our mnemonics and seeds against those of the python-mnemonic package (the reference implementation),
// for random entropy of every allowed length and a passphrase.
TEST(Bip39, AgreesWithPythonMnemonic) {
  if (std::system("/usr/bin/python3 -c 'import mnemonic' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-mnemonic is not installed";
  // The fixed seed gives the same entropy on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  json cases = json::array();
  std::vector<std::string> ours, seeds;
  for (int i = 0; i < 20; ++i) {
    // i % 5 steps through 16, 20, 24, 28 and 32 bytes, so 20 rounds try each allowed length four
    // times.
    eth::Bytes e(16 + 4 * (i % 5));
    for (auto& b : e) b = uint8_t(rng());
    auto m = EntropyToMnemonic(e);
    ASSERT_TRUE(m);
    ours.push_back(*m);
    seeds.push_back(hexOf(MnemonicToSeed(*m, "pass " + std::to_string(i))));
    cases.push_back({eth::toHex(e), "pass " + std::to_string(i)});
  }
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/bip39_cases.json", out = dir + "/bip39_python.json";
  std::ofstream(in) << cases.dump();
  // The script gets the case file and the result file as its two arguments. It stands in double
  // quotes for the shell, so its own strings use single quotes. For each case it returns the words
  // and the seed in hex, in the order of the input.
  std::string cmd = "/usr/bin/python3 -c \"import json,sys\nfrom mnemonic import Mnemonic\nm=Mnemonic('english')\n"
                    "r=[]\nfor e,p in json.load(open(sys.argv[1])):\n  w=m.to_mnemonic(bytes.fromhex(e))\n"
                    "  r.append([w, Mnemonic.to_seed(w,p).hex()])\njson.dump(r,open(sys.argv[2],'w'))\" " +
                    in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto py = readJson(out);
  // Must be fatal, because the loop below indexes both lists by the same position.
  ASSERT_EQ(py.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], py[i][0].get<std::string>());
    EXPECT_EQ(seeds[i], py[i][1].get<std::string>());
  }
}

// Accounts at m/44'/60'/0'/0/i and node keys at m/44'/60'/0'/0/i/0 equal what ethers derives.
TEST(Wallet, AccountsEqualTheEthersFixture) {
  auto fx = readJson(std::string(VYN_SOURCE_DIR) + "/src/hdwallet/testdata/ethers_accounts.json");
  ASSERT_GE(fx.size(), 5u);
  for (auto& m : fx) {
    SCOPED_TRACE(m["mnemonic"].get<std::string>());
    auto w = NewWallet(m["mnemonic"].get<std::string>(), 10);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Path, "m/44H/60H/0H/0/0");
    ASSERT_EQ(w->Accounts.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
      const auto& want = m["accounts"][i];
      EXPECT_EQ(eth::toChecksumHex(w->Accounts.at(i).Address), want["address"].get<std::string>());
      EXPECT_EQ(eth::toHex0x(w->Accounts.at(i).PrivateKey.view()), want["privateKey"].get<std::string>());
      // The lookup runs the other way, from address to index, and must agree with the key under
      // which the account is stored.
      EXPECT_EQ(w->GetAddressIndex(w->Accounts.at(i).Address), int64_t(i));
    }
    // The two GenerateChild calls supply the last two parts of the node path, i and then 0, so a
    // node key lies one level below the account of the same index.
    for (uint32_t i = 0; i < 3; ++i) {
      auto acct = GenerateChild(w->MasterKey, i);
      ASSERT_TRUE(acct);
      auto node = GenerateChild(*acct, 0);
      ASSERT_TRUE(node);
      auto e = GetECDSA(*node);
      ASSERT_TRUE(e);
      EXPECT_EQ(eth::toHex0x(e->PrivateKey.view()), m["nodeKeys"][i].get<std::string>());
    }
  }
}

TEST(Wallet, GeneratedMnemonicDefaultsAndTextSensitivity) {
  // An injected source makes the generated words predictable.
  auto fixed = [](std::span<uint8_t> b) -> errors::Result<void> {
    // Sixteen zero bytes make eleven groups of value 0, "abandon". The twelfth group is seven zero
    // bits followed by the four checksum bits 0011, which is 3, the position of "about".
    std::fill(b.begin(), b.end(), 0);
    return {};
  };
  auto w = NewWallet("", 0, fixed);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Mnemonic, "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  // The count of 0 passed above yields ten accounts, with indexes 0 to 9.
  EXPECT_EQ(w->Accounts.size(), 10u);
  EXPECT_EQ(w->Accounts.rbegin()->first, 9u);
  EXPECT_EQ(w->Path, "m/44H/60H/0H/0/0");

  // No source is passed, so the system one is used and only the number of words can be predicted.
  auto fresh = NewWallet("", 0);
  ASSERT_TRUE(fresh);
  std::istringstream words(fresh->Mnemonic);
  EXPECT_EQ(std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()), 12);

  // Asking for fewer accounts must not change the ones derived: account 2 is the same whether
  // three or ten are made.
  auto again = NewWallet(w->Mnemonic, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Accounts.size(), 3u);
  EXPECT_EQ(again->Path, "m/44H/60H/0H/0/0");
  EXPECT_EQ(again->Accounts.at(2).Address, w->Accounts.at(2).Address);
  // The text is used as it stands: an extra blank is another seed.
  std::string spaced = w->Mnemonic;
  // Doubles the first blank, which leaves the words alone but changes the bytes that the seed is
  // computed from.
  spaced.insert(spaced.find(' '), " ");
  auto other = NewWallet(spaced, 3);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Accounts.at(0).Address, w->Accounts.at(0).Address);
  // An address that the wallet does not hold gives -1, which cannot be mistaken for an index.
  EXPECT_EQ(w->GetAddressIndex(other->Accounts.at(0).Address), -1);
}

}  // namespace
}  // namespace vyn::hdwallet
