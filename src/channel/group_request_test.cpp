// Access requests by one-time code and by ID token of a bound provider, on eth/sim.
#include <gtest/gtest.h>

#include "eth/common/keccak.hpp"
#include "src/channel/testing.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/server/oauth_binding/binding_context.hpp"
#include "src/util/jsonutil/jsonutil.hpp"
#include "tests/fakes/oidc_provider.hpp"

namespace vyn::channel {
namespace {

namespace id = format::id;
using eth::Address;
using testing::kNow;
using TokenPtr = format::authtoken::TokenPtr;

// A success becomes the fixed text "<token>", so a comparison with an expected error message also
// fails, legibly, when a request is granted unexpectedly.
std::string msg(const errors::Result<TokenPtr>& r) { return r ? "<token>" : r.error()->Message(); }

// An outside user's address: the last 20 bytes of Keccak-256 of issuer, a zero byte and user.
errors::Result<Address> issuerUser(std::string_view issuer, std::string_view user) {
  std::string s(issuer);
  // The zero byte keeps the two texts apart: without it ("ab", "c") and ("a", "bc") would both
  // hash "abc" and share one address. push_back is needed, since += "\0" would append an empty C
  // string.
  s.push_back('\0');
  s += user;
  return eth::BytesToAddress(eth::keccak256(eth::asBytes(s)));
}

struct FakeOtp final : otp::IOTPContext {
  id::ID qid;
  std::vector<std::string> gid;
  std::optional<std::string> eml;
  errors::Result<id::ID> GetContentID() const override { return qid; }
  errors::Result<std::vector<std::string>> GetGroupIds() const override { return gid; }
  std::string GetID() const override { return "iten-def-1"; }
  errors::Result<std::string> GetIdentOpt(std::string_view alt) const override { return eml ? *eml : std::string(alt); }
  std::string GetIssuer() const override { return "itenTarget"; }
  errors::Result<std::string> GetPassword() const override { return "PW-1234"; }
};

class OTPRequestTest : public testing::ChannelEnv {};

TEST_F(OTPRequestTest, RedemptionsAreRecordedUnderTheCodesAddress) {
  FakeOtp otp;
  otp.qid = id::NewID(id::Q, space.contents[1].view());  // no right needed: the code grants access
  auto r = request().HandleOTPRequest(otp, issuerUser);
  ASSERT_TRUE(r) << msg(r);
  // The expected address is rebuilt from nothing but the issuer and the password that the fake
  // returns.
  const Address addr = *issuerUser("itenTarget", "PW-1234");
  const std::string userId = id::NewID(id::User, addr.view()).String();
  EXPECT_EQ((*r)->Subject, userId);
  const auto& ctx = *(*r)->Ctx;
  EXPECT_EQ(ctx.at("vyn:otpId").text(), "iten-def-1");
  EXPECT_FALSE(ctx.contains("vyn:groupIds"));
  EXPECT_EQ(ctx.at("vyn").text(), "map[identity:" + userId + "]");
  EXPECT_EQ(log.count("successfully recorded OTP REDEEM transaction"), 1u);
  auto recs = ch->GetBatch(10, Address());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].UserAddr, addr);
  EXPECT_EQ((*recs)[0].TsMillis, uint64_t(kNow));
  // A redemption carries no chit of the user, so its record has an empty signature and the amount
  // 0.
  EXPECT_TRUE((*recs)[0].Details.Sig.empty());
  EXPECT_EQ((*recs)[0].Details.Amount, eth::BigInt(0L));

  // A second redemption within the same millisecond.
  EXPECT_EQ(msg(request().HandleOTPRequest(otp, issuerUser)), "duplicate nonce (timestamp) disallowed");
  // With groups and an e-mail, a millisecond later.
  ++now;
  // The code is unchanged, so the address is the same as before; only the stepped clock keeps this
  // redemption from being refused as a duplicate.
  otp.gid = {"igrpA", "igrpB"};
  otp.eml = "bob@example.com";
  auto g = request().HandleOTPRequest(otp, issuerUser);
  ASSERT_TRUE(g) << msg(g);
  EXPECT_EQ((*g)->Ctx->at("vyn:groupIds").text(), "[igrpA igrpB]");
  EXPECT_EQ((*g)->Ctx->at("vyn").text(), "map[identity:bob@example.com]");
}

// Requests by ID token, with one provider for the whole suite and new groups and bindings for each
// test. Both groups are bound to the space, but only g1 has rights on content 0, so a test can
// tell a group that is merely bound from one that grants access.
class JWTRequestTest : public testing::ChannelEnv {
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
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would use an owner and a space that may not have been set up.
    if (HasFatalFailure()) return;
    g1 = createGroup();
    g2 = createGroup();
    groupRights(g1, space.contents[0]);
    server::oauth_binding::Options o;
    // The verifier's clock stands at kNow / 1000 = 1750000000 s, the iat of the tokens minted
    // below, so their validity does not depend on the wall clock.
    o.verifier.nowSeconds = [] { return kNow / 1000; };
    bindings = std::make_unique<server::oauth_binding::GroupBindingContext>(nullptr, nullptr, nullptr, o);
    file(g1, space.space);
    file(g2, space.space);
  }
  void file(const Address& group, const Address& inSpace) {
    auto claims = *errors::FromJson(*util::jsonutil::Parse(R"({"aud":"vyn"})")).getIf<errors::MapPtr>();
    ASSERT_TRUE(bindings->addActiveBinding(id::NewID(id::QSpace, inSpace.view()), id::NewID(id::Group, group.view()),
                                           idp->Issuer(), claims));
  }
  // extra is pasted in before the closing brace, so it must start with a comma, as in
  // ,"groups":["a","b"]. The token expires at 1750000000 + 600 = 1750000600 s.
  std::string token(std::string extra = "") {
    return "Bearer " + idp->Mint(R"({"iss":")" + idp->Issuer() + R"(","aud":"vyn","email":"ann@example.com","iat":)" +
                                 std::to_string(kNow / 1000) + R"(,"exp":)" + std::to_string(kNow / 1000 + 600) +
                                 extra + "}");
  }
  errors::Result<TokenPtr> jwt(const Address& content, const std::string& t,
                               std::optional<std::string_view> ctx = std::nullopt) {
    return request().HandleJWTGroupRequest(1, {t}, content, bindings.get(), ctx, issuerUser);
  }

  static tests::fakes::OidcProvider* idp;
  Address g1, g2;
  std::unique_ptr<server::oauth_binding::GroupBindingContext> bindings;
};
tests::fakes::OidcProvider* JWTRequestTest::idp = nullptr;

