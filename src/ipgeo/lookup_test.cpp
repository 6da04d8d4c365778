/*
 * Checks the region table, the configuration, the retry rule and the web-service lookup, with a
 * fake service standing in for the real one. The GeoService fixture starts the fake with two known
 * addresses, and make() builds a lookup whose endpoint points at it. A cache hit and a fresh
 * answer carry the same value, so the tests tell them apart by the cached flag and by the fake's
 * request count. That count runs on through a test, so the expected numbers are running totals or
 * differences from an earlier reading.
 */
#include "src/ipgeo/lookup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/ipgeo/ipstack/client.hpp"
#include "tests/fakes/geo_fake.hpp"

using namespace vyn;
using namespace vyn::ipgeo;
using namespace std::chrono_literals;

namespace {

// Error texts are searched for this value to show that the access key does not appear in them.
const std::string kKey = "k3y-0f-the-test";

// The key and endpoint are set after extra is parsed, so extra can add timeouts or cache settings
// but cannot replace these two.
GeoServiceConfig ipstackConf(const std::string& endpoint, const std::string& extra = "{}") {
  GeoServiceConfig c;
  c.InitDefaults();
  auto j = nlohmann::json::parse(extra);
  j["ipstack"]["api_key"] = kKey;
  j["ipstack"]["endpoint"] = endpoint;
  EXPECT_EQ(c.Overlay(j), nullptr);
  return c;
}

// An error without a structured record gives an empty text, so comparing it with a nonempty
// expected value fails instead of crashing.
std::string fieldText(const errors::Err& e, std::string_view key) {
  auto rec = errors::asError(e);
  return rec ? rec->GetField(key).first : std::string();
}

class GeoService : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a fake that did
  // not start.
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    // Latitude 51.5142 is at least 50 and longitude -0.0931 is below 5, hence eu-west-north in the
    // lookup tests.
    fake.Set("81.2.69.160", {"EU", "Europe", "GB", "United Kingdom", "ENG", "England", "London", "EC2V", 51.5142, -0.0931});
    fake.Set("2001:db8::1", {"NA", "North America", "US", "United States", "WA", "Washington", "Seattle", "98101", 47.6, -122.3});
  }
  // Uses EXPECT because ASSERT needs a function returning void; a failed construction is recorded
  // and null is returned.
  std::shared_ptr<LocationLookup> make(const std::string& extra = "{}") {
    auto l = NewLocationLookup(ipstackConf(fake.Endpoint(), extra));
    EXPECT_TRUE(l.has_value()) << (l ? "" : errors::message(l.error()));
    return l ? *l : nullptr;
  }
  tests::fakes::GeoFake fake{kKey};
};

}  // namespace

