// ID-token verification against the fake OpenID provider.
#include "src/oauth/verifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eth/common/deadline_timer.hpp"
#include "eth/common/testing.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/fakes/oidc_provider.hpp"

namespace vyn::oauth {
namespace {

using tests::fakes::OidcProvider;

constexpr int64_t kNow = 1'800'000'000;

class VerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    idp = new OidcProvider();
    ASSERT_EQ(idp->Start(), "");
  }
  static void TearDownTestSuite() {
    delete idp;
    idp = nullptr;
  }

  IDTokenVerifier::Options opts() {
    IDTokenVerifier::Options o;
    o.nowSeconds = [this] { return now.load(); };
    return o;
  }
  VerifyConfig cfg() const { return {idp->Issuer(), "vyn", std::nullopt, std::chrono::seconds(120)}; }
  std::string claims(std::string extra = "", int64_t iat = kNow, int64_t exp = kNow + 3600) const {
    return R"({"iss":")" + idp->Issuer() + R"(","aud":"vyn","sub":"u1","iat":)" + std::to_string(iat) +
           R"(,"exp":)" + std::to_string(exp) + extra + "}";
  }
  static std::string msg(const errors::Result<Claims>& r) { return r ? "<verified>" : r.error()->Message(); }

  static OidcProvider* idp;
  std::atomic<int64_t> now{kNow};
};
OidcProvider* VerifierTest::idp = nullptr;

TEST_F(VerifierTest, RS256WithTheKeySetCached) {
  IDTokenVerifier v(opts());
  auto rs = v.Verify(idp->Mint(claims()), cfg());
  ASSERT_TRUE(rs) << msg(rs);
  EXPECT_EQ((*rs)->at("sub").text(), "u1");
  auto again = v.Verify("Bearer " + idp->Mint(claims(R"(,"sub":"u2")")), cfg());
  ASSERT_TRUE(again) << msg(again);
  // Discovery and key set once: the second token used the cached set.
  EXPECT_EQ(v.Fetches(), 2u);
}

// RS256 only: a token signed with the provider's published P-256 key is refused, however it names the key
// and its algorithm.
TEST_F(VerifierTest, OnlyRS256IsAccepted) {
  IDTokenVerifier v(opts());
  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"ES256 with its own key", idp->Mint(claims(), "ec-1"), "unsupported signing algorithm \"ES256\""},
      {"ES256 naming an RSA key", idp->Mint(claims(), "rsa-1", "ES256"), "unsupported signing algorithm \"ES256\""},
      {"RS256 naming the EC key", idp->Mint(claims(), "ec-1", "RS256"), "no key ec-1 in the provider's key set"},
      {"HS256", idp->Mint(claims(), "rsa-1", "HS256"), "unsupported signing algorithm \"HS256\""},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(v.Verify(c.token, cfg())), c.want) << c.name;
  EXPECT_TRUE(v.Verify(idp->Mint(claims()), cfg()));
}