TEST_F(JWTRequestTest, GroupsOfTheContentsSpaceThatGrantAccess) {
  auto r = jwt(space.contents[0], token(R"(,"groups":["a","b"])"), R"({"k":"v"})");
  ASSERT_TRUE(r) << msg(r);
  const auto& ctx = *(*r)->Ctx;
  // g2 is bound to this space as well but has no rights on content 0, so it must not be listed.
  EXPECT_EQ(ctx.at("vyn:groupIds").text(), "[" + id::NewID(id::Group, g1.view()).String() + "]");
  EXPECT_EQ(ctx.at("vyn:groups").text(), "[a b]");
  EXPECT_EQ(ctx.at("vyn").text(), "map[identity:ann@example.com]");
  EXPECT_EQ(ctx.at("usr").text(), "map[k:v]");
  EXPECT_EQ((*r)->Subject, "ann@example.com");
  EXPECT_EQ(log.count("successfully recorded OAUTH CHANNEL transaction"), 1u);

  // The same user of the same provider always records under the same address.
  EXPECT_EQ(msg(jwt(space.contents[0], token())), "duplicate nonce (timestamp) disallowed");
  // The refused request above left no record; one millisecond more gives the same user a free
  // timestamp.
  ++now;
  ASSERT_TRUE(jwt(space.contents[0], token()));
  auto recs = ch->GetBatch(10, Address());
  ASSERT_EQ(recs->size(), 2u);
  const Address addr = *issuerUser(idp->Issuer(), "ann@example.com");
  EXPECT_EQ((*recs)[0].UserAddr, addr);
  EXPECT_EQ((*recs)[1].UserAddr, addr);
  EXPECT_EQ((*recs)[0].Details.CtxKeys, std::vector<std::string>{"k"});

  // Visibility 10: allowed without any group granting; no "vyn:groupIds", no "vyn:groups" without the claim.
  setVisibility(space.contents[2], 10);
  ++now;
  auto open = jwt(space.contents[2], token());
  ASSERT_TRUE(open) << msg(open);
  EXPECT_FALSE((*open)->Ctx->contains("vyn:groupIds"));
  EXPECT_FALSE((*open)->Ctx->contains("vyn:groups"));

  // No group grants access to content 1.
  ++now;
  EXPECT_EQ(msg(jwt(space.contents[1], token())), "access denied for user ann@example.com, content address " +
                                                      space.contents[1].hex() + ", space address " +
                                                      space.space.hex());
  EXPECT_EQ(msg(request().HandleJWTGroupRequest(1, {}, space.contents[0], bindings.get(), std::nullopt, issuerUser)),
            "no access token provided");
  // Three records: two for content 0 and one for content 2. The duplicate, the denied and the
  // tokenless request added none.
  EXPECT_EQ(ch->CountAll(), 3u);
}

TEST_F(JWTRequestTest, BindingsOfAnotherSpaceDoNotCount) {
  server::oauth_binding::Options o;
  o.verifier.nowSeconds = [] { return kNow / 1000; };
  // A new context drops the two bindings that SetUp filed for the right space.
  bindings = std::make_unique<server::oauth_binding::GroupBindingContext>(nullptr, nullptr, nullptr, o);
  // g1 grants access to content 0, but its binding names another space.
  file(g1, Address(std::array<uint8_t, 20>{9}));
  // g1 still has its rights on the chain, so this refusal can come only from the space of the
  // binding.
  auto r = jwt(space.contents[0], token());
  EXPECT_EQ(msg(r), "no valid oauth bindings found for token in content space " +
                        id::NewID(id::QSpace, space.space.view()).String());
  EXPECT_EQ(ch->CountAll(), 0u);
}

// A caller without a valid token learns nothing of the content: an address without a contract and a content
// object are refused alike, and nothing is recorded.
TEST_F(JWTRequestTest, TheTokenIsCheckedBeforeTheContent) {
  // The first text is no token at all; the second is minted by the provider, but with "other"
  // added as an audience, where the bindings ask for "vyn".
  for (const std::string& bad : {std::string("Bearer not-a-token"), token(R"(,"aud":"other")")}) {
    const std::string onContent = msg(jwt(space.contents[0], bad));
    EXPECT_EQ(msg(jwt(Address(std::array<uint8_t, 20>{7}), bad)), onContent) << bad;
    EXPECT_FALSE(onContent.empty());
  }
  // msg gives "<token>" for any success, so equal texts alone would not prove a refusal; the empty
  // queue does.
  EXPECT_EQ(ch->CountAll(), 0u);
}

}  // namespace
}  // namespace vyn::channel