// The rows sit on the borders: EU splits at latitude 50 and longitude 5, NA at 40 and -98, and a
// value on the border counts as north or east. So EU 50, 4.9 is west-north while EU 50, 5 is
// east-north. AF rows follow the EU split, and the SA row lands in an NA region. Codes match
// exactly: "eu", "EUR" and an empty code get na-west-north.
TEST(RegionOf, Table) {
  // Comparisons such as < and >= are false for NaN, and the last row expects east and south for
  // it. Turning a comparison round in RegionOf would change that row even if the numeric rows
  // still passed.
  const double nan = std::nan("");
  struct Case {
    const char* cc;
    double lat, lon;
    const char* want;
  } cases[] = {
      {"EU", 50, 5, "eu-east-north"},   {"EU", 49, 0, "eu-west-south"},  {"EU", 50, 4.9, "eu-west-north"},
      {"EU", 10, 20, "eu-east-south"},  {"NA", 45, -98, "na-east-north"}, {"NA", 39, -100, "na-west-south"},
      {"NA", 40, -100, "na-west-north"}, {"NA", 30, -80, "na-east-south"}, {"eu", 50, 0, "na-west-north"},
      {"AN", 0, 0, "na-west-north"},    {"EUR", 50, 0, "na-west-north"}, {"", 0, 0, "na-west-north"},
      {"SA", -20, -50, "na-east-south"}, {"AF", 0, 5, "eu-east-south"},  {"AF", 0, 4, "eu-west-south"},
      {"AS", 0, 0, "as-east"},          {"OC", 0, 0, "au-east"},         {"EU", nan, nan, "eu-east-south"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegionOf(c.cc, c.lat, c.lon), c.want) << c.cc << " " << c.lat << " " << c.lon;
}

TEST(GeoServiceConfig, DefaultsOverlayAndRedaction) {
  GeoServiceConfig c;
  c.InitDefaults();
  EXPECT_EQ(c.Type, "ipstack");
  EXPECT_EQ(c.IPStack.Timeout.duration(), 2s);
  EXPECT_EQ(c.IPStack.RetryTimeout.duration(), 5s);
  EXPECT_EQ(c.IPStack.WaitBetweenRetries.duration(), 500ms);
  EXPECT_EQ(c.Cache.EnabledSize(), 10000);
  EXPECT_EQ(c.Cache.MaxAge.duration(), 24h);

  // "TYPE" shows that keys match in any letter case, and the bare 3 in retry_timeout means
  // seconds, while strings carry their own unit.
  auto j = nlohmann::json::parse(
      R"({"TYPE":"local","local":{"db_file":"/x.mmdb"},"ipstack":{"api_key":"s3cret","timeout":"750ms","retry_timeout":3},
          "cache":{"enabled":false,"size":5,"max_age":"1m"}})");
  ASSERT_EQ(c.Overlay(j), nullptr);
  EXPECT_EQ(c.Type, "local");
  EXPECT_EQ(c.Local.DBFile, "/x.mmdb");
  EXPECT_EQ(c.IPStack.Timeout.duration(), 750ms);
  EXPECT_EQ(c.IPStack.RetryTimeout.duration(), 3s);
  EXPECT_EQ(c.IPStack.WaitBetweenRetries.duration(), 500ms);  // kept
  // The size is 5, but enabled is false, and EnabledSize() reports 0 for a disabled cache.
  EXPECT_EQ(c.Cache.EnabledSize(), 0);
  EXPECT_EQ(c.Cache.MaxAge.duration(), 1min);
  EXPECT_EQ(c.Redacted().find("s3cret"), std::string::npos);

  // Each value has the wrong type or an unreadable duration; a fresh configuration per case keeps
  // one failure from affecting the next.
  for (const char* bad : {R"({"cache":{"size":"big"}})", R"({"ipstack":{"timeout":"soon"}})", R"({"type":7})"}) {
    GeoServiceConfig d;
    d.InitDefaults();
    EXPECT_NE(d.Overlay(nlohmann::json::parse(bad)), nullptr) << bad;
  }
}

TEST(NewLocationLookup, RefusesUnknownTypesAndKeyLeakingEndpoints) {
  // Unlike the configuration keys, the type value is case-sensitive, so "LOCAL" is refused.
  for (const char* type : {"LOCAL", "", "maxmind"}) {
    GeoServiceConfig c;
    c.InitDefaults();
    c.Type = type;
    c.IPStack.APIKey = kKey;
    auto l = NewLocationLookup(c);
    ASSERT_FALSE(l.has_value()) << type;
    EXPECT_EQ(fieldText(l.error(), "op"), "read location lookup type");
    EXPECT_TRUE(errors::Is(l.error(), errors::K::Invalid));
    EXPECT_EQ(fieldText(l.error(), "config").find(kKey), std::string::npos);
  }
  // The access key travels in the query: plain HTTP only to a loopback host.
  for (const char* ep : {"http://api.ipstack.com", "http://10.0.0.1:8080", "ftp://127.0.0.1"}) {
    auto l = NewLocationLookup(ipstackConf(ep));
    ASSERT_FALSE(l.has_value()) << ep;
    EXPECT_EQ(fieldText(l.error(), "op"), "create location lookup");
    EXPECT_EQ(errors::message(l.error()).find(kKey), std::string::npos);
  }
  for (const char* ep : {"https://api.ipstack.com", "http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9"})
    EXPECT_TRUE(NewLocationLookup(ipstackConf(ep)).has_value()) << ep;
}

TEST(ShouldRetry, Table) {
  // An hour ahead, so that a slow run cannot reach the deadline; done already lies in the past.
  const auto live = std::chrono::steady_clock::now() + 1h;
  const auto done = std::chrono::steady_clock::now() - 1ms;
  for (int64_t s : {0, 500, 502, 503}) EXPECT_TRUE(ShouldRetry(live, s, nullptr)) << s;
  for (int64_t s : {501, 200, 404, 429}) EXPECT_FALSE(ShouldRetry(live, s, nullptr)) << s;
  using R = ipstack::UrlError::Reason;
  // Wraps the UrlError as the cause of an error with an op, the same shape the client's Check
  // returns, so the rule has to look beneath the outer error to find the reason.
  auto url = [](std::string msg, R r) {
    return errors::Err(errors::E("ipstack.Check", std::make_shared<ipstack::UrlError>("Get", "http://x/", msg, r)));
  };
  EXPECT_FALSE(ShouldRetry(live, 0, url("stopped after 10 redirects", R::TooManyRedirects)));
  EXPECT_FALSE(ShouldRetry(live, 0, url("unsupported protocol scheme: gopher", R::UnsupportedScheme)));
  EXPECT_FALSE(ShouldRetry(live, 0, url("x509: certificate signed by unknown authority", R::UnknownAuthority)));
  EXPECT_TRUE(ShouldRetry(live, 0, url("connection refused", R::Other)));
  EXPECT_TRUE(ShouldRetry(live, 0, errors::E("x", errors::K::Invalid)));  // root: the empty error
  // Both cases would be retried before the deadline, which shows that the deadline outranks status
  // and error.
  EXPECT_FALSE(ShouldRetry(done, 503, nullptr));
  EXPECT_FALSE(ShouldRetry(done, 0, url("connection refused", R::Other)));
}

