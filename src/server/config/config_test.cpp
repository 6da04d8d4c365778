/*
 * Checks the construction values of the server record and of the service record inside it, and
 * that service records compare by value.
 */
#include "src/server/config/config.hpp"

#include <gtest/gtest.h>

namespace vyn::server::config {
namespace {

using namespace std::chrono_literals;

TEST(Config, ConstructionValues) {
  VynServerConfig c;
  c.NodeIdentity = "kept";
  c.InitDefaults();
  EXPECT_EQ(c.NodeIdentity, "kept");  // fields without a construction value are left alone
  EXPECT_EQ(c.NetworkID, 955301u);
  EXPECT_EQ(c.Port, 40304u);
  EXPECT_EQ(c.RpcAddr, "127.0.0.1");
  EXPECT_EQ(c.RpcPort, 8545);
  EXPECT_EQ(c.RpcAPI, "eth,web3,net,vyn");
  EXPECT_EQ(c.PublicIpcAPI, "eth,web3,net,vyn");
  EXPECT_TRUE(c.InitInternKeyServer);
  EXPECT_EQ(c.InitSpaceMode, SpaceInitOff);
  // ASSERT ends the test on a null pointer, before the next line dereferences it.
  ASSERT_TRUE(c.OauthConfig);
  EXPECT_TRUE(c.OauthConfig->GroupList.empty());

  ASSERT_TRUE(c.SvcConfig);
  const VynSvcConfig& s = *c.SvcConfig;
  EXPECT_EQ(s.MaxConk, 100);
  EXPECT_EQ(s.ConkMaxAge.duration(), 10min);
  EXPECT_EQ(s.LogHistory, -1);
  EXPECT_TRUE(s.FabricAuth);
  EXPECT_EQ(s.Timeout.duration(), 30s);
  EXPECT_EQ(s.ApiRequestInitTimeout.duration(), 5s);
  EXPECT_EQ(s.BatchCheckInterval.duration(), 10min);
  EXPECT_EQ(s.BatchFlushThreshold, 1);
  EXPECT_EQ(s.BatchFullFlushPeriod, 10);
  EXPECT_EQ(s.BatchFlushMax, 100000);
  ASSERT_TRUE(s.Auth);
  EXPECT_EQ(s.Auth->TokenRequestAllot, 60);
  EXPECT_EQ(s.Auth->TokenExpiration, 86400);
}

TEST(Config, ServiceRecordsCompareByValue) {
  VynSvcConfig a, b;
  a.InitDefaults();
  b.InitDefaults();
  EXPECT_EQ(a, b);  // distinct AuthConfig objects with the same values
  // Only a field behind the pointer changes, so the inequality shows that the comparison reaches
  // into the AuthConfig.
  b.Auth->TokenRequestAllot = 900;
  EXPECT_NE(a, b);
  // The second InitDefaults gives b a fresh AuthConfig, so the FabricUrl set next is the sole
  // difference from a.
  b.InitDefaults();
  b.FabricUrl = "http://127.0.0.1:8008";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vyn::server::config
