/*
 * Pins down the text that Explain produces. The unsigned token is compared in full, which fixes
 * the column widths and row order, while the longer outputs are split into lines and searched for
 * particular rows. Tokens are built with New or the shared helpers, and the legacy one goes
 * through Encode and FromString first, so that its sizes come from reading a text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "src/format/authtoken/test_tokens.hpp"

namespace vyn::format::authtoken {
namespace {

using namespace testing;

// A final newline adds no empty entry, so back() is the last row written.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Explain, UnsignedJSONToken) {
  auto t = New(Types.Anonymous(), Formats.Json(), SigTypes.Unsigned());
  t->SID = kSpace;
  const std::string text = t->String();
  // The JSON block lists the zero hash, zero address and empty times, although the payload holds
  // only the space id: 8 characters before it, 32 for the id and 2 after it make the 42 bytes in
  // the table.
  const std::string want = text +
                           "\n"
                           "{\n"
                           "  \"txh\": "
                           "\"0x0000000000000000000000000000000000000000000000000000000000000000\","
                           "\n"
                           "  \"adr\": \"0x0000000000000000000000000000000000000000\",\n"
                           "  \"spc\": \"ispc28i3j8hNYVbxUrCEgM7xaZSAUh8t\",\n"
                           "  \"iat\": \"\",\n"
                           "  \"exp\": \"\"\n"
                           "}\n"
                           "TOKEN                   64b  PREFIX + BODY | " +
                           text +
                           "\n"
                           "PREFIX                   6b  aanuj_ | aan=anonymous u=unsigned j_=json\n"
                           "BODY                    58b  base58(SIGNATURE + PAYLOAD)\n"
                           "SIGNATURE + PAYLOAD     42b  42b * 138 / 100 + 1 = 58b (>= 58b)\n"
                           "SIGNATURE                    \n"
                           "PAYLOAD                 42b  json\n"
                           "json                    42b  "
                           "{\"spc\":\"ispc28i3j8hNYVbxUrCEgM7xaZSAUh8t\"}\n";
  EXPECT_EQ(t->Explain(), want);
  EXPECT_EQ(Explain(nullptr), "token is nil");
}

TEST(Explain, ClientTokenWithEmbeddedToken) {
  auto c = validToken(Types.Client(), Formats.CborCompressed());
  auto ls = lines(c->Explain());
  // The long TOKEN description is cut to 100 columns.
  auto token = std::find_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("TOKEN "); });
  ASSERT_NE(token, ls.end());
  // Counting bytes works here because the row is plain ASCII: 97 characters of the description and
  // three dots.
  EXPECT_EQ(token->size(),
            29u + 100u);  // indent, label, size columns, then 100 columns
  EXPECT_TRUE(token->ends_with("..."));
  const std::vector<std::string> labels{"SIGNATURE + PAYLOAD", "SIGNATURE", "PAYLOAD", "TOKENDATA", "cbor", "EMBEDDED"};
  auto it = std::find_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("SIGNATURE + PAYLOAD"); });
  // The rows must follow one another directly, as the iterator moves one line per label. That also
  // tells SIGNATURE from SIGNATURE + PAYLOAD, which begins the same way.
  for (const auto& label : labels) {
    ASSERT_NE(it, ls.end());
    EXPECT_TRUE(it->starts_with(label + " ")) << *it;
    ++it;
  }
  EXPECT_NE(std::find(ls.begin(), ls.end(),
                      "    PREFIX                   6b  ascsj_ | "
                      "asc=state-channel s=ES256K j_=json"),
            ls.end());
  // The full token-data line is never cut; CBOR shows mostly placeholders.
  auto cbor = std::find_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("cbor "); });
  EXPECT_NE(cbor->find("\xe2\x80\xa7"), std::string::npos);
  // The embedded state-channel token is in JSON, so its data row has a different label from the
  // outer CBOR row.
  auto json = std::find_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("    json "); });
  ASSERT_NE(json, ls.end());
  EXPECT_GT(json->size(), 130u);
}

TEST(Explain, LegacyAndFailures) {
  auto plain = New(Types.Plain(), Formats.Legacy(), SigTypes.Unsigned());
  plain->SID = kSpace;
  // Signing comes before encoding, because a plain token without a signature has no text form.
  ASSERT_EQ(plain->SignWith(userKey()), nullptr);
  auto back = FromString(*plain->Encode());
  ASSERT_TRUE(back);
  auto ls = lines((*back)->Explain());
  ASSERT_GT(ls.size(), 3u);
  EXPECT_TRUE(ls[0].starts_with("legacy token: "));
  // At the top level the claims are not indented, so the JSON starts in the first column.
  EXPECT_EQ(ls[1], "{");
  auto mapped = std::find_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("MAPPED PREFIX"); });
  ASSERT_NE(mapped, ls.end());
  EXPECT_EQ(*mapped, "MAPPED PREFIX                apls__ | apl=plain s=ES256K __=legacy");
  // The two blanks tell this row from SIGNATURE. It is last because this token has no embedded
  // one.
  EXPECT_TRUE(ls.back().starts_with("SIG  "));

  // Token data that cannot be written explains as the error's text.
  auto bad = New(Types.Plain(), Formats.Custom(), SigTypes.Unsigned());
  // This time lies beyond what the custom format can write, so the token data fails to encode and
  // Explain returns the message with a newline instead of a table.
  bad->IssuedAt = utc::UTC::Unix(400'000'000'000, 0);
  const std::string out = bad->Explain();
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_NE(out.find("op [Encode]"), std::string::npos) << out;
}

}  // namespace
}  // namespace vyn::format::authtoken
