// ID tokens of the fake OpenID provider against filed bindings: the refusals with their exact messages.
#include <gtest/gtest.h>

#include "src/server/oauth_binding/binding_context.hpp"
#include "src/util/jsonutil/jsonutil.hpp"
#include "tests/fakes/oidc_provider.hpp"

namespace vyn::server::oauth_binding {
namespace {

namespace id = format::id;
using tests::fakes::OidcProvider;

// The context's clock is fixed at this second, so the expiry and start time cases do not depend on
// the machine's time.
constexpr int64_t kNow = 1'800'000'000;

// Each ID repeats one filler byte 20 times, the length of an address. The expected lists below
// name A before B, which is also their order as text.
const id::ID kSpace = id::NewID(id::QSpace, eth::Bytes(20, 0x51));
const id::ID kOtherSpace = id::NewID(id::QSpace, eth::Bytes(20, 0x52));
const id::ID kGroupA = id::NewID(id::Group, eth::Bytes(20, 0x61));
const id::ID kGroupB = id::NewID(id::Group, eth::Bytes(20, 0x62));

// The text must be a valid JSON object, because both results are dereferenced unchecked.
errors::MapPtr claimsOf(std::string_view json) {
  return *errors::FromJson(*util::jsonutil::Parse(json)).getIf<errors::MapPtr>();
}

// Shares one running provider among the tests of the suite but builds a new context for each, so
// bindings added by one test are not seen by the next. Keys added to the provider do stay for
// later tests.
class ValidateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    idp = new OidcProvider();
    // Has to succeed before any test, as each binding and token carries the address the provider
    // reports as its issuer.
    ASSERT_EQ(idp->Start(), "");
  }
  static void TearDownTestSuite() {
    delete idp;
    idp = nullptr;
  }
  void SetUp() override {
    Options o;
    o.verifier.nowSeconds = [] { return kNow; };
    // The three null arguments stand where the boot tests pass the client maker, the configuration
    // fetch and the store. Bindings are filed directly through addActiveBinding here, so none of
    // them is needed.
    ctx = std::make_unique<GroupBindingContext>(nullptr, nullptr, nullptr, o);
    // Group A: two audiences, no group claim. Group B: audience "web" with the group claim "staff".
    ASSERT_TRUE(ctx->addActiveBinding(kSpace, kGroupA, idp->Issuer(), claimsOf(R"({"aud":"app, web"})")));
    // Both groups now take "web", so a "web" token has two candidates, while "app" leads to A
    // alone.
    ASSERT_TRUE(ctx->addActiveBinding(kSpace, kGroupB, idp->Issuer(), claimsOf(R"({"aud":["web"],"groups":"staff"})")));
  }
  // A token of the provider for the audience with extra claims, issued now and valid an hour.
  std::string token(std::string_view aud, std::string extra = "", int64_t exp = kNow + 3600,
                    const std::string& kid = "rsa-1") {
    // extra is pasted in just before the closing brace, so it must be empty or start with a comma,
    // as in ,"groups":["x"]. The issue time lies 60 seconds before kNow, and exp can be set in the
    // past for the expiry cases.
    return idp->Mint(R"({"iss":")" + idp->Issuer() + R"(","aud":")" + std::string(aud) +
                         R"(","email":"ann@example.com","iat":)" + std::to_string(kNow - 60) + R"(,"exp":)" +
                         std::to_string(exp) + extra + "}",
                     kid);
  }

  static OidcProvider* idp;
  std::unique_ptr<GroupBindingContext> ctx;
};
OidcProvider* ValidateTest::idp = nullptr;

