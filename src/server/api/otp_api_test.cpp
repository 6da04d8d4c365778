// The one-time code API over the real code store on eth/sim: a tenant owned by the KMS account.
#include "src/server/api/otp_api.hpp"

#include <gtest/gtest.h>

#include "eth/crypto/secp256k1.hpp"
#include "src/otp/sim_fixture_test.hpp"
#include "src/server/api/testing.hpp"

namespace vyn::server::api {
namespace {

using ethutils::Param;

TEST(UnpackJSONParams, Forms) {
  EXPECT_TRUE(unpackJSONParams("")->empty());
  EXPECT_TRUE(unpackJSONParams("null")->empty());
  EXPECT_EQ(unpackJSONParams(R"([1,"a",{"b":2}])")->size(), 3u);
  EXPECT_FALSE(unpackJSONParams("{}"));
  EXPECT_FALSE(unpackJSONParams("[1,"));
}

class OtpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target = new otp::testing::SimTarget(); }
  static void TearDownTestSuite() {
    delete target;
    target = nullptr;
  }

  OtpApi api(bool kms = true) {
    OtpApiEnv env;
    env.makeClient = target->chain.Maker();
    if (kms) {
      auto tm = target->kms;
      env.makeStore = [tm](const format::id::ID& t) -> errors::Result<std::shared_ptr<otp::MetaHelper>> {
        return otp::MakeOTMetaHelper(t, tm);
      };
      env.kmsAddress = tm->GetAddress();
      env.kmsId = format::id::NewID(format::id::KMS, tm->GetAddress().view());
      env.trustProvider = auth::NewKeyedSecpTrustProvider(target->chain.keys[0]);
    }
    env.checkEditRights = [](const format::id::ID&, const eth::Address&) { return errors::Result<bool>(true); };
    env.makeIssuerUserAddress = [](std::string_view, std::string_view) {
      return errors::Result<eth::Address>(eth::Address{});
    };
    env.allot = std::chrono::seconds(900);
    env.replay = replay;
    return OtpApi(std::move(env));
  }
  static eth::Bytes sign(const std::vector<Param>& params, const eth::PrivateKey& key, bool clientPacking = true) {
    auto h = ethutils::HashParams(params, clientPacking);
    auto s = eth::Sign(h->view(), key);
    return eth::Bytes(s->begin(), s->end());
  }
  static int64_t now() { return SystemMillis(); }

  static inline otp::testing::SimTarget* target = nullptr;
  std::shared_ptr<ReplayGuard> replay = std::make_shared<ReplayGuard>();
};

TEST_F(OtpApiTest, CreateReadAndListADefinition) {
  const std::string t = target->tenantId.String();
  const int64_t ts = now();
  const std::string params = R"(["xpx:B","ntp:2"])";
  auto sig = sign({t, int32_t(5), params, int64_t(0), ts}, target->chain.keys[0]);
  auto made = api().CreateOTPInstance(t, 5, params, 0, ts, sig);
  ASSERT_TRUE(made) << errors::message(made.error());
  ASSERT_EQ(made->substr(0, 2), "B:");
  const std::string bare = made->substr(2);

  for (const std::string& asked : {*made, bare}) {
    auto info = api().GetOTPInfo(t, asked);
    ASSERT_TRUE(info) << errors::message(info.error());
    EXPECT_EQ(info->ID, bare);
  }
  EXPECT_EQ(errors::message(api().GetOTPInfo(t, "Q").error()), "OTP ID not found: Q");

  auto list = api().ListOTPInfo(t, 0, 100);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Total, int64_t(list->Defs.size()));
  EXPECT_GE(list->Total, 1);
  auto past = api().ListOTPInfo(t, list->Total, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(errors::message(past.error()),
            "requested offset exceeds returned results - result count " + std::to_string(list->Total));
  EXPECT_FALSE(api().ListOTPInfo(t, -1, 1));

  // The same signed call again is refused while its time is still good, also with its signature
  // malleated (S replaced by n - S, V flipped), which still recovers the owner.
  for (const auto& replayed : {sig, testing::MalleateSig(sig)}) {
    auto again = api().CreateOTPInstance(t, 5, params, 0, ts, replayed);
    ASSERT_FALSE(again);
    EXPECT_EQ(errors::message(again.error()), "signed call already used");
  }
}

TEST_F(OtpApiTest, CallerProofTimeAndTargetChecks) {
  const std::string t = target->tenantId.String();
  const std::string params = R"([12])";
  const int64_t ts = now();
  // Node packing recovers some other address: neither owner nor admin.
  auto wrongPacking = api().CreateOTPInstance(t, 1, params, 0, ts,
                                              sign({t, int32_t(1), params, int64_t(0), ts}, target->chain.keys[0], false));
  ASSERT_FALSE(wrongPacking);
  const std::string msg = errors::message(wrongPacking.error());
  EXPECT_TRUE(msg.find("is not currently an admin of target") != std::string::npos ||
              msg == "caller is not owner of target and target does not support admin interface")
      << msg;

  // The owner with a call 20 minutes old.
  const int64_t old = ts - 20 * 60'000;
  auto stale = api().CreateOTPInstance(t, 1, params, 0, old, sign({t, int32_t(1), params, int64_t(0), old}, target->chain.keys[0]));
  ASSERT_FALSE(stale);
  EXPECT_EQ(errors::message(stale.error()), "call timestamp is invalid - too old or to soon");

  // A library is no target for codes.
  const std::string lib = format::id::NewID(format::id::QLib, target->space.library.view()).String();
  auto badKind = api().CreateOTPInstance(lib, 1, params, 0, ts, sign({lib, int32_t(1), params, int64_t(0), ts}, target->chain.keys[0]));
  ASSERT_FALSE(badKind);
  EXPECT_EQ(errors::message(badKind.error()), "invalid type for target: currently space, tenant and group are supported");

  auto notKms = api(false).CreateOTPInstance(t, 1, params, 0, ts, sign({t, int32_t(1), params, int64_t(0), ts}, target->chain.keys[0]));
  ASSERT_FALSE(notKms);
  EXPECT_EQ(errors::message(notKms.error()), "must be KMS instance to create OTP");
}

}  // namespace
}  // namespace vyn::server::api
