// The key routes over the real access-request code on eth/sim, with a loopback OpenID provider.
#include "src/server/api/key_routes.hpp"

#include <gtest/gtest.h>

#include "eth/common/keccak.hpp"
#include "src/channel/testing.hpp"
#include "src/format/authtoken/token.hpp"
#include "src/util/jsonutil/jsonutil.hpp"
#include "tests/fakes/oidc_provider.hpp"

namespace vyn::server::api {
namespace {

namespace id = format::id;
using channel::testing::kNow;
using eth::Address;

// The zero byte keeps issuer and user apart in the hashed text: without it the pairs ("ab", "c")
// and ("a", "bc") would join to the same bytes and give two users one address.
errors::Result<Address> issuerUser(std::string_view issuer, std::string_view user) {
  std::string s(issuer);
  s.push_back('\0');
  s += user;
  return eth::BytesToAddress(eth::keccak256(eth::asBytes(s)));
}

// Names are compared exactly, case included, and the first match wins. The marker for a missing
// header differs from an empty value, so a test can tell the two apart.
std::string header(const svc::KeyReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

TEST(IsLoopbackRemote, Forms) {
  struct Case {
    const char* remote;
    bool loopback;
  } cases[] = {{"127.0.0.1:5000", true}, {"127.8.9.10:1", true}, {"[::1]:80", true},
               {"[::ffff:127.0.0.1]:80", true}, {"10.0.0.1:5000", false}, {"[2001:db8::1]:80", false},
               {"128.0.0.1:1", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackRemote(c.remote), c.loopback) << c.remote;
}

// The OpenID provider is started once and shared by the suite. Everything else is a member, and
// GoogleTest builds a new fixture object for each test, so a changed flag, clock or counter does
// not reach the next test.
class KeyRoutesTest : public channel::testing::ChannelEnv {
 protected:
  static void SetUpTestSuite() {
    idp = new tests::fakes::OidcProvider();
    ASSERT_EQ(idp->Start(), "");
  }
  static void TearDownTestSuite() {
    delete idp;
    idp = nullptr;
  }
  void SetUp() override {
    ChannelEnv::SetUp();
    // A fatal assertion in the base SetUp leaves only that function. Without this check the lines
    // below would go on with a space and contents that may not have been set up.
    if (HasFatalFailure()) return;
    group = createGroup();
    // Only the first content object gets group rights. The refusal test depends on contents[1]
    // staying without them.
    groupRights(group, space.contents[0]);
    oauth_binding::Options o;
    // kNow is in milliseconds and the verifier wants seconds. The time is fixed here, so tokens
    // minted around kNow stay valid whatever the real date is and however far a test moves clock.
    o.verifier.nowSeconds = [] { return kNow / 1000; };
    bindings = std::make_unique<oauth_binding::GroupBindingContext>(nullptr, nullptr, nullptr, o);
    auto claims = *errors::FromJson(*util::jsonutil::Parse(R"({"aud":"vyn"})")).getIf<errors::MapPtr>();
    ASSERT_TRUE(bindings->addActiveBinding(id::NewID(id::QSpace, space.space.view()), id::NewID(id::Group, group.view()),
                                           idp->Issuer(), claims));

    KeyRouteEnv env;
    // The lambda reads the flag through this at each request, so a test can set ready to false
    // after the routes are registered.
    env.waitReady = [this]() -> errors::Result<void> {
      if (ready) return {};
      return std::unexpected(errors::Str("server not ready after waiting 5s"));
    };
    env.makeContentRequest = [this]() -> errors::Result<channel::ContentRequest> { return request(); };
    env.bindingContext = [this] { return bindings.get(); };
    env.makeIssuerUserAddress = issuerUser;
    env.extractExternalUserKey = [this](std::string_view i, std::string_view u) {
      return kms->ExtractExternalUserKey(eth::asBytes(i), eth::asBytes(u));
    };
    env.issuerAddress = [this](std::string_view i) { return kms->GetIssuerAddress(eth::asBytes(i)); };
    // Stands in for funding: it counts the calls, notes the space asked for and reports that no
    // wallet was made, which is why the wallet reply is expected to hold an empty ExtWalletAddr.
    env.fundExtWallet = [this](const Address& sp, const Address&, const Address&) {
      ++fundings;
      fundedSpace = sp;
      return errors::Result<std::optional<Address>>(std::nullopt);
    };
    // clock is the time the routes see, and the funding interval is tested by moving it. It is a
    // separate variable from the now that other tests step.
    env.nowMillis = [this] { return clock; };
    routes = std::make_shared<KeyRoutes>(env);
    routes->Register(table);
  }

  // Issued at the fixture's time and valid for 600 seconds. The user is named by the email claim
  // alone, as there is no sub, and the audience has to match the one bound in SetUp.
  std::string token() {
    return "Bearer " + idp->Mint(R"({"iss":")" + idp->Issuer() + R"(","aud":"vyn","email":"ann@example.com","iat":)" +
                                 std::to_string(kNow / 1000) + R"(,"exp":)" + std::to_string(kNow / 1000 + 600) + "}");
  }
  svc::KeyReply serve(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                      std::string remote = "127.0.0.1:40000") {
    svc::KeyRequest r;
    r.method = std::move(method);
    // The target is copied before path is moved from; the other way round it would be filled from
    // a moved-from string.
    r.target = path;
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.remoteAddr = std::move(remote);
    return table.Serve(r);
  }

  static inline tests::fakes::OidcProvider* idp = nullptr;
  Address group;
  std::unique_ptr<oauth_binding::GroupBindingContext> bindings;
  std::shared_ptr<KeyRoutes> routes;
  svc::KeyRouteTable table;
  bool ready = true;
  int fundings = 0;
  Address fundedSpace;
  int64_t clock = kNow;
};

// The lower-case method in the loop checks that matching ignores case. No Authorization header is
// sent, so the answers also show that OPTIONS needs no token.
TEST_F(KeyRoutesTest, OptionsOnEveryRouteAnswersTheCorsHeadersOnly) {
  for (const char* p : {"/jwt/q", "/jwt/q/", "/jwt/q/x", "/jwt/wlt", "/jwt/wlt/"}) {
    auto r = serve("options", p, {});
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "") << p;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*") << p;
  }
  EXPECT_EQ(header(serve("OPTIONS", "/jwt/q/", {}), "Access-Control-Allow-Headers"), "Authorization");
  EXPECT_EQ(header(serve("OPTIONS", "/jwt/wlt", {}), "Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
  EXPECT_EQ(serve("GET", "/jwt/other", {}).status, 404);
}

// Each case has one thing wrong, so status and text point to one check. The 60,000-letter ID must
// get the same plain 400 as a short malformed one.
TEST_F(KeyRoutesTest, ContentTokenRouteErrors) {
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", token()}};
  struct Case {
    std::string path;
    bool withAuth;
    int status;
    std::string body;
  } cases[] = {
      {"/jwt/q/" + space.contents[0].hex(), false, 403, "no authorization header provided"},
      {"/jwt/q", true, 400, "invalid request prefix"},
      {"/jwt/q/not-an-id", true, 400, "invalid content ID format"},
      {"/jwt/q/iq__" + std::string(60000, 'z'), true, 400, "invalid content ID format"},
  };
  for (const auto& c : cases) {
    auto r = serve("GET", c.path, c.withAuth ? auth : decltype(auth){});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // "Bearer undefined" goes on to the group request, which refuses it.
  EXPECT_EQ(serve("GET", "/jwt/q/" + space.contents[0].hex(), {{"Authorization", "Bearer undefined"}}).status, 403);
  // The path and token are valid here, so the 500 comes from waitReady alone, and its error text
  // must reach the body unchanged.
  ready = false;
  auto notReady = serve("GET", "/jwt/q/" + space.contents[0].hex(), auth);
  EXPECT_EQ(notReady.status, 500);
  EXPECT_EQ(notReady.body, "server not ready after waiting 5s");
  // None of the refused requests above, including the valid one sent while not ready, may leave a
  // charge behind.
  EXPECT_EQ(ch->CountAll(), 0u);
}

TEST_F(KeyRoutesTest, AnIdTokenOfABoundProviderBuysAnAccessTokenByAddressOrId) {
  auto byAddr = serve("GET", "/jwt/q/" + space.contents[0].lowerHex(), {{"Authorization", token()}});
  ASSERT_EQ(byAddr.status, 200) << byAddr.body;
  auto tok = format::authtoken::FromString(byAddr.body);
  ASSERT_TRUE(tok) << byAddr.body;
  EXPECT_EQ((*tok)->Subject, "ann@example.com");

  ++now;
  // The same content as before, now written as an ID built from its address bytes. Both spellings
  // must lead to the same grant.
  const std::string qid = id::NewID(id::Q, space.contents[0].view()).String();
  auto byId = serve("GET", "/jwt/q/" + qid, {{"Authorization", token()}});
  ASSERT_EQ(byId.status, 200) << byId.body;
  EXPECT_EQ(ch->CountAll(), 2u);  // one charge each

  // Content no bound group grants: refused, nothing recorded.
  ++now;
  auto denied = serve("GET", "/jwt/q/" + space.contents[1].hex(), {{"Authorization", token()}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(ch->CountAll(), 2u);
}

TEST_F(KeyRoutesTest, WalletKeysOnlyForLocalClientsAndFundingOncePerInterval) {
  EXPECT_EQ(serve("GET", "/jwt/wlt", {}).status, 403);
  // This route treats "Bearer undefined" as no header at all, while the content token route passes
  // it on to the group request.
  auto undef = serve("GET", "/jwt/wlt", {{"Authorization", "Bearer undefined"}});
  EXPECT_EQ(undef.status, 403);
  EXPECT_EQ(undef.body, "no authorization header provided");

  // The token is valid, so only the remote address can cause the refusal. The key must not appear
  // in the body, and funding must not have been started either.
  auto remote = serve("POST", "/jwt/wlt/", {{"Authorization", token()}}, "192.0.2.7:5555");
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body.find("UserSKHex"), std::string::npos);
  EXPECT_EQ(fundings, 0);

  auto local = serve("GET", "/jwt/wlt", {{"Authorization", token()}});
  ASSERT_EQ(local.status, 200) << local.body;
  auto j = util::jsonutil::Parse(local.body);
  ASSERT_TRUE(j);
  const std::string sk = (*j)["UserSKHex"].get<std::string>();
  EXPECT_EQ(sk.size(), 64u);
  EXPECT_EQ((*j)["ExtWalletAddr"], "");
  // Position 1 is right after the opening brace. The order is checked on the raw text because
  // looking members up in the parsed object would not show it.
  EXPECT_EQ(local.body.find("\"ExtWalletAddr\""), 1u);  // the first member
  auto expected = kms->ExtractExternalUserKey(eth::asBytes(idp->Issuer()), eth::asBytes("ann@example.com"));
  EXPECT_EQ(sk, eth::toHex(expected->view()));
  EXPECT_EQ(fundings, 1);
  EXPECT_EQ(fundedSpace, space.space);

  // Within the interval the same identity gets its key without another funding.
  clock += 1000;
  EXPECT_EQ(serve("GET", "/jwt/wlt", {{"Authorization", token()}}).status, 200);
  EXPECT_EQ(fundings, 1);
  // The clock now stands 61,000 ms after the first funding, which must be past the interval, while
  // 1,000 ms was still within it.
  clock += 60'000;
  EXPECT_EQ(serve("GET", "/jwt/wlt", {{"Authorization", token()}}).status, 200);
  EXPECT_EQ(fundings, 2);
}

TEST_F(KeyRoutesTest, OtpPathsReachTheCodeHandler) {
  // No code service on this fixture: the route answers, the table does not 404.
  EXPECT_EQ(serve("GET", "/otp", {}).status, 500);
  EXPECT_EQ(serve("GET", "/otp/ispcX/ten", {}).status, 500);
  // A target no code path can be is refused before anything in it is read.
  for (const std::string& id : {"ispc" + std::string(60000, 'z'), "iten2/" + std::string(kMaxOTPTarget, 'x')}) {
    // OPTIONS is answered with 200 on the token and wallet routes, so a 400 here shows that the
    // length check comes before the method is looked at.
    auto r = serve("OPTIONS", "/otp/v1/ntp/" + id, {});
    EXPECT_EQ(r.status, 400) << id.substr(0, 8);
    EXPECT_EQ(r.body, "invalid request path");
  }
}

}  // namespace
}  // namespace vyn::server::api