TEST_F(ValidateTest, TokenCases) {
  // Adds a key that can sign but is not in the published key set, so a token signed with it fails
  // at the key lookup.
  idp->AddRsaKey("unpublished", false);
  const std::string iss = idp->Issuer();
  // The time rows sit on both sides of the 120 second leeway: exp at kNow - 120 is still valid and
  // kNow - 121 is not, while nbf may lie up to 120 seconds ahead. The messages show how far a
  // token got: "failed oauth validation" comes from verifying it, "no valid oauth bindings" from
  // the bindings' own rules after that.
  struct Case {
    std::string name, token;
    std::string want;                  // the error, or empty for a valid token
    // Has to be in text order, as the result is sorted that way before the comparison.
    std::vector<id::ID> groups = {};   // the bindings that accept a valid token
  } cases[] = {
      {"audience from a comma list", token("app"), "", {kGroupA}},
      {"audience of two bindings, one with a group claim", token("web"), "", {kGroupA}},
      {"group claim met", token("web", R"(,"groups":["x","staff"])"), "", {kGroupA, kGroupB}},
      {"expired within the leeway", token("app", "", kNow - 120), "", {kGroupA}},
      {"same space id", token("app", R"(,"space_id":")" + kSpace.String() + R"(")"), "", {kGroupA}},
      {"ES256 (RS256 only)", token("app", "", kNow + 60, "ec-1"),
       "failed oauth validation for token: " + iss + ", app, unsupported signing algorithm \"ES256\""},
      {"expired beyond the leeway", token("app", "", kNow - 121),
       "failed oauth validation for token: " + iss + ", app, token is expired (exp " + std::to_string(kNow - 121) + ")"},
      {"unknown kid", token("app", "", kNow + 60, "unpublished"),
       "failed oauth validation for token: " + iss + ", app, no key unpublished in the provider's key set"},
      {"audience no binding takes", token("mobile"), "no oauth bindings found for token: " + iss + ", mobile"},
      {"space id of another space", token("app", R"(,"space_id":")" + kOtherSpace.String() + R"(")"),
       "no valid oauth bindings found for token: " + iss + ", app - error token 'space_id' claim does not match group space"},
      {"space id as a list naming this space", token("app", R"(,"space_id":[")" + kSpace.String() + R"("])"),
       "no valid oauth bindings found for token: " + iss +
           ", app - error invalid data type for 'space_id' claim - must be 'string'"},
      {"space id as a list naming another space", token("app", R"(,"space_id":[")" + kOtherSpace.String() + R"("])"),
       "no valid oauth bindings found for token: " + iss +
           ", app - error invalid data type for 'space_id' claim - must be 'string'"},
      {"space id as a number", token("app", R"(,"space_id":81)"),
       "no valid oauth bindings found for token: " + iss +
           ", app - error invalid data type for 'space_id' claim - must be 'string'"},
      {"space id as an object", token("app", R"(,"space_id":{"id":")" + kSpace.String() + R"("})"),
       "no valid oauth bindings found for token: " + iss +
           ", app - error invalid data type for 'space_id' claim - must be 'string'"},
      {"space id null", token("app", R"(,"space_id":null)"),
       "no valid oauth bindings found for token: " + iss +
           ", app - error invalid data type for 'space_id' claim - must be 'string'"},
      {"space id empty", token("app", R"(,"space_id":"")"),
       "no valid oauth bindings found for token: " + iss + ", app - error token 'space_id' claim does not match group space"},
      {"start time past", token("app", R"(,"nbf":)" + std::to_string(kNow - 60)), "", {kGroupA}},
      {"start time now", token("app", R"(,"nbf":)" + std::to_string(kNow)), "", {kGroupA}},
      {"start time within the leeway", token("app", R"(,"nbf":)" + std::to_string(kNow + 120)), "", {kGroupA}},
      {"start time an hour ahead", token("app", R"(,"nbf":)" + std::to_string(kNow + 3600)),
       "failed oauth validation for token: " + iss + ", app, token is not valid yet (nbf " + std::to_string(kNow + 3600) + ")"},
      {"start time not a number", token("app", R"(,"nbf":"soon")"),
       "failed oauth validation for token: " + iss + ", app, token start time (nbf) is not a number"},
      {"group claim as a single text", token("app", R"(,"groups":"staff")"), "", {kGroupA}},
      {"no user id", idp->Mint(R"({"iss":")" + iss + R"(","aud":"app","iat":)" + std::to_string(kNow) +
                               R"(,"exp":)" + std::to_string(kNow + 60) + "}"),
       "no valid oauth bindings found for token: " + iss +
           ", app - error no user ID (preferred_username|email|name|sub) available in JWT claims"},
      {"audience list", idp->Mint(R"({"iss":")" + iss + R"(","aud":["app"]})"),
       "invalid JWT token - possibly not ID token"},
  };
  for (const auto& c : cases) {
    auto r = FindAndValidateBindings(c.token, ctx.get());
    if (!c.want.empty()) {
      // A token accepted by mistake is compared as "<valid>", so the row fails with a readable
      // text and no missing error is read.
      EXPECT_EQ(r ? std::string("<valid>") : r.error()->Message(), c.want) << c.name;
      continue;
    }
    // Ends the whole test on failure, because the lines below read the result.
    ASSERT_TRUE(r) << c.name << ": " << r.error()->Message();
    EXPECT_EQ(r->UserId, "ann@example.com") << c.name;
    std::vector<id::ID> got;
    for (auto& b : r->Bindings) got.push_back(b->GetGroupId());
    // Sorting keeps the test independent of the order in which the context returns its bindings.
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.String() < y.String(); });
    EXPECT_EQ(got, c.groups) << c.name;
  }
}

