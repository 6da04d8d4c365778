/*
 * Fills the configuration records with their construction values and compares service records by
 * value. The server record's InitDefaults builds a service record and runs that record's own
 * InitDefaults, which in turn builds the AuthConfig, so one call yields the whole tree.
 */
#include "src/server/config/config.hpp"

#include <chrono>

namespace vyn::server::config {

using namespace std::chrono_literals;

VynSvcConfig& VynSvcConfig::InitDefaults() {
  MaxConk = 100;
  ConkMaxAge = Spec(10min);
  LogHistory = -1;
  FabricUrl.clear();
  FabricAuth = true;
  SpaceIdStr.clear();
  Timeout = Spec(30s);
  Auth = std::make_shared<auth::AuthConfig>();
  Auth->InitDefaults();
  ApiRequestInitTimeout = Spec(5s);
  BatchCheckInterval = Spec(10min);
  BatchFlushThreshold = 1;
  BatchFullFlushPeriod = 10;
  BatchFlushMax = 100000;
  return *this;
}

bool operator==(const VynSvcConfig& a, const VynSvcConfig& b) {
  // Two null pointers, or two pointers to one object, are equal at once; the values are read only
  // when both are set, so one null against one set is unequal.
  bool authEqual = a.Auth == b.Auth || (a.Auth && b.Auth && *a.Auth == *b.Auth);
  return authEqual && a.MaxConk == b.MaxConk && a.ConkMaxAge == b.ConkMaxAge && a.LogHistory == b.LogHistory &&
         a.FabricUrl == b.FabricUrl && a.FabricAuth == b.FabricAuth && a.SpaceIdStr == b.SpaceIdStr &&
         a.Timeout == b.Timeout && a.ApiRequestInitTimeout == b.ApiRequestInitTimeout &&
         a.BatchCheckInterval == b.BatchCheckInterval && a.BatchFlushThreshold == b.BatchFlushThreshold &&
         a.BatchFullFlushPeriod == b.BatchFullFlushPeriod && a.BatchFlushMax == b.BatchFlushMax;
}

VynServerConfig& VynServerConfig::InitDefaults() {
  Port = 40304;
  NetworkID = 955301;
  RpcAddr = "127.0.0.1";
  RpcPort = 8545;
  RpcAPI = "eth,web3,net,vyn";
  PublicIpcAPI = "eth,web3,net,vyn";
  // A new object replaces the pointer, so other holders of an earlier service record keep it
  // unchanged.
  SvcConfig = std::make_shared<VynSvcConfig>();
  SvcConfig->InitDefaults();
  OauthConfig = std::make_shared<config::OauthConfig>();
  InitSpaceMode = SpaceInitOff;
  InitInternKeyServer = true;
  return *this;
}

}  // namespace vyn::server::config
