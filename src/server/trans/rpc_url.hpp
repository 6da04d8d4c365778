#pragma once
// CallRpcUrl: one JSON-RPC 2.0 call of any method of a node, for the administrators' tool. An endpoint with a
// URL scheme is posted to over HTTP ({"id":1,"jsonrpc":"2.0","method":..,"params":[..]}, whatever the
// answer's HTTP status); one without a scheme is the path of an IPC endpoint, which gets the same request on
// its socket. Every call is bounded by a time-out, and ends as well once the abort flag of the call the
// calling thread serves rises (call_abort.hpp).
//
// Parameters and results are generic JSON values (util::jsonutil::GoValue): parameters are sent as they are
// (numbers as written), results read numbers as 64-bit floats.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/util/jsonutil/govalue.hpp"

namespace vyn::server::trans {

inline constexpr std::chrono::seconds kCallRpcTimeout{120};

// The answer's result; none when it has no result or a null one. An answer whose "error" member is not null
// fails with "RPC method failure: <the member in the default print form>"; an answer that is not a JSON
// object fails with the reader's error (and the HTTP status when it was not a success).
errors::Result<std::optional<util::jsonutil::GoValue>> CallRpcUrl(
    std::string_view endpoint, std::string_view method, const std::vector<util::jsonutil::GoValue>& params,
    std::chrono::milliseconds timeout = kCallRpcTimeout);

}  // namespace vyn::server::trans