// Files a third group as the sole binding for "mobile", so each outcome for that audience comes
// from its group rule alone.
TEST_F(ValidateTest, GroupClaimOnlyBindingAndTheGroupsList) {
  // Only B for audience "mobile": the group claim must be a list holding "staff".
  ASSERT_TRUE(ctx->addActiveBinding(kSpace, id::NewID(id::Group, eth::Bytes(20, 0x63)), idp->Issuer(),
                                    claimsOf(R"({"aud":"mobile","groups":["staff","ops"]})")));
  // "staff" is one of the bound groups, yet the token is refused because it gives the claim as a
  // text and not as a list.
  auto single = FindAndValidateBindings(token("mobile", R"(,"groups":"staff")"), ctx.get());
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error()->Message(), "no valid oauth bindings found for token: " + idp->Issuer() +
                                           ", mobile - error binding specifies group claims but none found in user");
  // Also shows that a leading "Bearer " is accepted. "ops" meets the claim, and the number 3 is
  // ignored for the match but still appears in Groups.
  auto listed = FindAndValidateBindings("Bearer " + token("mobile", R"(,"groups":["ops",3])"), ctx.get());
  ASSERT_TRUE(listed) << listed.error()->Message();
  ASSERT_TRUE(listed->Groups);
  EXPECT_EQ(errors::Value(listed->Groups).text(), "[ops 3]");
  // Without a "groups" claim the list is absent.
  EXPECT_FALSE(FindAndValidateBindings(token("app"), ctx.get())->Groups);
}

TEST_F(ValidateTest, NonceIsComparedWithWhatTheCallerExpects) {
  const std::string t = token("app", R"(,"nonce":"n-1")");
  // Without an expected nonce the token's own nonce is not compared, so the token passes.
  EXPECT_TRUE(FindAndValidateBindings(t, ctx.get()));
  EXPECT_TRUE(FindAndValidateBindings(t, ctx.get(), "n-1"));
  auto other = FindAndValidateBindings(t, ctx.get(), "n-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error()->Message(),
            "failed oauth validation for token: " + idp->Issuer() + ", app, token nonce is not the expected nonce");
  // The missing context is reported before the token is parsed.
  EXPECT_EQ(FindAndValidateBindings(t, nullptr).error()->Message(),
            "should not happen - binding context is not init'd. process may not be configured as a KMS");
}

TEST_F(ValidateTest, DuplicateAudienceFindsTheBindingTwice) {
  // SetUp has already filed group A under "app", yet the count expected below is 2 and not 3.
  ASSERT_TRUE(ctx->addActiveBinding(kSpace, kGroupA, idp->Issuer(), claimsOf(R"({"aud":"app,app"})")));
  EXPECT_EQ(ctx->FindBindings(idp->Issuer(), "app")->size(), 2u);
  // Issuers must match exactly: one more slash finds nothing. No match is a successful empty
  // result, not an error.
  EXPECT_EQ(ctx->FindBindings(idp->Issuer() + "/", "app")->size(), 0u);
}

}  // namespace
}  // namespace vyn::server::oauth_binding
