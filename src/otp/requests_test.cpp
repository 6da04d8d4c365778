/*
 * Exercises code requests from issue to execution. The first group of tests calls the parsing,
 * time and limit checks directly with fixed clocks and an in-memory store. The Requests fixture
 * then runs whole flows against a simulated chain: a definition is made, a code is issued from it,
 * and the code goes through HandleRequestValidate and Execute. Tenant deployment and contract
 * calls are replaced by fakes that record their arguments, while issue and redemption counters are
 * kept by the target's own helper. Most checks compare exact error texts, so a changed wording in
 * the code under test fails here too.
 */
#include "src/otp/requests.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/contracts/build/CounterObject.hpp"
#include "src/ethutils/factory.hpp"
#include "src/otp/codes.hpp"
#include "src/otp/definition.hpp"
#include "src/otp/sim_fixture_test.hpp"
#include "src/otp/testing.hpp"
#include "src/otp/tokens.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::otp {
namespace {

namespace enc = util::encoding;

// Success gives an empty string, so comparing with "" asserts that the call worked and shows the
// error text when it did not.
template <class T>
std::string message(const errors::Result<T>& r) {
  return r ? std::string() : errors::message(r.error());
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A null error means the right is granted, so definitions and updates in these tests are never
// refused over the objects they name.
CheckRightsFunc allowAll() {
  return [](const format::id::ID&) -> errors::Err { return nullptr; };
}

TEST(RequestBasics, OpCodesDeviceIdsAndIssueTimes) {
  struct Op {
    const char* word;
    int code;  // 0: refused
  };
  // Matching is exact: upper case, a longer word that starts with a valid one, and the empty text
  // are all refused. Zero can mark a refusal because the valid codes start at 1.
  for (auto [w, c] : {Op{"ten", 1}, {"grp", 2}, {"fnd", 3}, {"ntp", 4}, {"nft", 5}, {"NTP", 0}, {"ntpx", 0}, {"", 0}}) {
    auto r = StrToOpCode(w);
    EXPECT_EQ(r ? int(*r) : 0, c) << w;
    if (!c) {
      EXPECT_EQ(message(r), std::string("unknown OTP op code name: ") + w);
    }
  }
  const std::string a = makeBasicDeviceId("curl/8", "127.0.0.1:5000");
  // 20 bytes are six groups of three plus two left over, so Base64 gives 7 * 4 = 28 characters,
  // the last one padding.
  EXPECT_EQ(a.size(), 28u);
  EXPECT_EQ(a.back(), '=');
  // The port is hashed along with the host, so the same client on a new connection can get another
  // device id.
  EXPECT_NE(a, makeBasicDeviceId("curl/8", "127.0.0.1:5001"));
  const int64_t now = 1700000000000;
  const int64_t h12 = 43200 * 1000;
  struct Iat {
    int64_t ts;
    bool ok;
  };
  // Exactly 12 hours is still accepted on either side. The refused cases lie a full second further
  // out because the check cuts to whole seconds, and an excess of a few milliseconds could vanish
  // in the cut.
  for (auto [ts, ok] : {Iat{now - h12, true}, {now + h12, true}, {now - h12 - 1000, false}, {now + h12 + 1000, false}}) {
    EXPECT_EQ(!checkIATAt(ts, now), ok) << ts - now;
  }
  EXPECT_EQ(errors::message(checkIATAt(0, now)), "call timestamp is invalid - too old or to soon");
}

TEST(RequestBasics, TimeConstraintsReadTextsOnly) {
  auto d = std::make_shared<OTPDef>();
  // The context shares the definition, so replacing d->Params below changes what the next
  // validation sees without building a new context.
  Context c(d);
  const int64_t now = 1000;
  // As texts these two limits would both refuse at time 1000 (5000 is ahead, 1 has passed). As
  // JSON numbers they are ignored, so a definition must store its limits as strings.
  d->Params = {{"vat", Json(5000)}, {"exp", Json(1)}};
  EXPECT_FALSE(validateTimeConstraints(c, now));
  d->Params = {{"vat", "5000"}};
  EXPECT_EQ(errors::message(validateTimeConstraints(c, now)), "password is not yet valid. VAT: 5000");
  // The end is exclusive and the start inclusive: "exp" equal to now has expired, while "vat"
  // equal to now, tested next, is already valid.
  d->Params = {{"exp", "1000"}};
  EXPECT_EQ(errors::message(validateTimeConstraints(c, now)), "password is no longer valid. EXP: 1000");
  d->Params = {{"exp", "1001"}, {"vat", "1000"}};
  EXPECT_FALSE(validateTimeConstraints(c, now));
  // A limit that cannot be parsed refuses the password instead of counting as no limit.
  d->Params = {{"exp", "soon"}};
  EXPECT_EQ(errors::message(validateTimeConstraints(c, now)), "parsing \"soon\": invalid syntax");
}

// A store whose reads lag behind its writes, as when another process raced this one between the check and
// the increment: the answer of the increment must still hold the limit.
class StaleReads final : public IMetaSegmentHelper {
 public:
  // Only a reference is kept, so the wrapped store must outlive this object.
  explicit StaleReads(testing::MemoryStore& s) : s_(s) {}
  errors::Result<uint32_t> AddSegmentCounter(eth::BytesView k, uint8_t o, uint32_t c) override {
    return s_.AddSegmentCounter(k, o, c);
  }
  errors::Result<bool> CheckAdminAddr(const eth::Address& a) override { return s_.CheckAdminAddr(a); }
  errors::Result<bool> CheckOTPBitOrd(std::string_view id, uint32_t o) override { return s_.CheckOTPBitOrd(id, o); }
  errors::Result<eth::Bytes> GetFunc(eth::BytesView k) override { return s_.GetFunc(k); }
  // Answering 0 makes the check before the increment pass every time. Increments still reach the
  // real store, so only the value they answer can reveal that the limit was passed.
  errors::Result<uint32_t> GetSegmentCounter(eth::BytesView, uint8_t) override { return 0; }
  errors::Result<uint32_t> IncSegmentCounter(eth::BytesView k, uint8_t o) override { return s_.IncSegmentCounter(k, o); }

 private:
  testing::MemoryStore& s_;
};

TEST(RequestBasics, IssueLimitHoldsOnTheIncrementsAnswer) {
  testing::MemoryStore store;
  auto tp = testing::TestProvider();
  const auto target = format::id::NewID(format::id::Tenant, eth::BytesView(eth::Address{}.data(), 20));
  auto d = MakeNewOTPDef(store, allowAll(), target, OTPCodePassword, {10}, 2, target);
  ASSERT_TRUE(d);
  StaleReads stale(store);
  auto noUser = [](std::string_view, std::string_view) -> errors::Result<eth::Address> { return eth::Address{}; };
  EXPECT_TRUE(GetOTPToken(d->ID, {}, stale, noUser, *tp));
  EXPECT_TRUE(GetOTPToken(d->ID, {}, stale, noUser, *tp));
  // Two increments fit the maximum of 2. The third is made as well, since the stale read showed 0,
  // and is refused on its answer.
  EXPECT_EQ(message(GetOTPToken(d->ID, {}, stale, noUser, *tp)), "OTP count has reached current defined maximum: max 2");
}

class Requests : public ::testing::Test {
 protected:
  // t is declared before sb and so exists when sb is built from it. The vectors are declared after
  // sb and do not exist yet when fakeCalls runs; its lambdas only capture this and must not be
  // invoked before construction ends.
  Requests() : sb(t, fakeCalls()) {}

  TenantCalls fakeCalls() {
    TenantCalls c;
    c.DeployTenant = [this](server::trans::TransactionManager&, const std::string& name, const eth::Address& space,
                            const eth::Address& owner, const std::optional<eth::Address>& group)
        -> errors::Result<eth::Address> {
      deployed.push_back({name, space, owner});
      EXPECT_FALSE(group);
      return eth::HexToAddress("0x00000000000000000000000000000000000000aa");
    };
    // Token and signature arrive as views, so they are copied into the record, which is read after
    // the request is gone.
    c.CallFuncUintAddr = [this](server::trans::TransactionManager&, const format::id::ID& tenant, const Selector& sel,
                                const eth::BigInt& v, const eth::Address& a, std::string_view token,
                                eth::BytesView sig) -> errors::Err {
      calls.push_back({tenant, sel, v, a, std::string(token), eth::Bytes(sig.begin(), sig.end())});
      return nullptr;
    };
    return c;
  }

  // A max of 0 sets no limit on issues. It is separate from the "ntp:" parameter, which limits how
  // often one issued password can be redeemed.
  errors::Result<OTPDef> define(OTPCode type, std::vector<Json> params, int64_t max = 0) {
    auto h = t.Helper(t.tenantId);
    auto kmsId = format::id::NewID(format::id::KMS, eth::BytesView(t.kms->GetAddress().data(), 20));
    return MakeNewOTPDef(*h, allowAll(), t.tenantId, type, params, max, kmsId);
  }
  errors::Result<OTPResult> issue(const std::string& id, std::vector<Json> params = {}) {
    auto h = t.Helper(t.tenantId);
    return GetOTPToken(id, params, *h, sb.UserAddressFunc(), sb.Provider());
  }
  // Validation then execution of one password request; the error and whether validation refused it.
  struct Outcome {
    std::string error;
    bool authFailure = false;
  };
  // authFailure can be true only when validation refused; an error from Execute is returned with
  // false. An empty email leaves the field out of the body altogether.
  Outcome redeem(const std::string& id, const std::string& password, std::string email = "u1") {
    RequestSpec rs;
    Json body = {{"_PASSWORD", password}};
    if (!email.empty()) body["_EMAIL"] = email;
    rs.BodyBytes = body.dump();
    rs.UserAgent = "test";
    rs.RemoteAddr = "127.0.0.1:1";
    // The handler in v can hold the lock on this password's ordinal. It is released at the latest
    // when v goes out of scope, which lets the next redeem of the same password proceed.
    auto v = HandleRequestValidate(sb, rs, OTPOpNTP, t.tenantId, id);
    if (v.err) return {errors::message(v.err), v.authFailure};
    auto r = v.rh->Execute();
    return {message(r), false};
  }
  Outcome tokenRequest(OTPOpCode op, std::vector<std::string> auth, Json body) {
    RequestSpec rs;
    rs.AuthTokens = std::move(auth);
    rs.BodyBytes = body.dump();
    auto v = HandleRequestValidate(sb, rs, op, t.tenantId, "");
    if (v.err) return {errors::message(v.err), v.authFailure};
    auto r = v.rh->Execute();
    reply = r ? *r : "";
    return {message(r), false};
  }
  // Builds a signed token: the signature covers the Keccak-256 hash of the first part alone,
  // without the dot, and is appended in its string form as Base64. Changing the first part
  // afterwards would invalidate it.
  std::string signedBy(const eth::PrivateKey& key, const std::string& first) {
    auto h = eth::keccak256(first);
    auto sig = *eth::Sign(eth::BytesView(h.data(), 32), key);
    return first + "." + enc::Base64Encode(enc::asBytes(
                             format::sign::NewSig(format::sign::ES256K, eth::BytesView(sig.data(), 65)).String()));
  }
  // Counters are packed eight ordinals to a segment: ordinal 2 is counter 2 of segment 0, and
  // ordinal 10 would be counter 2 of segment 1.
  uint32_t redemptions(const std::string& id, uint32_t ord) {
    auto h = t.Helper(t.tenantId);
    return *h->GetSegmentCounter(eth::asBytes(SegmentKey(id, ord / 8)), uint8_t(ord % 8));
  }

  struct Deployed {
    std::string name;
    eth::Address space, owner;
  };
  struct Call {
    format::id::ID tenant;
    Selector sel;
    eth::BigInt value;
    eth::Address addr;
    std::string token;
    eth::Bytes sig;
  };
  testing::SimTarget t;
  testing::SimService sb;
  std::vector<Deployed> deployed;
  std::vector<Call> calls;
  std::string reply;
};

TEST_F(Requests, IssueCounterGivesOrdinalsAndHoldsTheMaximum) {
  auto d = define(OTPCodePassword, {10}, 3);
  ASSERT_TRUE(d) << message(d);
  for (uint32_t want = 0; want < 3; ++want) {
    auto r = issue(d->ID);
    ASSERT_TRUE(r) << message(r);
    // The ordinal is read back from the token itself, which shows that the first code gets 0 and
    // that no number is skipped.
    EXPECT_EQ(ExtractAuth(r->Token)->Ord, want);
  }
  EXPECT_EQ(message(issue(d->ID)), "OTP count has reached current defined maximum: max 3");
  // No maximum: no limit.
  auto free = define(OTPCodePassword, {10}, 0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(issue(free->ID));
}

TEST_F(Requests, MaximumHoldsUnderSixteenConcurrentIssues) {
  auto d = define(OTPCodeGroups, {}, 5);
  ASSERT_TRUE(d);
  // Only the expected limit message counts as a refusal. Any other error would leave the two
  // totals short of 16 and fail the test.
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto r = issue(d->ID);
      if (r)
        ++ok;
      else if (message(r) == "OTP count has reached current defined maximum: max 5")
        ++refused;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(refused.load(), 11);
  auto h = t.Helper(t.tenantId);
  // The counter stops at exactly 5 because check and increment run under one lock per definition;
  // without it, losing threads could push it past the maximum before being refused.
  EXPECT_EQ(*h->GetSegmentCounter(eth::asBytes(IssueCounterKey(d->ID)), 0), 5u);
}

TEST_F(Requests, NTimesPasswordsRedeemUpToTheirCount) {
  auto d = define(OTPCodeNTP, {"sen:10", "ntp:3", "qid:" + format::id::NewID(format::id::Q, eth::BytesView(t.tenant.data(), 20)).String()});
  ASSERT_TRUE(d) << message(d);
  auto code = issue(d->ID, {"eml:u1"});
  ASSERT_TRUE(code) << message(code);
  for (int i = 0; i < 3; ++i) {
    auto o = redeem(d->ID, code->Token);
    EXPECT_EQ(o.error, "") << i;
  }
  auto fourth = redeem(d->ID, code->Token);
  EXPECT_EQ(fourth.error, "NTP password redemptions exceed configured maximum: 3");
  EXPECT_TRUE(fourth.authFailure);
  // The e-mail is part of the password; a wrong password or e-mail finds no code.
  EXPECT_EQ(redeem(d->ID, code->Token, "u2").error, "provided password is invalid - ordinal not found");
  EXPECT_EQ(redeem(d->ID, "0000000000").error, "provided password is invalid - ordinal not found");
  EXPECT_EQ(redeem("QOTPnone", code->Token).error, "unknown ID or invalid OTP definition");
  // A password of the wrong JSON type is refused like a missing one, and as an authorisation
  // failure.
  RequestSpec noPassword;
  noPassword.BodyBytes = R"({"_PASSWORD": 5})";
  auto v = HandleRequestValidate(sb, noPassword, OTPOpNTP, t.tenantId, d->ID);
  EXPECT_EQ(errors::message(v.err), "expected _PASSWORD string attribute in request map");
  EXPECT_TRUE(v.authFailure);
}

TEST_F(Requests, RedemptionCountHoldsUnderSixteenConcurrentRedemptions) {
  auto d = define(OTPCodeNTP, {"sen:10", "ntp:3"});
  auto code = issue(d->ID, {"eml:u1"});
  ASSERT_TRUE(code);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  // All threads present the same password and so compete for one ordinal's lock; 3 succeed and 13
  // are refused, with the counter left at 3.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto o = redeem(d->ID, code->Token);
      if (o.error.empty())
        ++ok;
      else if (o.error == "NTP password redemptions exceed configured maximum: 3")
        ++refused;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(refused.load(), 13);
  EXPECT_EQ(redemptions(d->ID, 0), 3u);
}

TEST_F(Requests, StartingCountsAndTimeLimits) {
  auto d = define(OTPCodeNTP, {"sen:10", "ntp:3"});
  auto none = issue(d->ID, {"eml:u1", "cnt:0"});  // ordinal 0: all three used up at issue
  auto five = issue(d->ID, {"eml:u1", "cnt:5"});  // ordinal 1: nothing added
  auto one = issue(d->ID, {"eml:u1", "cnt:1"});   // ordinal 2: two added
  ASSERT_TRUE(none && five && one);
  // An ordinal starts with 3 minus "cnt" redemptions already counted, but never below zero: 0
  // gives 3, 5 gives 0 and 1 gives 2.
  EXPECT_EQ(redemptions(d->ID, 0), 3u);
  EXPECT_EQ(redemptions(d->ID, 1), 0u);
  EXPECT_EQ(redemptions(d->ID, 2), 2u);
  EXPECT_EQ(redeem(d->ID, none->Token).error, "NTP password redemptions exceed configured maximum: 3");
  // The counter goes from 2 to 3 here, which uses up the last redemption.
  EXPECT_EQ(redeem(d->ID, one->Token).error, "");
  EXPECT_EQ(redeem(d->ID, one->Token).error, "NTP password redemptions exceed configured maximum: 3");

  // Cancel expires every password of the definition; other commands are refused.
  auto h = t.Helper(t.tenantId);
  auto cancelled = UpdateOTP(sb.Provider(), d->ID, "Cancel", {}, *h, allowAll());
  ASSERT_TRUE(cancelled) << message(cancelled);
  // Cancelling stores "exp" as the text "0", a time that has always passed. It has to be a text,
  // since numeric limits are ignored.
  EXPECT_NE(cancelled->find(R"("exp":"0")"), std::string::npos);
  // This password has all its redemptions left, so only the time limit can be what refuses it.
  EXPECT_EQ(redeem(d->ID, five->Token).error, "password is no longer valid. EXP: 0");
  EXPECT_EQ(message(UpdateOTP(sb.Provider(), d->ID, "remove", {}, *h, allowAll())), "unknown OTP update command: remove");
  // Margins of 30 and 60 seconds keep the result independent of how fast the test runs, as long as
  // the redemption follows within 30 seconds.
  auto later = UpdateOTP(sb.Provider(), d->ID, "update", {Json("exp:" + std::to_string(nowMs() + 60000)),
                                                          Json("vat:" + std::to_string(nowMs() + 30000))}, *h, allowAll());
  ASSERT_TRUE(later);
  EXPECT_TRUE(redeem(d->ID, five->Token).error.starts_with("password is not yet valid. VAT: "));
  auto rep = UpdateOTP(sb.Provider(), d->ID, "REPORT", {}, *h, allowAll());
  // Ordinals 0, 1 and 2 stand at 3, 0 and 3, hence two redeemed codes and a total of 6.
  // Redemptions counted at issue are included, refused attempts are not.
  EXPECT_EQ(*rep, R"({"CntIssued":3,"CntRedeemed":2,"TotalRedemptions":6})");
  auto groups = define(OTPCodeGroups, {});
  EXPECT_EQ(message(UpdateOTP(sb.Provider(), groups->ID, "update", {}, *h, allowAll())),
            "update only currently implemented for NTP type");
  EXPECT_EQ(*UpdateOTP(sb.Provider(), d->ID, "delete", {}, *h, allowAll()), "");
  EXPECT_EQ(message(UpdateOTP(sb.Provider(), d->ID, "report", {}, *h, allowAll())), "unknown ID or invalid OTP definition");
}

TEST_F(Requests, TokenRequestsNeedAFreshUnusedAdminSignedToken) {
  auto g = define(OTPCodeGroups, {format::id::NewID(format::id::Group, eth::BytesView(t.tenant.data(), 20)).String()});
  auto f = define(OTPCodeFund, {"1000"});
  ASSERT_TRUE(g && f);
  auto gt = issue(g->ID);
  auto ft = issue(f->ID);
  ASSERT_TRUE(gt && ft);
  const auto& admin = t.chain.keys[0];
  const auto& stranger = t.chain.keys[2];
  const std::string user = eth::toChecksumHex(t.chain.keys[3].address());
  const Json addBody = {{"addAddr", user}};

  EXPECT_EQ(tokenRequest(OTPOpGroups, {}, addBody).error, "invalid auth - no token provided");
  auto bad = tokenRequest(OTPOpGroups, {signedBy(stranger, gt->Token)}, addBody);
  EXPECT_EQ(bad.error, "invalid auth - signator is not admin");
  EXPECT_TRUE(bad.authFailure);
  // Unsigned tokens pass validation and are refused when carried out.
  EXPECT_EQ(tokenRequest(OTPOpGroups, {gt->Token}, addBody).error, "invalid auth token - signature required");
  // Malformed addresses are refused, not read leniently.
  EXPECT_EQ(tokenRequest(OTPOpGroups, {signedBy(admin, gt->Token)}, {{"addAddr", "0x12"}}).error,
            "invalid address in request: \"addAddr\": 0x12");
  EXPECT_EQ(tokenRequest(OTPOpGroups, {"Bearer " + signedBy(admin, gt->Token)}, addBody).error, "");
  // The four refused requests before this one never reached the contract call, so the accepted one
  // is the first on record.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tenant, t.tenantId);
  EXPECT_EQ(calls[0].sel, ethutils::Ag4Bytes());
  EXPECT_EQ(calls[0].value, eth::BigInt(0));
  EXPECT_EQ(calls[0].addr, t.chain.keys[3].address());
  // The call receives the bare first part, without "Bearer " and the signature, which travels
  // separately as its 65 raw bytes.
  EXPECT_EQ(calls[0].token, gt->Token);
  EXPECT_EQ(calls[0].sig.size(), 65u);

  // One signed token serves all three requests: the first two are refused over the amount, and the
  // fake call sets no used bit.
  const std::string fs = signedBy(admin, ft->Token);
  EXPECT_EQ(tokenRequest(OTPOpFund, {fs}, {{"toAddr", user}, {"amtStr", "1.5"}}).error,
            "invalid amount string param in handleFundExec: 1.5");
  EXPECT_EQ(tokenRequest(OTPOpFund, {fs}, {{"toAddr", user}, {"amtStr", "-5"}}).error,
            "invalid amount string param in handleFundExec: -5");
  EXPECT_EQ(tokenRequest(OTPOpFund, {fs}, {{"toAddr", user}, {"amtStr", "100000000000000000000000"}}).error, "");
  EXPECT_EQ(calls.back().sel, ethutils::Tt4Bytes());
  // The amount exceeds 64 bits, so it has to stay a big integer all the way from the request text
  // to the call.
  EXPECT_EQ(calls.back().value, *eth::BigInt::fromDecimal("100000000000000000000000"));

  // A token of another target, or one whose used bit is set.
  auto other = MakeGroupsToken(t.spaceId.String(), g->ID, 0, nowMs(), {}).Encode();
  EXPECT_EQ(tokenRequest(OTPOpGroups, {signedBy(admin, *other)}, addBody).error,
            "invalid authorization request - token issuer does not match request");
  auto client = *t.kms->MakeClient();
  server::trans::ClientCloser closer(client);
  auto counter = *contracts::build::NewCounterObject(t.tenant, client);
  // Sets the used bit of ordinal 0 on the chain directly, because the recording fake leaves it
  // clear. Until then the same token would still pass validation.
  ASSERT_TRUE(t.kms->ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) { return counter.SetAndGetBit(o, IdentOf(SegmentKey(g->ID, 0)), 0); },
      true));
  auto used = tokenRequest(OTPOpGroups, {signedBy(admin, gt->Token)}, addBody);
  EXPECT_EQ(used.error, "otp has already been used: " + g->ID + ", 0");
  EXPECT_TRUE(used.authFailure);

  // Deploying a tenant: the token's used bit is read on the target, so a target that keeps no counters (the
  // content space contract) refuses the request in validation; the steps after it, on a target with them.
  auto spaceToken = MakeGroupsToken(t.spaceId.String(), "QOTPx", 0, nowMs(), {}).Encode();
  RequestSpec rs;
  rs.AuthTokens = {signedBy(admin, *spaceToken)};
  rs.BodyBytes = Json{{"tname", "acme"}, {"oaddr", user}}.dump();
  auto onSpace = HandleRequestValidate(sb, rs, OTPOpTenant, t.spaceId, "");
  EXPECT_TRUE(onSpace.err && onSpace.authFailure);
  // No definition "QOTPx" was made. The request passes on the admin's signature, an issuer that
  // matches the target, and a used bit that is still clear.
  auto tenantToken = MakeGroupsToken(t.tenantId.String(), "QOTPx", 0, nowMs(), {}).Encode();
  rs.AuthTokens = {signedBy(admin, *tenantToken)};
  auto v = HandleRequestValidate(sb, rs, OTPOpTenant, t.tenantId, "");
  ASSERT_FALSE(v.err) << errors::message(v.err);
  auto r = v.rh->Execute();
  ASSERT_TRUE(r) << message(r);
  // The fake returned the address from lower-case text; the reply writes it in checksum case.
  EXPECT_EQ(*r, R"({"taddr":"0x00000000000000000000000000000000000000AA"})");
  ASSERT_EQ(deployed.size(), 1u);
  EXPECT_EQ(deployed[0].name, "acme");
  // The address of the request's target is what gets passed on as the space.
  EXPECT_EQ(deployed[0].space, t.tenant);
  EXPECT_EQ(deployed[0].owner, t.chain.keys[3].address());
}

}  // namespace
}  // namespace vyn::otp
