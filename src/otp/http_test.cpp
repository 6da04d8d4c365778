/*
 * Drives the one-time code endpoint end to end and checks statuses, body texts, cross-origin
 * headers and attempt limits. The fixture puts HandleHTTPRequest behind a loopback server over a
 * simulated chain; a test defines a code on the tenant, issues a password for it, presents it with
 * send and reads the reply. Requests of one test share the service, the limiter and the clock, so
 * their order matters: a redeemed password or a failed guess changes what later requests get. The
 * burst test instead calls the handler directly from many threads, with a gate that holds requests
 * back before they are judged.
 */
#include "src/otp/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/client/api/http_client.hpp"
#include "src/otp/definition.hpp"
#include "src/otp/sim_fixture_test.hpp"
#include "src/util/encoding/encoding.hpp"
#include "tests/fakes/http_server.hpp"

namespace vyn::otp {
namespace {

namespace api = client::api;
namespace enc = util::encoding;

// The endpoint behind a loopback HTTP server, over a simulated chain with a tenant.
class OTPEndpoint : public ::testing::Test {
 protected:
  // The handler fetches limiter.get() anew for each request, so a test may replace the limiter
  // before it sends. The server is the last member declared and so the first destroyed, while the
  // service and limiter its handler uses still exist.
  OTPEndpoint()
      : sb(t),
        limiter(std::make_unique<AttemptLimiter>()),
        server([this](const tests::fakes::HttpRequest& r) {
          HTTPRequest in{r.method, r.target, r.headers, r.remoteAddr, r.body, false};
          auto out = HandleHTTPRequest(sb, in, limiter.get());
          return tests::fakes::HttpResponse{out.status, "", out.body, out.headers};
        }) {
    // Thrown because fatal gtest assertions cannot be used in a constructor; the exception fails
    // the test.
    if (auto err = server.Start(); !err.empty()) throw std::runtime_error(err);
  }

  // Refusals such as 403 or 429 come back as ordinary replies; a request that yields no reply
  // throws. A POST carries a body even when it is empty, other methods only when there is text to
  // send.
  api::HttpResponse send(const std::string& method, const std::string& path, std::string body = "",
                         api::Headers headers = {}) {
    api::HttpRequest req;
    req.method = method;
    req.url = server.BaseUrl() + path;
    req.headers = std::move(headers);
    if (!body.empty() || method == "POST") req.body = std::move(body);
    auto r = api::HttpClient::Default().Do(req);
    if (!r) throw std::runtime_error(errors::message(r.error()));
    return *r;
  }
  std::string ntpPath(const std::string& id, const char* op = "ntp") {
    return std::string("/otp/") + op + "/" + t.tenantId.String() + "/" + id;
  }
  // The default email matches the "eml:u1" that the password tests issue their codes with.
  static std::string password(const std::string& pw, const std::string& email = "u1") {
    return Json{{"_PASSWORD", pw}, {"_EMAIL", email}}.dump();
  }
  // The callback accepts whatever id it is given (a null Err means success), so it never stops a
  // definition.
  errors::Result<OTPDef> define(OTPCode type, std::vector<Json> params) {
    auto h = t.Helper(t.tenantId);
    return MakeNewOTPDef(
        *h, [](const format::id::ID&) -> errors::Err { return nullptr; }, t.tenantId, type, params, 0,
        format::id::NewID(format::id::KMS, eth::BytesView(t.kms->GetAddress().data(), 20)));
  }
  // Hands back only the token text; the ticket test calls GetOTPToken itself because it needs the
  // Factor too.
  std::string issue(const std::string& id, std::vector<Json> params) {
    auto h = t.Helper(t.tenantId);
    auto r = GetOTPToken(id, params, *h, sb.UserAddressFunc(), sb.Provider());
    if (!r) throw std::runtime_error(errors::message(r.error()));
    return r->Token;
  }

