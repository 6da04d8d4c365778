/*
 * Checks the text and byte forms of KID: NewKID builds values, String and KFromString carry them
 * to text and back, and AssertCode, FromString and Validate run on matching and mismatching codes.
 * The keys:: twin gets the same input, so a change to one library that the other does not follow
 * fails here. Error texts are compared whole, so rewording one breaks these tests.
 */
#include "src/format/kid.hpp"

#include <gtest/gtest.h>

#include "src/format/keys/keys.hpp"

namespace vyn::format {
namespace {

std::string msg(const errors::Err& e) { return errors::message(e); }

}  // namespace

TEST(KID, TextForms) {
  // The leading zero byte is the point of this input: Base58 writes it as a leading "1", and a
  // codec treating the bytes as a plain number would lose it.
  const KID k = NewKID(SymmetricKey, eth::Bytes{0, 1, 2, 250});
  EXPECT_EQ(k.Code(), SymmetricKey);
  EXPECT_EQ(eth::Bytes(k.Bytes().begin(), k.Bytes().end()), (eth::Bytes{0, 1, 2, 250}));
  const std::string text = k.String();
  EXPECT_EQ(text.substr(0, 4), "kpsy");
  EXPECT_EQ(k.MarshalText(), text);
  auto back = KFromString(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  EXPECT_TRUE(k.Is(text));
  // The same Base58 text under another known prefix parses, but with code 7 instead of 6; "bogus"
  // fails earlier, at its prefix.
  EXPECT_FALSE(k.Is("kpsk" + text.substr(4)));
  EXPECT_FALSE(k.Is("bogus"));

  // The identifiers library's twin prints the same texts and reads them back.
  const auto twin = keys::NewKID(keys::SymmetricKey, eth::Bytes{0, 1, 2, 250});
  EXPECT_EQ(twin.String(), text);
  auto twinBack = keys::KFromString(text);
  ASSERT_TRUE(twinBack);
  EXPECT_EQ(twinBack->raw(), k.raw());

  // Only the code byte: no text. "kp__" and a Base58 "1": one zero byte.
  EXPECT_EQ(KID(eth::Bytes{6}).String(), "");
  EXPECT_EQ(KID().String(), "");
  auto one = KFromString("kp__1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->raw(), (eth::Bytes{1, 0}));

  // A code outside the table prints as "kunk" and reads back as code 0.
  const KID odd = NewKID(KeyCode(200), eth::Bytes{9, 9});
  EXPECT_EQ(odd.String().substr(0, 4), "kunk");
  auto oddBack = KFromString(odd.String());
  ASSERT_TRUE(oddBack);
  EXPECT_EQ(oddBack->Code(), KUNKNOWN);
  // The key bytes agree, but the code byte came back as 0 instead of 200.
  EXPECT_NE(*oddBack, odd);
}

TEST(KID, ParseErrors) {
  // In turn: no text, a prefix without key text, "0" which Base58 lacks, two prefixes outside the
  // table, and a text shorter than a prefix.
  for (const char* bad : {"", "kp__", "kpsy0abc", "kupk2xyz", "zzzz2xyz", "kp_"}) {
    SCOPED_TRACE(bad);
    auto r = KFromString(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(msg(r.error()), std::string("invalid KID string: ") + bad);
  }
  KID k = NewKID(Primary, eth::Bytes{1});
  const KID before = k;
  EXPECT_EQ(msg(k.UnmarshalText("kp__")), "invalid KID string: kp__");
  EXPECT_EQ(k, before);
  EXPECT_EQ(k.UnmarshalText("kpsy2"), nullptr);
  EXPECT_EQ(k.Code(), SymmetricKey);
}

TEST(KID, CodeChecksAndValidation) {
  const KID symm = NewKID(SymmetricKey, eth::Bytes{1, 2});
  EXPECT_EQ(symm.AssertCode(SymmetricKey), nullptr);
  EXPECT_EQ(msg(symm.AssertCode(PrimSecretKey)), "ID Code check invalid: expected kpsk, actual kpsy");
  // Prefix gives "" for the unknown code 99, while the actual side of the message names an unknown
  // code "kunk", as the check of code 77 below shows.
  EXPECT_EQ(msg(symm.AssertCode(KeyCode(99))), "ID Code check invalid: expected , actual kpsy");
  EXPECT_EQ(KID().AssertCode(KUNKNOWN), nullptr);
  EXPECT_EQ(msg(NewKID(KeyCode(77), eth::Bytes{1}).AssertCode(Primary)),
            "ID Code check invalid: expected kp__, actual kunk");

  auto [parsed, err] = PrimSecretKey.FromString(symm.String());
  EXPECT_EQ(parsed, symm);  // a mismatch keeps the parsed key
  EXPECT_EQ(msg(err), "ID Code check invalid: expected kpsk, actual kpsy");
  auto [none, parseErr] = SymmetricKey.FromString("nope!");
  EXPECT_TRUE(none.IsNil());
  EXPECT_EQ(msg(parseErr), "invalid KID string: nope!");

  // 193 key bytes and the code byte make the required 194.
  eth::Bytes point(193, 1);
  point[0] = 0x04;
  EXPECT_TRUE(NewKID(TgtPublicKey, point).Validate());
  EXPECT_FALSE(NewKID(TgtPublicKey, eth::BytesView(point).subspan(1)).Validate());  // 193 bytes in all
  point[0] = 0x02;
  EXPECT_FALSE(NewKID(TgtPublicKey, point).Validate());
  EXPECT_TRUE(NewKID(EthPublicKey, eth::Bytes{2, 3}).Validate());
  EXPECT_FALSE(KID().Validate());
}

}  // namespace vyn::format