TEST_F(GeoService, LooksUpAndCaches) {
  auto l = make();
  auto r = l->FindLocationProps("81.2.69.160");
  ASSERT_TRUE(r.has_value()) << errors::message(r.error());
  EXPECT_FALSE(r->cached);
  EXPECT_EQ(r->value.Location, "eu-west-north");
  EXPECT_EQ(r->value.CountryName, "United Kingdom");
  EXPECT_EQ(r->value.RegionCode, "ENG");
  EXPECT_EQ(r->value.ZIP, "EC2V");
  EXPECT_DOUBLE_EQ(r->value.Latitude, 51.5142);
  EXPECT_EQ(r->value.ConnectionType, "");
  EXPECT_EQ(fake.Queries().at(0), "access_key=" + kKey + "&hostname=1&language=en&output=json");

  // FindLocation is answered from the record that FindLocationProps stored, so both methods share
  // one cache entry per address.
  auto again = l->FindLocation("81.2.69.160");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->value, "eu-west-north");
  EXPECT_EQ(fake.Requests(), 1);

  auto v6 = l->FindLocationProps("2001:db8::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->value.Location, "na-west-north");

  // Empty address: refused before the cache and the service.
  auto empty = l->FindLocationProps("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(errors::Is(empty.error(), errors::K::Invalid));
  EXPECT_EQ(fieldText(empty.error(), "reason"), "ip is empty");
  // One request for each of the two addresses; the cached repeat and the empty address added none.
  EXPECT_EQ(fake.Requests(), 2);
}

TEST_F(GeoService, ConcurrentMissesOfOneAddressMakeOneRequest) {
  auto l = make();
  // The delay keeps the first request open while the other threads arrive. A thread that comes
  // later still finds the stored record, so the count is 1 either way.
  fake.SetDelayMs(50);
  std::vector<std::jthread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (l->FindLocationProps("81.2.69.160")) ++ok;
    });
  // Destroying a jthread joins it, so both counts are read after all eight lookups have ended.
  ts.clear();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(fake.Requests(), 1);
}

