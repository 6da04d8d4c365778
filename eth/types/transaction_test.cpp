/*
 * Checks signing, sender recovery, RLP decoding and the base gas price of transactions. Most
 * signature checks start from the same unsigned transaction and fixed key, so encodings and hashes
 * can be compared with known values. Signed transactions go through encode and decode, and the
 * sender recovered must be the key's address. The refusal tables compare exact error messages, so
 * rewording an error breaks them.
 */
#include "eth/types/transaction.hpp"

#include <gtest/gtest.h>

#include "eth/common/hex.hpp"
#include "eth/common/keccak.hpp"

namespace eth {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed 0x literals.
Bytes hx(std::string_view s) { return *fromHex0x(s); }

// The worked example of the EIP-155 text: chain 1, key 0x4646...46.
Transaction exampleTx() {
  Transaction tx;
  tx.nonce = 9;
  tx.gasPrice = uint256(20000000000ULL);
  tx.gas = 21000;
  tx.to = HexToAddress("0x3535353535353535353535353535353535353535");
  tx.value = uint256(1000000000000000000ULL);
  return tx;
}
const PrivateKey& exampleKey() {
  static const PrivateKey k = *PrivateKey::fromHex("4646464646464646464646464646464646464646464646464646464646464646");
  return k;
}
constexpr const char* kExampleSigned =
    "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc2195"
    "fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";

}  // namespace

TEST(Transaction, Eip155ExampleSignsAndRecovers) {
  auto signer = Signer::eip155(1);
  EXPECT_EQ(signer.sigHash(exampleTx()).hex(), "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  auto tx = signer.sign(exampleTx(), exampleKey());
  ASSERT_TRUE(tx);
  EXPECT_EQ(toHex0x(tx->encode()), kExampleSigned);
  // V is 35 + 2 * chain id + the signature's parity bit: here 35 + 2 * 1 + 0 = 37, the 0x25 byte
  // in the encoding.
  EXPECT_EQ(tx->v, uint256(37));
  EXPECT_EQ(*tx->chainId(), uint256(1));

  auto back = Transaction::decode(hx(kExampleSigned));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *tx);
  EXPECT_EQ(back->hash(), Hash(keccak256(hx(kExampleSigned))));
  EXPECT_EQ(*signer.sender(*back), exampleKey().address());
  EXPECT_EQ(*recoverSender(*back), exampleKey().address());
  // Another chain's signer and the Homestead signer refuse it.
  EXPECT_EQ(Signer::eip155(2).sender(*back).error().message, kErrInvalidChainId);
  EXPECT_EQ(Signer::homestead().sender(*back).error().message, kErrInvalidChainId);
}

TEST(Transaction, HomesteadSignatureAndLargeChainId) {
  auto h = Signer::homestead().sign(exampleTx(), exampleKey());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->v == uint256(27) || h->v == uint256(28));
  EXPECT_FALSE(h->isProtected());
  // An EIP-155 signer still accepts V 27/28, and V selects the rule on recovery.
  EXPECT_EQ(*Signer::eip155(1).sender(*h), exampleKey().address());
  EXPECT_EQ(*recoverSender(*h), exampleKey().address());

  auto big = Signer::eip155(955301).sign(exampleTx(), exampleKey());
  ASSERT_TRUE(big);
  // 35 + 2 * 955301 = 1910637, or one more with the parity bit set, hence the lower bound. Such a
  // V needs several bytes, which the round trip must keep.
  EXPECT_GE(big->v, uint256(35 + 2 * 955301));
  auto round = Transaction::decode(big->encode());
  ASSERT_TRUE(round);
  EXPECT_EQ(*round->chainId(), uint256(955301));
  EXPECT_EQ(*recoverSender(*round), exampleKey().address());

  // Contract creation: empty "to".
  Transaction create = exampleTx();
  // This one is never signed: decode takes the form alone and needs no valid signature.
  create.to.reset();
  create.data = hx("0x6000");
  auto c = Transaction::decode(create.encode());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->isContractCreation());
}

TEST(Transaction, SenderRefusesBadSignatureValues) {
  auto tx = *Signer::eip155(1).sign(exampleTx(), exampleKey());
  const uint256 n = *uint256::fromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  struct Case { const char* name; uint256 v, r, s; const char* err; };
  // Each row spoils one value of a good signature. n - s is the mirrored signature, refused so
  // that a transaction has just one accepted s; r must lie in 1 to n - 1. V 39 is 35 + 2 * 2, so
  // it names chain 2, while 0 and 29 are neither 27/28 nor chain 1's 37/38 and give the same chain
  // error.
  for (auto& c : std::vector<Case>{
           {"high s", tx.v, tx.r, n - tx.s, kErrInvalidSig},
           {"zero r", tx.v, uint256(0), tx.s, kErrInvalidSig},
           {"r = n", tx.v, n, tx.s, kErrInvalidSig},
           {"v 39", uint256(39), tx.r, tx.s, kErrInvalidChainId},
           {"v 0", uint256(0), tx.r, tx.s, kErrInvalidChainId},
           {"v 29", uint256(29), tx.r, tx.s, kErrInvalidChainId},
       }) {
    Transaction bad = tx;
    bad.v = c.v, bad.r = c.r, bad.s = c.s;
    auto r = Signer::eip155(1).sender(bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.err) << c.name;
  }
}

TEST(Transaction, DecodeRefusals) {
  struct Case { const char* hex; const char* err; };
  // A list prefix is 0xc0 plus the payload length, so 0xc9 announces nine bytes: nine empty fields
  // from nonce to s. 0xca holds a tenth, and the last row has a byte after its list. In
  // 0xc480808081 the final 0x81 promises a byte that lies past the list's end.
  for (auto [h, err] : {
           Case{"0x01f8", kErrTxTypeNotSupported},
           Case{"0x02", kErrTxTypeNotSupported},
           Case{"0x80", "rlp: expected List"},
           Case{"0xc0", "rlp: too few elements (transaction nonce)"},
           Case{"0xc9808080808080808080", nullptr},  // all empty: valid form
           Case{"0xca80808080808080808080", "rlp: input list has too many elements"},
           Case{"0xc9008080808080808080", "rlp: non-canonical integer (leading zero bytes) (transaction nonce)"},
           Case{"0xc480808081", "rlp: element is larger than containing list (transaction to)"},
           Case{"0xcb80808082aabb8080808080", "rlp: input string too short for address (transaction to)"},
           Case{"0xc98080808080808080808080", "rlp: input contains more than one value"},
       }) {
    auto r = Transaction::decode(hx(h));
    if (!err) {
      EXPECT_TRUE(r) << h;
      continue;
    }
    ASSERT_FALSE(r) << h;
    EXPECT_EQ(r.error().message, err) << h;
  }
}

TEST(Transaction, IntrinsicGasIstanbul) {
  EXPECT_EQ(*IntrinsicGas({}, false), 21000u);
  EXPECT_EQ(*IntrinsicGas({}, true), 53000u);
  // Two zero bytes at 4 gas and two others at 16 give 21000 + 8 + 32 = 21040.
  EXPECT_EQ(*IntrinsicGas(hx("0x0001ff00"), false), 21000u + 2 * 4 + 2 * 16);
}

}  // namespace eth
