#pragma once
// The JSON-RPC APIs of the namespace "vyn": six API objects (KMS, channel, content, admin, access, one-time
// codes), 42 methods, all public, version "1.0". Methods are published as "vyn_" + the operation name with
// its first letter lower-cased.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eth/rpc/server.hpp"
#include "src/channel/content_request.hpp"
#include "src/server/svc/service.hpp"

namespace vyn::server::api {

class WorkerSlot;

// The six registration records in the order KMS, channel, content, admin, access, one-time codes. The
// administrators' flush runs on the slot's worker and answers within the call's time limit; with no worker
// (none given, or not made yet) it runs on the call's own thread.
std::vector<eth::rpc::API> GetRPCAPIs(svc::VynService& s, std::shared_ptr<WorkerSlot> worker = nullptr);

// A maker whose clients fail each request ("execution aborted") made in a unit that is aborted (the unit
// the calling thread runs, eth::currentUnit, looked at when the request is made), and that makes none there.
trans::ClientMaker AbortingMaker(trans::ClientMaker inner);

// Waits until isReady() holds, for at most `limit` ("server not ready after waiting <duration>"); ends early
// once the unit the caller runs is aborted ("execution aborted": woken at once) or stopped() reads true ("node
// service stopped").
errors::Result<void> WaitReadyOrAbort(const std::function<bool()>& isReady, std::chrono::nanoseconds limit,
                                      const std::function<bool()>& stopped = {});

// The channel API over its own parts (the service's, or a benchmark's).
struct ChannelApiEnv {
  std::function<errors::Result<void>()> waitReady;  // none: ready
  std::function<errors::Result<channel::ContentRequest>()> makeRequest;
  const log::Log* lg = nullptr;
  // When set, used instead of waitReady: readiness is waited for at most readyLimit and no longer than the
  // call lasts (its unit).
  std::function<bool()> isReady;
  std::chrono::nanoseconds readyLimit{0};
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