  testing::SimTarget t;
  testing::SimService sb;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<AttemptLimiter> limiter;
  tests::fakes::HttpServer server;
};

TEST_F(OTPEndpoint, StatusTable) {
  const std::string qid = format::id::NewID(format::id::Q, eth::BytesView(t.tenant.data(), 20)).String();
  auto d = define(OTPCodeNTP, {"sen:12", "qid:" + qid});
  ASSERT_TRUE(d);
  const std::string pw = issue(d->ID, {"eml:u1"});
  // The tenant's own address bytes under the User kind: a well-formed id whose kind alone makes it
  // unfit as a target.
  const std::string user = format::id::NewID(format::id::User, eth::BytesView(t.tenant.data(), 20)).String();
  const std::string space = t.spaceId.String();

  struct Case {
    const char* what;
    std::string method, path, body;
    api::Headers headers;
    int status;
    std::string reply;  // "*": not compared
  };
  // The rows run in order against one code that allows a single redemption. The PUT row uses it
  // up, which is why the same password is refused in the row after it; moving rows or adding
  // another successful one before them changes the results. The two body rows sit on either side
  // of the limit: 65536 bytes are read and fail as a password (403), 65537 are not read (400).
  const Case cases[] = {
      {"preflight", "OPTIONS", "/otp/whatever", "", {}, 204, ""},
      {"preflight, any case", "options", "/otp", "", {}, 204, ""},
      {"no prefix", "POST", "/otp", "{}", {}, 400, "invalid request prefix"},
      {"no parts", "POST", "/otp/", "{}", {}, 400, "invalid request path"},
      {"op word", "POST", "/otp/xyz/" + space, "{}", {}, 400, "unknown OTP op code name: xyz"},
      {"target kind", "POST", "/otp/ntp/" + user, "{}", {}, 400, "invalid space ID format"},
      {"both wrong: the id is reported", "POST", "/otp/xyz/" + user, "{}", {}, 400, "invalid space ID format"},
      {"no definition id", "POST", "/otp/ntp/" + space, password("x"), {}, 403,
       "authorization validation failure: unknown ID or invalid OTP definition"},
      {"no token", "POST", "/otp/grp/" + t.tenantId.String(), "{}", {}, 400,
       "invalid or malformed request: invalid auth - no token provided"},
      {"body over 64 KiB", "POST", ntpPath(d->ID), std::string(65537, ' '), {}, 400, ""},
      {"body of 64 KiB is read", "POST", ntpPath(d->ID), std::string(65536, ' '), {}, 403, "*"},
      {"wrong password", "POST", ntpPath(d->ID), password("nope"), {}, 403,
       "authorization validation failure: provided password is invalid - ordinal not found"},
      {"no operation for nft", "POST", ntpPath(d->ID, "nft"), password(pw), {}, 500,
       "should not happen - unknown OTP op code: 5"},
      {"a GET is handled as a POST (no body here)", "GET", ntpPath(d->ID), "", {}, 403, "*"},
      {"redeemed by PUT as by POST, later parts ignored", "PUT", ntpPath(d->ID) + "/ignored", password(pw), {}, 200,
       "*"},
      {"redeemed once only", "POST", ntpPath(d->ID), password(pw), {}, 403,
       "authorization validation failure: NTP password redemptions exceed configured maximum: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.reply != "*") {
      EXPECT_EQ(r.body, c.reply);
    }
    // Leaves out just the row for the oversized body, the one 400 with an empty expected reply: an
    // unreadable request is answered before the endpoint proper, so its headers are not checked.
    if (c.status != 400 || !c.reply.empty()) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization,Content-Type");
      EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    }
    if (c.status == 200) {
      // Base64 of {"tok", "qid", "oid"}: the read token of the code's content object.
      auto raw = enc::Base64Decode(r.body);
      ASSERT_TRUE(raw);
      auto j = Json::parse(raw->begin(), raw->end());
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      // The order of the keys is part of the check: sorted keys would come as oid, qid, tok.
      EXPECT_EQ(keys, (std::vector<std::string>{"tok", "qid", "oid"}));
      EXPECT_EQ(j["qid"], qid);
      EXPECT_EQ(j["oid"], d->ID);
      EXPECT_TRUE(j["tok"].get<std::string>().starts_with("asc"));
    }
  }
  // Refused presentations must not be recorded, so the PUT row alone counts.
  EXPECT_EQ(sb.redemptions.load(), 1);
}

TEST_F(OTPEndpoint, TicketRedemptionFailuresAreForbidden) {
  auto d = define(OTPCodeExternalNTP, {"sen:12", "ntp:2"});
  ASSERT_TRUE(d);
  auto h = t.Helper(t.tenantId);
  auto code = GetOTPToken(d->ID, {"eml:u@x.io", "xor:5"}, *h, sb.UserAddressFunc(), sb.Provider());
  ASSERT_TRUE(code);
  // The ticket id sent as "_TID" is the Factor that came with the token; the two belong together,
  // as the last step shows.
  const std::string body = Json{{"_PASSWORD", code->Token}, {"_TID", code->Factor}}.dump();
  // The node keeps no ticket state: the merge is not available.
  auto r = send("POST", ntpPath(d->ID), body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "not currently implemented");
  // A merge that does not know the password, or one past the count.
  sb.mergeNtpState = [](auto, auto, auto, const Json&) -> errors::Result<Json> { return Json::object(); };
  r = send("POST", ntpPath(d->ID), body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "NTP validation failure: invalid passcode");
  // A merged count of 2 against "ntp:2" is already refused: the count must stay below the maximum.
  sb.mergeNtpState = [](auto, auto, auto, const Json&) -> errors::Result<Json> { return Json{{"ntp", 2}}; };
  r = send("POST", ntpPath(d->ID), body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "NTP validation failure: password redemptions exceed configured maximum: 2");
  // The ticket id must give the password.
  r = send("POST", ntpPath(d->ID), Json{{"_PASSWORD", "x" + code->Token}, {"_TID", code->Factor}}.dump());
  // The merge still reports 2 here, yet the error is about the ticket id, so that check comes
  // before the merged count is judged.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "authorization validation failure: provided password is invalid - does not match transaction ID");
}

TEST_F(OTPEndpoint, PasswordAttemptsAreLimitedPerClient) {
  // The clock is the fixture's now, so the test moves through the window without sleeping. The
  // scope limit of 100 is far out of reach, which leaves the client limit of 3 to decide.
  limiter = std::make_unique<AttemptLimiter>(
      AttemptLimiter::Config{.perClient = 3, .perScope = 100, .window = std::chrono::seconds(60)}, [this] { return now; });
  const std::string qid = format::id::NewID(format::id::Q, eth::BytesView(t.tenant.data(), 20)).String();
  auto d = define(OTPCodeNTP, {"sen:12", "ntp:5", "qid:" + qid});
  const std::string pw = issue(d->ID, {"eml:u1"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("POST", ntpPath(d->ID), password("guess" + std::to_string(i))).status, 403);
  // The password is right, but three failures have used up the client's allowance, so it is
  // refused without being judged.
  auto r = send("POST", ntpPath(d->ID), password(pw));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many failed attempts - try again later");
  // One second more than the 60-second window, so the three failures no longer count.
  now += std::chrono::seconds(61);
  EXPECT_EQ(send("POST", ntpPath(d->ID), password(pw)).status, 200);
  // Successful redemptions do not count as failures.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("POST", ntpPath(d->ID), password(pw)).status, 200);
}

// The service with its helpers held back until the test opens the gate, so that every request of a burst
// is either waiting there or already answered before any of them is judged.
class GatedService final : public IOtpServiceBase {
 public:
  explicit GatedService(IOtpServiceBase& inner) : inner_(inner) {}
  std::string GetExternalOTPId(std::string_view id) override { return inner_.GetExternalOTPId(id); }
  errors::Result<std::shared_ptr<const auth::SecpTrustProvider>> GetOTPTrustProvider() override {
    return inner_.GetOTPTrustProvider();
  }
  // Counts the caller as waiting, wakes OpenWhen and blocks until the gate opens; once open, later
  // calls pass straight through. The lock ends with the inner block, so the released requests
  // build their helpers concurrently.
  errors::Result<MetaHelperPtr> MakeHelper(const format::id::ID& target) override {
    {
      std::unique_lock g(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(g, [&] { return open_; });
    }
    return inner_.MakeHelper(target);
  }
  errors::Result<eth::Address> MakeIssuerUserAddress(std::string_view i, std::string_view u) override {
    return inner_.MakeIssuerUserAddress(i, u);
  }
  errors::Result<Json> MergeNtpState(std::string_view t, std::string_view p, std::string_view o, const Json& s) override {
    return inner_.MergeNtpState(t, p, o, s);
  }
  errors::Result<format::authtoken::TokenPtr> RecordOTPRedemption(const IOTPContext& cxt) override {
    return inner_.RecordOTPRedemption(cxt);
  }
  errors::Err CheckDefinitionGrants(const OTPDef& def) override { return inner_.CheckDefinitionGrants(def); }
  // Waits (with a deadline) until waiting + answered() reaches n, then opens the gate.
  bool OpenWhen(const std::function<int()>& answered, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock g(mu_);
    // Polls every 5 ms because answered() reads a counter that changes without a notification on
    // cv_; only arrivals at the gate notify.
    while (waiting_ + answered() < n && std::chrono::steady_clock::now() < deadline)
      cv_.wait_for(g, std::chrono::milliseconds(5));
    // Opened even when the deadline has passed, otherwise the held threads would never finish and
    // joining them would hang.
    open_ = true;
    cv_.notify_all();
    // Still evaluated under the lock, so no held request has moved on and been counted both as
    // waiting and as answered.
    return waiting_ + answered() >= n;
  }

 private:
  IOtpServiceBase& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, and never lowered: it counts arrivals, not the requests held at the moment.
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(OTPEndpoint, AConcurrentBurstCountsLikeGuessesInSequence) {
  const std::string qid = format::id::NewID(format::id::Q, eth::BytesView(t.tenant.data(), 20)).String();
  auto d = define(OTPCodeNTP, {"sen:12", "qid:" + qid});
  ASSERT_TRUE(d);
  const std::string pw = issue(d->ID, {"eml:u1"});
  // The scope limit of 100 exceeds the 64 requests, so only the client limit of 10 can refuse any.
  AttemptLimiter burstLimiter({.perClient = 10, .perScope = 100, .window = std::chrono::seconds(60)},
                              [this] { return now; });
  GatedService gated(sb);
  constexpr int kBurst = 64;
  std::atomic<int> answered{0}, refused{0}, judged{0};
  {
    // The jthreads join when this block ends, so the three counters are final when they are read
    // below.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kBurst; ++i)
      clients.emplace_back([&, i] {
        // Each request has its own port but the same address; that they share one allowance shows
        // that the port does not tell clients apart.
        HTTPRequest in{"POST", ntpPath(d->ID), {}, "10.1.2.3:" + std::to_string(40000 + i),
                       password("guess" + std::to_string(i)), false};
        auto out = HandleHTTPRequest(gated, in, &burstLimiter);
        if (out.status == 429) ++refused;
        if (out.status == 403) ++judged;
        ++answered;
      });
    // Ten requests wait at the gate and 54 are answered 429 at once, which together makes the 64
    // that open it. If attempts were counted only after judgement, all 64 would be waiting here.
    EXPECT_TRUE(gated.OpenWhen([&] { return answered.load(); }, kBurst));
  }
  // As 64 guesses in sequence: ten judged (wrong), the rest refused unjudged.
  EXPECT_EQ(judged.load(), 10);
  EXPECT_EQ(refused.load(), kBurst - 10);
  // The ten failures stand: the right password from that client waits for the window too.
  HTTPRequest right{"POST", ntpPath(d->ID), {}, "10.1.2.3:50000", password(pw), false};
  EXPECT_EQ(HandleHTTPRequest(sb, right, &burstLimiter).status, 429);
  now += std::chrono::seconds(61);
  EXPECT_EQ(HandleHTTPRequest(sb, right, &burstLimiter).status, 200);
}

}  // namespace
}  // namespace vyn::otp
