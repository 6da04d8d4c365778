/*
 * Runs small inline rule sets through FromYaml and Parse, so it needs no installed rules file.
 */
#include "src/analytics/useragent/parser.hpp"

#include <gtest/gtest.h>

using namespace vyn;
using namespace vyn::analytics;

TEST(UserAgentParser, RulesAndReplacements) {
  auto p = useragent::Parser::FromYaml(R"(
user_agent_parsers:
  - regex: '(MyApp)/(\d+)\.(\d+)'
  - regex: 'other/(\d+)'
    family_replacement: 'Other App $1'
    v1_replacement: '9'
os_parsers:
  - regex: 'myos ([a-z]+)'
    regex_flag: 'i'
    os_replacement: 'MyOS $1'
device_parsers:
  - regex: '(Phone)-(\w+)'
    brand_replacement: 'Acme'
    model_replacement: '$2'
)");
  ASSERT_TRUE(p.has_value()) << errors::message(p.error());
  // "MYOS beta" matches only through the "i" flag, and "$1" then brings in "beta".
  auto c = (*p)->Parse("MyApp/3.14 (MYOS beta; Phone-X1)");
  EXPECT_EQ(c.agent.family, "MyApp");
  EXPECT_EQ(c.agent.major, "3");
  EXPECT_EQ(c.agent.minor, "14");
  EXPECT_EQ(c.os.family, "MyOS beta");
  EXPECT_EQ(c.device.family, "Phone");
  EXPECT_EQ(c.device.brand, "Acme");
  EXPECT_EQ(c.device.model, "X1");
  // The first agent rule fails and the second applies; its fixed "9" is used as the major version
  // although the expression has no second group.
  auto o = (*p)->Parse("other/7");
  EXPECT_EQ(o.agent.family, "Other App 7");
  EXPECT_EQ(o.agent.major, "9");
  EXPECT_EQ(o.device.family, "Other");
  // All three lists are present, so the expression alone causes the failure.
  EXPECT_FALSE(useragent::Parser::FromYaml("user_agent_parsers: [{regex: '(unclosed'}]\nos_parsers: []\ndevice_parsers: []").has_value());
  EXPECT_FALSE(useragent::Parser::FromYaml("os_parsers: []").has_value());
}