TEST_F(GeoService, WithoutCacheEveryCallAsksAndEntriesExpire) {
  for (const char* off : {R"({"cache":{"enabled":false}})", R"({"cache":{"size":0}})"}) {
    auto l = make(off);
    // The fake outlives both loop rounds, so only the difference belongs to this lookup.
    int before = fake.Requests();
    for (int i = 0; i < 3; ++i) {
      auto r = l->FindLocationProps("81.2.69.160");
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->cached);
    }
    EXPECT_EQ(fake.Requests() - before, 3) << off;
  }
  auto l = make(R"({"cache":{"max_age":"150ms"}})");
  ASSERT_TRUE(l->FindLocationProps("81.2.69.160"));
  int before = fake.Requests();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool renewed = false;
  // Polls until the record expires instead of sleeping for a fixed time, with 20s as the limit for
  // a slow machine. Hits must not restart the age: with a poll about every 10ms, a 150ms record
  // would then hardly ever expire.
  while (!renewed && std::chrono::steady_clock::now() < deadline) {
    auto r = l->FindLocationProps("81.2.69.160");
    ASSERT_TRUE(r.has_value());
    renewed = !r->cached;
    if (!renewed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(renewed);
  // The hits made no request; only the call that found the record expired did.
  EXPECT_EQ(fake.Requests() - before, 1);
}

TEST_F(GeoService, ServiceErrorsAreNotCachedAndHideTheKey) {
  GeoServiceConfig c = ipstackConf(fake.Endpoint());
  // The wrong key contains kKey, so the search for kKey below would also find the key that was
  // really sent.
  c.IPStack.APIKey = "wrong-" + kKey;
  auto l = NewLocationLookup(c);
  ASSERT_TRUE(l.has_value());
  for (int i = 0; i < 2; ++i) {
    auto r = (*l)->FindLocationProps("81.2.69.160");
    ASSERT_FALSE(r.has_value());
    const std::string text = errors::message(r.error());
    EXPECT_NE(text.find("invalid_access_key"), std::string::npos) << text;
    // The service reports the refusal in the body of a 200 answer, so the status alone does not
    // reveal the failure.
    EXPECT_EQ(fieldText(r.error(), "http_status_code"), "200");
    EXPECT_EQ(text.find(kKey), std::string::npos);
  }
  EXPECT_EQ(fake.Requests(), 2);  // a rejected key is final: no retries, and nothing cached
}

TEST_F(GeoService, RetriesTransientFailuresOnlyWhenAsked) {
  auto l = make(R"({"ipstack":{"wait_between_retries":"20ms"}})");
  fake.FailNext(2, 503);
  auto r = l->FindLocationProps("81.2.69.160");
  ASSERT_TRUE(r.has_value()) << errors::message(r.error());
  // Two answers of 503 and then the successful third attempt.
  EXPECT_EQ(fake.Requests(), 3);

  fake.FailNext(1, 502);
  // The single 502 is used up by this call, and the failure is not stored, so the next lookup of
  // the address asks again.
  auto once = l->FindLocation("2001:db8::1");  // no retries
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(fieldText(once.error(), "http_status_code"), "502");
  EXPECT_EQ(fake.Requests(), 4);

  fake.FailNext(1, 404);  // a permanent failure ends the lookup at once
  EXPECT_FALSE(l->FindLocationProps("2001:db8::1").has_value());
  EXPECT_EQ(fake.Requests(), 5);

  // Retries stop at the deadline of all attempts.
  auto quick = make(R"({"ipstack":{"wait_between_retries":"20ms","retry_timeout":"300ms"}})");
  // More failures than the deadline leaves room for: 300ms with waits of 20ms allows about 15
  // attempts.
  fake.FailNext(1000, 503);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = quick->FindLocationProps("2001:db8::1");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(fieldText(late.error(), "op"), "ipgeo.FindLocation");
  EXPECT_EQ(fieldText(late.error(), "ip"), "2001:db8::1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Five requests came before and the first attempt is the sixth, so more than 6 proves at least
  // one retry.
  EXPECT_GT(fake.Requests(), 6);
}

TEST_F(GeoService, AddressCannotChangeTheRequest) {
  auto l = make();
  (void)l->FindLocationProps("1.2.3.4?access_key=evil&x=");
  // The lookup's result does not matter here; the query must stay the same although the address
  // contains "?" and "&".
  ASSERT_EQ(fake.Queries().size(), 1u);
  EXPECT_EQ(fake.Queries()[0], "access_key=" + kKey + "&hostname=1&language=en&output=json");
}

TEST(IpStackClient, TransportFailureIsAUrlErrorWithoutTheKey) {
  // A port with no listener: the connection is refused.
  tests::fakes::GeoFake gone(kKey);
  ASSERT_TRUE(gone.Start());
  const std::string ep = gone.Endpoint();
  gone.Stop();
  auto c = ipstack::Client::New(ep, kKey);
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->Check(std::chrono::steady_clock::now() + 5s, "81.2.69.160");
  ASSERT_FALSE(r.has_value());
  auto rec = errors::asError(r.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Op(), "ipstack.Check");
  // The transport error must remain reachable as the cause, since ShouldRetry depends on its
  // reason.
  auto* u = dynamic_cast<const ipstack::UrlError*>(rec->Cause().get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->URL().find(kKey), std::string::npos);
  EXPECT_EQ(errors::message(r.error()).find(kKey), std::string::npos);
  EXPECT_TRUE(ShouldRetry(std::chrono::steady_clock::now() + 1s, 0, r.error()));
}

TEST(IpStackClient, DecodesAnswers) {
  // A null city reads as empty text, the integer 151 becomes a double, and the nested location
  // object is kept as JSON text.
  auto r = ipstack::DecodeResponse(
      R"({"ip":"1.1.1.1","continent_code":"OC","latitude":-33.5,"longitude":151,"city":null,"location":{"a":1}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ContinentCode, "OC");
  EXPECT_EQ(r->City, "");
  EXPECT_DOUBLE_EQ(r->Longitude, 151);
  EXPECT_EQ(r->Location, R"({"a":1})");
  EXPECT_FALSE(r->Error.has_value());
  // A service error still decodes successfully; the caller has to look at Error to notice it.
  auto e = ipstack::DecodeResponse(R"({"success":false,"error":{"code":104,"type":"usage_limit_reached","info":"x"}})");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->Error.has_value());
  EXPECT_EQ(e->Error->String(), "code [104] type [usage_limit_reached] info [x]");
  EXPECT_FALSE(ipstack::DecodeResponse("{\"latitude\":\"north\"}").has_value());
  EXPECT_FALSE(ipstack::DecodeResponse("<html>").has_value());
}
