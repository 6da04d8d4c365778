#pragma once
// The JSON-RPC APIs of the namespace "vyn": six API objects (KMS, channel, content, admin, access, one-time
// codes), 42 methods, all public, version "1.0". Methods are published as "vyn_" + the operation name with
// its first letter lower-cased.
#include <functional>
#include <string>
#include <vector>

#include "eth/rpc/server.hpp"
#include "src/channel/content_request.hpp"
#include "src/server/svc/service.hpp"

namespace vyn::server::api {

// The six registration records in the order KMS, channel, content, admin, access, one-time codes.
std::vector<eth::rpc::API> GetRPCAPIs(svc::VynService& s);

// The channel API over its own parts (the service's, or a benchmark's).
struct ChannelApiEnv {
  std::function<errors::Result<void>()> waitReady;  // none: ready
  std::function<errors::Result<channel::ContentRequest>()> makeRequest;
  const log::Log* lg = nullptr;
};
eth::rpc::API ChannelAPI(ChannelApiEnv env);

// The operation names of each API, in the order of GetRPCAPIs (for the console table and tests).
struct ApiMethods {
  std::string api;
  std::vector<std::string> methods;
};
const std::vector<ApiMethods>& VynApiMethods();

// The smallest block number below latest whose time is at or after seconds (both read as unsigned), else
// latest; a lower-bound bisection reading one block time per probe.
errors::Result<uint64_t> FirstBlockAtOrAfter(uint64_t latest, uint64_t seconds,
                                             const std::function<errors::Result<uint64_t>(uint64_t)>& timeOf);

}  // namespace vyn::server::api
