/*
 * Checks the decimal cut and both ways of adding fields to a row. The geolocation test runs a real
 * lookup against a local fake service, and the user-agent test uses the installed uap-core rules
 * and is skipped when they do not load. Both also feed in a non-text input, which must leave the
 * row as it was.
 */
#include "src/analytics/usage_fields.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fakes/geo_fake.hpp"

using namespace vyn;
using namespace vyn::analytics;

// The comparison is exact, not approximate, because the cut text is parsed back to the double
// nearest to it, the same one the literal in the table denotes.
TEST(TruncateDecimals, NineDecimalVectors) {
  // The inputs cover digits past the ninth place, exactly nine digits, fewer than nine, a value
  // that vanishes when cut, and a large one whose fixed text has no decimal point.
  struct Case {
    double in, want;
  } cases[] = {
      {37.7510000004, 37.751},       {-0.1234567891, -0.123456789}, {1.000000001, 1.000000001},
      {0.3, 0.3},                     {-122.419415999, -122.419415999}, {123456.1234567899, 123456.123456789},
      {51.51423456789999, 51.514234567}, {1e-12, 0.0},               {5.0, 5.0},
      {1e21, 1e21},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateDecimals(c.in), c.want) << c.in;
  // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign has to be checked separately.
  EXPECT_FALSE(std::signbit(TruncateDecimals(-1e-12)));
}

TEST(UsageFields, GeolocationFields) {
  tests::fakes::GeoFake fake("key");
  ASSERT_TRUE(fake.Start());
  // The values follow the order of DefaultIpOutputFields. Both coordinates have ten decimals, so
  // the cut to nine shows in the results.
  fake.Set("198.51.100.7", {"NA", "North America", "US", "United States", "CA", "California", "San Francisco", "94107",
                            37.7510000004, -122.4194159999});
  ipgeo::GeoServiceConfig conf;
  conf.InitDefaults();
  conf.IPStack.APIKey = "key";
  conf.IPStack.Endpoint = fake.Endpoint();
  auto lookup = ipgeo::NewLocationLookup(conf);
  ASSERT_TRUE(lookup.has_value());

  Row row{{"client_ip", Value("198.51.100.7")}};
  std::vector<std::string> outputs = DefaultIpOutputFields();
  // One name the record does not have, and one that it has although it is not among the defaults.
  outputs.push_back("no_such_field");
  outputs.push_back("location");
  ASSERT_EQ(AddGeoFields(row, **lookup, "client_ip", outputs), nullptr);
  EXPECT_EQ(*row["ip_latitude"].getIf<double>(), 37.751);
  EXPECT_EQ(*row["ip_longitude"].getIf<double>(), -122.419415999);
  EXPECT_EQ(*row["ip_city"].text(), "San Francisco");
  EXPECT_EQ(*row["ip_location"].text(), "na-west-south");
  EXPECT_FALSE(row.contains("ip_no_such_field"));
  // The input field, the ten defaults and "ip_location" make 12; the unknown name adds nothing.
  EXPECT_EQ(row.size(), 1u + DefaultIpOutputFields().size() + 1);

  // An empty text passes the type check and reaches the lookup, whereas the number further down is
  // turned away before any lookup is made.
  Row unknown{{"client_ip", Value("")}};  // a failed lookup adds nothing
  ASSERT_EQ(AddGeoFields(unknown, **lookup, "client_ip", outputs), nullptr);
  EXPECT_EQ(unknown.size(), 1u);
  Row notText{{"client_ip", Value(7)}};
  ASSERT_EQ(AddGeoFields(notText, **lookup, "client_ip", outputs), nullptr);
  EXPECT_EQ(notText.size(), 1u);
}

TEST(UsageFields, UserAgentFields) {
  auto parser = useragent::Parser::Shared();
  if (!parser) GTEST_SKIP() << "uap-core is not installed: " << errors::message(parser.error());
  // A case may list just some of the seven fields; those it leaves out are not compared.
  struct Case {
    const char* ua;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.109 Safari/537.36",
       {{"ua_device_type", "computer"}, {"ua_browser_name", "Chrome"}, {"ua_browser_version", "120.0"}, {"ua_os_name", "Windows"},
        {"ua_os_version", "10.0"}, {"ua_os_platform", "Windows"}, {"ua_is_bot", "false"}}},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1.2 "
       "Mobile/15E148 Safari/604.1",
       {{"ua_device_type", "phone"}, {"ua_browser_name", "Mobile Safari"}, {"ua_browser_version", "17.1"}, {"ua_os_name", "iOS"},
        {"ua_os_version", "17.1"}, {"ua_os_platform", "iPhone"}, {"ua_is_bot", "false"}}},
      {"Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
       {{"ua_device_type", "tablet"}, {"ua_os_platform", "iPad"}}},
      {"Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Mobile Safari/537.36",
       {{"ua_device_type", "phone"}, {"ua_browser_name", "Chrome Mobile"}, {"ua_os_name", "Android"}, {"ua_os_version", "13.0"},
        {"ua_os_platform", "Android"}}},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
       {{"ua_device_type", "computer"}, {"ua_browser_name", "Safari"}, {"ua_os_name", "Mac OS X"}, {"ua_os_version", "10.15"},
        {"ua_os_platform", "Mac"}}},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
       {{"ua_device_type", "bot"}, {"ua_browser_name", "Googlebot"}, {"ua_os_platform", "Bot"}, {"ua_is_bot", "true"}}},
      {"", {{"ua_device_type", "unknown"}, {"ua_browser_name", "Other"}, {"ua_browser_version", "0.0"}, {"ua_os_name", "Other"},
            {"ua_os_platform", "Unknown"}, {"ua_is_bot", "false"}}},
  };
  for (const auto& c : cases) {
    auto got = UserAgentFields(**parser, c.ua);
    // The size is checked before the loop because got[k] inserts an empty entry for an absent key,
    // which would change the count.
    EXPECT_EQ(got.size(), 7u);
    for (const auto& [k, v] : c.want) EXPECT_EQ(got[k], v) << c.ua << " " << k;
  }

  Row row{{"user_agent", Value(cases[0].ua)}};
  AddUserAgentFields(row, **parser, "user_agent", {"ua_browser_name", "ua_is_bot", "not_a_ua_field"});
  // The input plus two known fields make three; "not_a_ua_field" is dropped.
  EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(*row["ua_browser_name"].text(), "Chrome");
  Row none{{"user_agent", Value(int64_t{1})}};
  AddUserAgentFields(none, **parser, "user_agent", DefaultUaOutputFields());
  EXPECT_EQ(none.size(), 1u);
}