TEST_F(VerifierTest, RefusalsNameTheirReason) {
  IDTokenVerifier v(opts());
  const std::string good = idp->Mint(claims());
  std::string tampered = good;
  char& c5 = tampered[tampered.rfind('.') + 5];
  c5 = c5 == 'A' ? 'B' : 'A';
  auto withNonce = cfg();
  withNonce.nonce = "n-expected";
  auto otherAud = cfg();
  otherAud.audience = "other";
  auto otherIss = cfg();
  otherIss.issuer = "https://elsewhere.example";
  namespace enc = util::encoding;
  const std::string deepHeader = enc::Base64Encode(
      enc::asBytes(R"({"alg":"RS256","x":)" + eth::testing::nested("[", "", "]", 100'000) + "}"), enc::kBase64RawURL);
  struct Case {
    std::string name, token;
    VerifyConfig c;
    std::string want;
  } cases[] = {
      {"tampered signature", tampered, cfg(), "invalid token signature"},
      {"alg none", idp->Mint(claims(), "rsa-1", "none"), cfg(), "unsupported signing algorithm \"none\""},
      {"two parts", good.substr(0, good.rfind('.')), cfg(), "malformed token: expected header.payload.signature"},
      {"audience", good, otherAud, "token audience does not include \"other\""},
      {"issuer", good, otherIss,
       "token issuer \"" + idp->Issuer() + "\" is not \"https://elsewhere.example\""},
      {"nonce absent but expected", good, withNonce, "token nonce is not the expected nonce"},
      {"nonce of another request", idp->Mint(claims(R"(,"nonce":"n-other")")), withNonce,
       "token nonce is not the expected nonce"},
      {"no exp", idp->Mint(R"({"iss":")" + idp->Issuer() + R"(","aud":"vyn","iat":)" + std::to_string(kNow) + "}"),
       cfg(), "token has no expiry time (exp)"},
      {"no iat", idp->Mint(R"({"iss":")" + idp->Issuer() + R"(","aud":"vyn","exp":)" + std::to_string(kNow) + "}"),
       cfg(), "token has no issue time (iat)"},
      {"expired beyond leeway", idp->Mint(claims("", kNow - 7200, kNow - 121)), cfg(),
       "token is expired (exp " + std::to_string(kNow - 121) + ")"},
      {"issued beyond leeway", idp->Mint(claims("", kNow + 121)), cfg(),
       "token issued in the future (iat " + std::to_string(kNow + 121) + ")"},
      {"signed claims nested 100000 deep",
       idp->Mint(claims(R"(,"x":)" + eth::testing::nested("[", "", "]", 100'000))), cfg(),
       "invalid JWT claims: nesting deeper than 10000 levels"},
      {"header nested 100000 deep", deepHeader + good.substr(good.find('.')), cfg(),
       "malformed token header: nesting deeper than 10000 levels"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(v.Verify(c.token, c.c)), c.want) << c.name;

  // Within the leeway on both ends; an audience list holding the audience; the expected nonce.
  EXPECT_TRUE(v.Verify(idp->Mint(claims("", kNow + 120, kNow - 120)), cfg()));
  EXPECT_TRUE(v.Verify(idp->Mint(R"({"iss":")" + idp->Issuer() + R"(","aud":["x","vyn"],"iat":)" +
                                 std::to_string(kNow) + R"(,"exp":)" + std::to_string(kNow + 60) + "}"),
                       cfg()));
  EXPECT_TRUE(v.Verify(idp->Mint(claims(R"(,"nonce":"n-expected")")), withNonce));
}

TEST_F(VerifierTest, TokensAreHonouredOnlyFromTheirStartTime) {
  // "nbf" takes the same clock leeway as "iat"; a start time that is not a number is refused.
  IDTokenVerifier v(opts());
  struct Case {
    std::string name, nbf;
    std::string want;  // empty: accepted
  } cases[] = {
      {"past", std::to_string(kNow - 3600), ""},
      {"now", std::to_string(kNow), ""},
      {"ahead within the leeway", std::to_string(kNow + 120), ""},
      {"fractional, within the leeway", std::to_string(kNow + 119) + ".5", ""},
      {"ahead beyond the leeway", std::to_string(kNow + 121), "token is not valid yet (nbf " + std::to_string(kNow + 121) + ")"},
      {"an hour ahead", std::to_string(kNow + 3600), "token is not valid yet (nbf " + std::to_string(kNow + 3600) + ")"},
      {"a day ahead", std::to_string(kNow + 86400), "token is not valid yet (nbf " + std::to_string(kNow + 86400) + ")"},
      {"a text", "\"" + std::to_string(kNow) + "\"", "token start time (nbf) is not a number"},
      {"null", "null", "token start time (nbf) is not a number"},
      {"true", "true", "token start time (nbf) is not a number"},
      {"a list", "[" + std::to_string(kNow) + "]", "token start time (nbf) is not a number"},
      {"an object", "{}", "token start time (nbf) is not a number"},
  };
  for (const auto& c : cases) {
    auto r = v.Verify(idp->Mint(claims(R"(,"nbf":)" + c.nbf)), cfg());
    EXPECT_EQ(r ? std::string() : msg(r), c.want) << c.name;
  }
}

TEST_F(VerifierTest, KeyRotationRefetchesAtMostOncePerInterval) {
  IDTokenVerifier v(opts());
  ASSERT_TRUE(v.Verify(idp->Mint(claims()), cfg()));
  const uint64_t fetched = v.Fetches();
  // Key ids the set lacks: refused without fetching again within the interval.
  idp->AddRsaKey("hidden-1", false);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(msg(v.Verify(idp->Mint(claims(), "hidden-1"), cfg())), "no key hidden-1 in the provider's key set");
  EXPECT_EQ(v.Fetches(), fetched);
  // A new published key within the interval is not seen yet; after it, it is.
  idp->AddRsaKey("rsa-2");
  EXPECT_FALSE(v.Verify(idp->Mint(claims(), "rsa-2"), cfg()));
  now += 31;
  EXPECT_TRUE(v.Verify(idp->Mint(claims("", now, now + 60), "rsa-2"), cfg()));
  // A withdrawn key stays usable until the cached set is older than its maximum age.
  idp->Withdraw("rsa-2");
  EXPECT_TRUE(v.Verify(idp->Mint(claims("", now, now + 60), "rsa-2"), cfg()));
  now += 3600;
  EXPECT_EQ(msg(v.Verify(idp->Mint(claims("", now, now + 60), "rsa-2"), cfg())),
            "no key rsa-2 in the provider's key set");
}

TEST_F(VerifierTest, DiscoveryMustNameTheIssuer) {
  IDTokenVerifier v(opts());
  idp->SetAdvertisedIssuer("https://impostor.example");
  auto r = v.Verify(idp->Mint(claims()), cfg());
  idp->SetAdvertisedIssuer("");
  EXPECT_EQ(msg(r), "provider discovery names another issuer than " + idp->Issuer());
  // A provider that cannot be reached.
  auto down = cfg();
  down.issuer = "http://127.0.0.1:1";
  auto t = idp->Mint(R"({"iss":"http://127.0.0.1:1","aud":"vyn","iat":)" + std::to_string(kNow) + R"(,"exp":)" +
                     std::to_string(kNow + 60) + "}");
  auto d = v.Verify(t, down);
  ASSERT_FALSE(d);
  EXPECT_TRUE(msg(d).starts_with("provider discovery failed: GET \"http://127.0.0.1:1/.well-known/openid-configuration\""))
      << msg(d);
}

TEST_F(VerifierTest, ConcurrentVerificationsShareOneFetch) {
  IDTokenVerifier v(opts());
  const std::string rs = idp->Mint(claims()), rs2 = idp->Mint(claims(R"(,"sub":"u2")"));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        for (int k = 0; k < 20; ++k) ok += bool(v.Verify(i % 2 ? rs : rs2, cfg()));
      });
  }
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(v.Fetches(), 2u);
}

// A provider that takes requests and never answers holds each check of its issuer only while that check's unit
// lasts, and no check of another issuer at all. The check that fetches ends at its unit's deadline; a second
// check of the issuer, waiting for that fetch, ends at its own (earlier) deadline; a check of another issuer
// meanwhile is answered at once. A fetch its unit cut short counts as none: once the provider answers, the
// next check fetches at once.
TEST_F(VerifierTest, ASilentProviderHoldsEachCheckOnlyWhileItsOwnUnitLasts) {
  OidcProvider mute;
  ASSERT_EQ(mute.Start(), "");
  ASSERT_TRUE(mute.SetFault("silent"));
  IDTokenVerifier v(opts());  // the default fetch: 10 s per document
  const VerifyConfig muteCfg{mute.Issuer(), "vyn", std::nullopt, std::chrono::seconds(120)};
  const std::string muteToken = mute.Mint(R"({"iss":")" + mute.Issuer() + R"(","aud":"vyn","iat":)" +
                                          std::to_string(kNow) + R"(,"exp":)" + std::to_string(kNow + 3600) + "}");
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::string text;
    bool cancelled = false;
    Clock::duration took{};
  };
  auto check = [&](const std::string& token, const VerifyConfig& c, std::chrono::milliseconds limit) {
    auto unit = std::make_shared<eth::CallGuard>();
    const auto t0 = Clock::now();
    auto watch = eth::DeadlineTimer::process().watch(unit, t0 + limit);
    EXPECT_TRUE(watch);
    eth::UnitScope scope(unit);
    auto r = v.Verify(token, c);
    const auto took = Clock::now() - t0;  // before the error's text is made (its stack is resolved then)
    return Outcome{msg(r), !r && errors::Is(r.error(), errors::K::Cancelled), took};
  };
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  Outcome first, second;
  std::jthread fetching([&] { first = check(muteToken, muteCfg, std::chrono::milliseconds(4000)); });
  ASSERT_TRUE(mute.AwaitHeld(1, std::chrono::seconds(30)));
  std::jthread waiting([&] { second = check(muteToken, muteCfg, std::chrono::milliseconds(1000)); });
  const Outcome other = check(idp->Mint(claims()), cfg(), std::chrono::milliseconds(10000));
  EXPECT_EQ(other.text, "<verified>");
  EXPECT_LT(other.took, std::chrono::seconds(2)) << ms(other.took) << " ms";
  waiting.join();
  EXPECT_TRUE(second.cancelled) << second.text;
  EXPECT_LT(second.took, std::chrono::milliseconds(2000)) << ms(second.took) << " ms";
  fetching.join();
  EXPECT_TRUE(first.cancelled) << first.text;
  EXPECT_GE(first.took, std::chrono::milliseconds(4000)) << ms(first.took) << " ms";
  EXPECT_LT(first.took, std::chrono::milliseconds(5000)) << ms(first.took) << " ms";
  EXPECT_EQ(mute.DiscoveryRequests(), 0);  // none answered

  ASSERT_TRUE(mute.SetFault("none"));
  const Outcome again = check(muteToken, muteCfg, std::chrono::milliseconds(10000));
  EXPECT_EQ(again.text, "<verified>");
}

}  // namespace
}  // namespace vyn::oauth
