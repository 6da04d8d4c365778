/*
 * Checks claim decoding, the nesting bound, the issuer and audience rule, and the choice of user
 * ID. The tokens are built by jwt from a JSON payload and carry a dummy third part, which works
 * because the functions under test do not read the signature.
 */
#include "src/oauth/claims.hpp"

#include <gtest/gtest.h>

#include "eth/common/testing.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::oauth {
namespace {

namespace enc = util::encoding;

// Encodes without padding, as tokens carry it, so the parser has to add the padding itself.
std::string seg(std::string_view s) { return enc::Base64Encode(enc::asBytes(s), enc::kBase64RawURL); }
std::string jwt(std::string_view payload) { return seg(R"({"alg":"RS256"})") + "." + seg(payload) + ".sig"; }
std::string msg(const errors::Err& e) { return e ? e->Message() : "<no error>"; }

TEST(Claims, BearerPrefixAndPadding) {
  const std::string t = jwt(R"({"iss":"https://id.example","aud":"vyn","n":5})");
  auto plain = BaseParseJWTToken(t);
  auto bearer = BaseParseJWTToken("Bearer " + t);
  ASSERT_TRUE(plain && bearer);
  EXPECT_EQ((*plain)->at("iss").text(), "https://id.example");
  // Compares the maps themselves, not the pointers to them.
  EXPECT_EQ(**plain, **bearer);
  // The integer 5 in the payload arrives as a double.
  EXPECT_TRUE((*plain)->at("n").is<double>());
  // The prefix in lower case stays in the header part, which is not read.
  EXPECT_TRUE(BaseParseJWTToken("bearer " + t));

  // A payload segment of length 6 gets "==" appended; one whose length leaves 1 over cannot decode.
  const std::string six = seg("{  }");
  // Four bytes encode to 6 characters, which confirms that the next call really needs two padding
  // characters.
  ASSERT_EQ(six.size(), 6u);
  auto p6 = BaseParseJWTToken("h." + six + ".s");
  ASSERT_TRUE(p6) << msg(p6.error());
  EXPECT_TRUE((*p6)->empty());
  EXPECT_FALSE(BaseParseJWTToken("h.abcde.s"));
  EXPECT_EQ(msg(BaseParseJWTToken("no-dots").error()), "invalid token: expected minimum format is [HEADER].[BODY]");
  // This token has no third part, so the body runs to the end of the text.
  EXPECT_FALSE(BaseParseJWTToken("h." + seg("[1,2]")));  // not an object
}

TEST(Claims, DeepClaimsAreRefused) {
  using eth::testing::nested;
  const std::string tooDeep = "invalid JWT claims: nesting deeper than 10000 levels";
  // The enclosing object is a level too: 10000 arrays inside it make 10001, one too many. The
  // unclosed case expects the nesting message and not a syntax error, which shows that depth is
  // checked before parsing.
  const std::pair<const char*, std::string> cases[] = {
      {"arrays 100000 deep", R"({"iss":"i","aud":"a","x":)" + nested("[", "", "]", 100'000) + "}"},
      {"objects 100000 deep", R"({"iss":"i","aud":"a","x":)" + nested(R"({"y":)", "1", "}", 100'000) + "}"},
      {"unclosed", R"({"iss":"i","aud":"a","x":)" + std::string(100'000, '[')},
      {"one past the bound", R"({"iss":"i","aud":"a","x":)" + nested("[", "", "]", 10'000) + "}"},
  };
  for (const auto& [what, payload] : cases) {
    EXPECT_EQ(msg(BaseParseJWTToken(jwt(payload)).error()), tooDeep) << what;
    // PreParseJWTToken must pass the inner error on unchanged instead of replacing it with its
    // own.
    EXPECT_EQ(msg(PreParseJWTToken(jwt(payload)).error()), tooDeep) << what;
  }
  // 9999 arrays plus the enclosing object make exactly 10000 levels, which is still accepted.
  auto atBound = BaseParseJWTToken(jwt(R"({"iss":"i","aud":"a","x":)" + nested("[", "1", "]", 9'999) + "}"));
  ASSERT_TRUE(atBound) << msg(atBound.error());
  // Writing the value back as text shows that all levels survived the conversion.
  EXPECT_EQ((*atBound)->at("x").text(), nested("[", "1", "]", 9'999));
}

TEST(Claims, PreParseNeedsTextIssuerAndAudience) {
  // An empty audience is still a text and passes; the numeric nonce is ignored without failing the
  // token.
  auto ok = PreParseJWTToken(jwt(R"({"iss":"i","aud":"","nonce":7})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first.Issuer, "i");
  EXPECT_EQ(ok->first.Audience, "");
  EXPECT_EQ(ok->first.Nonce, "");  // not a text
  EXPECT_EQ(PreParseJWTToken(jwt(R"({"iss":"i","aud":"a","nonce":"n1"})"))->first.Nonce, "n1");
  // The three cases are an audience list, a missing issuer and a numeric issuer.
  for (const char* bad : {R"({"iss":"i","aud":["a","b"]})", R"({"aud":"a"})", R"({"iss":1,"aud":"a"})"})
    EXPECT_EQ(msg(PreParseJWTToken(jwt(bad)).error()), "invalid JWT token - possibly not ID token") << bad;
}

TEST(Claims, UserIdIsTheFirstTextClaim) {
  // The rows cover the order of the names, a non-text value being skipped, an empty text ending
  // the search, and no known name at all.
  struct Case {
    const char* claims;
    const char* want;  // null: the error
  } cases[] = {
      {R"({"email":"x","sub":"y"})", "x"},
      {R"({"preferred_username":5,"email":"x"})", "x"},
      {R"({"preferred_username":"p","email":"x"})", "p"},
      {R"({"name":"n","sub":"s"})", "n"},
      {R"({"sub":"s"})", "s"},
      {R"({"preferred_username":"","email":"x"})", nullptr},
      {R"({"uid":"u"})", nullptr},
  };
  for (const auto& c : cases) {
    auto claims = BaseParseJWTToken(jwt(c.claims));
    // Every payload must parse, so a failure below comes from the choice of the user ID.
    ASSERT_TRUE(claims) << c.claims;
    auto id = ExtractJwtUserId(*claims);
    if (c.want) {
      EXPECT_EQ(id.value_or("<error>"), c.want) << c.claims;
    } else {
      EXPECT_EQ(msg(id.error()), "no user ID (preferred_username|email|name|sub) available in JWT claims")
          << c.claims;
    }
  }
}

}  // namespace
}  // namespace vyn::oauth
