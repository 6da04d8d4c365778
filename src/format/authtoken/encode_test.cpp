/*
 * Checks how token texts are read and written, mostly through FromString and Encode. One test runs
 * a table of broken texts and looks for a fragment of the expected error message; the other covers
 * the empty text, signature bytes, validation on encoding, equality and caching. The broken bodies
 * are put together by hand behind a six-character prefix, so a case reaches the decoding step it
 * is meant for only while the parts before that step stay well formed.
 */
#include <gtest/gtest.h>

#include "src/format/authtoken/test_tokens.hpp"
#include "src/util/compress/compress.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::authtoken {
namespace {

using namespace testing;
namespace enc = util::encoding;

std::string text(const std::string& prefix, const eth::Bytes& body) { return prefix + enc::Base58Encode(body); }

// Builds the body of a client token from the inside out: each round puts a length and a prefix
// before the bytes made so far. The length counts the 6 prefix characters too, and the nested
// bytes are raw, not Base58. The innermost token is anonymous and those around it are clients; the
// outermost prefix is left to the caller.
eth::Bytes nestedClients(int levels) {
  eth::Bytes body = eth::toBytes(R"({"spc":")" + kSpace.String() + R"("})");
  for (int i = 0; i < levels; ++i) {
    eth::Bytes next;
    enc::AppendUvarint(next, 6 + body.size());
    const std::string p = i == 0 ? "aanuj_" : "acluj_";
    next.insert(next.end(), p.begin(), p.end());
    next.insert(next.end(), body.begin(), body.end());
    body = next;
  }
  return body;
}

TEST(TextForm, MalformedAndHostileInputsFailCleanly) {
  const std::string spc = R"({"spc":")" + kSpace.String() + R"("})";
  std::string deepJSON = R"({"spc":")" + kSpace.String() + R"(","ctx":{"a":)";
  // The brackets are balanced, so it is the depth that stops the parser and not a syntax error.
  deepJSON += std::string(20000, '[') + std::string(20000, ']') + "}}";
  const auto deflate = [](eth::BytesView b) { return *util::compress::Compress(b, util::compress::Format::Raw, 9); };
  // Adding the size to 0x40 gives a one-byte CBOR head for a byte string, which works for sizes up
  // to 23.
  eth::Bytes deepCBOR = {0xa2, 0x63, 's', 'p', 'c', 0xd8, 0x28, static_cast<uint8_t>(0x40 + kSpace.raw().size())};
  deepCBOR.insert(deepCBOR.end(), kSpace.raw().begin(), kSpace.raw().end());
  deepCBOR.insert(deepCBOR.end(), {0x63, 'c', 't', 'x', 0xa1, 0x61, 'a'});
  // 0x81 opens an array of one element, so every byte goes one level deeper.
  deepCBOR.insert(deepCBOR.end(), 20000, 0x81);
  // 8 MiB of blanks shrink to a short stream, so the text itself passes the length limit and the
  // check on the inflated size has to catch it.
  const eth::Bytes bomb = *util::compress::Compress(eth::Bytes(8 << 20, ' '), util::compress::Format::Raw, 9);
  const std::string sixtyFive = text("aplsj_", eth::Bytes(65, 1));
  // The braces make this one byte of value 5, a length too small to hold the 6 prefix characters.
  eth::Bytes shortEmbedded{5};
  shortEmbedded.insert(shortEmbedded.end(), 10, 'a');
  // The length byte announces 60 bytes, but only the 6 characters of the prefix follow.
  eth::Bytes longEmbedded{60, 'a', 'a', 'n', 'u', 'j', '_'};
  // Each 0xff says that another byte follows, and a 64-bit value takes at most 10 bytes.
  const eth::Bytes badVarint(11, 0xff);

  struct Case {
    std::string name, text, needle;  // needle: a text the error message contains
  };
  const Case cases[] = {
      {"five characters", "aplsj", "prefix too short"},
      {"unknown format prefix", "aplsxx" + std::string(10, 'A'), "invalid format prefix"},
      {"unknown type prefix", "zzzuj_abc", "invalid type prefix"},
      {"bad Base58", "aanuj_0OIl", "invalid base58"},
      {"signed body of 65 bytes", sixtyFive, "token too short"},
      {"embedded length under 6", text("acluj_", shortEmbedded), "invalid size of embedded token"},
      {"embedded length past the data", text("acluj_", longEmbedded), "invalid size of embedded token"},
      {"embedded length unreadable", text("acluj_", badVarint), "decode embedded token"},
      {"embedded tokens nested deeply", text("acluj_", nestedClients(10)), "tokens nested too deeply"},
      {"oversized text", "aanuj_" + std::string(kMaxTokenTextLength, '2'), "token too long"},
      {"empty token data", text("aanuj_", {}), "no token data"},
      {"truncated JSON", text("aanuj_", eth::toBytes(spc.substr(0, 10))), "invalid JSON"},
      {"deeply nested JSON context", text("aanujc", deflate(eth::asBytes(deepJSON))), "nesting deeper than 10000 levels"},
      {"deeply nested CBOR context", text("aanucc", deflate(deepCBOR)), "nesting too deep"},
      {"truncated CBOR", text("aanuc_", eth::Bytes{0xa2, 0x63}), "unexpected end of data"},
      {"inflation bomb", text("aanujc", bomb), "exceeds"},
      {"corrupt DEFLATE stream", text("aanujc", eth::Bytes{0xff, 0xff, 0xff}), "inflate"},
      {"custom field past the end", text("aanub_", eth::Bytes{0, 0, 0, 0, 40, 1}), "unexpected end of data"},
      {"bad Base64 legacy text", "!!!not base64 at all", "illegal base64"},
      {"legacy JSON not an object", enc::Base64Encode(eth::asBytes("[1,2]")), "not an object"},
      {"legacy text with empty space id", enc::Base64Encode(eth::asBytes(R"({"qspace_id":""})")), "empty string"},
      {"legacy signature not Base64", enc::Base64Encode(eth::asBytes(spc)) + ".%%%", "decode legacy token signature"},
      {"legacy-signed entry without a dot", "ascs__" + enc::Base58Encode(eth::Bytes{1, 2, 3}), "token too short"},
  };
  for (const auto& c : cases) {
    auto r = FromString(c.text);
    ASSERT_FALSE(r) << c.name;
    const std::string msg = errors::message(r.error());
    EXPECT_NE(msg.find(c.needle), std::string::npos) << c.name << ": " << msg.substr(0, 2000);
    // The bearer text never appears whole in the error.
    if (c.text.size() > 40) {
      EXPECT_EQ(msg.find(c.text), std::string::npos) << c.name;
    }
  }
}

TEST(TextForm, PrefixesSignaturesAndCaches) {
  // The empty text is accepted and gives a nil token, which encodes to the empty text again but
  // has no original bearer to return.
  auto unset = FromString("");
  ASSERT_TRUE(unset);
  EXPECT_TRUE((*unset)->IsNil());
  EXPECT_EQ(*(*unset)->Encode(), "");
  auto orig = (*unset)->OriginalBearer();
  ASSERT_FALSE(orig);
  EXPECT_EQ(errors::asError(orig.error())->Kind(), errors::K::NotExist);

  // V of 27/28 is read as 0/1 and written back as 0/1; V of 0/1 is kept, so the text round-trips.
  auto t = validToken(Types.Plain(), Formats.Json());
  const std::string good = *t->Encode();
  // Without the 6 prefix characters the Base58 body remains; its first 65 bytes are the signature,
  // with V last at index 64.
  auto body = *enc::Base58Decode(good.substr(6));
  const uint8_t v = body[64];
  body[64] = static_cast<uint8_t>(v + 27);
  auto high = FromString(text("aplsj_", body));
  ASSERT_TRUE(high) << errors::message(high.error());
  // The raw signature has one more byte in front than the body, so V moves from index 64 to 65.
  EXPECT_EQ((*high)->Signature.raw()[65], v);
  // The text has to be written afresh here: a cached copy of the input would still hold V as 27 or
  // 28 and differ from the first text.
  auto reencoded = (*high)->With(Formats.Json());
  EXPECT_EQ(*reencoded->Encode(), good);
  auto same = FromString(good);
  EXPECT_EQ(*(*same)->OriginalBearer(), good);

  // A token that fails validation has no text form.
  auto invalid = New(Types.Plain(), Formats.Json(), SigTypes.Unsigned());
  EXPECT_EQ(invalid->String(), "auth.token.encoding.error");
  auto err = invalid->Encode();
  ASSERT_FALSE(err);
  EXPECT_EQ(errors::asError(err.error())->Op(), "encode auth token");

  // Same claims in different formats are different tokens.
  auto a = validToken(Types.Plain(), Formats.Json());
  auto b = validToken(Types.Plain(), Formats.Cbor());
  EXPECT_FALSE(Equal(a.get(), b.get()));
  EXPECT_FALSE(Equal(a.get(), nullptr));

  // Encoding reuses the cached payload: changing the claims afterwards does not change the text.
  const std::string before = *a->Encode();
  a->Subject = "changed";
  EXPECT_EQ(a->String(), before);

  Token u;
  EXPECT_NE(u.UnmarshalText("aplsj"), nullptr);
  EXPECT_EQ(errors::asError(u.UnmarshalText("aplsj"))->Op(), "unmarshal auth token");
}

}  // namespace
}  // namespace vyn::format::authtoken
