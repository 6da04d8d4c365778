#pragma once
// CallRpcUrl: one JSON-RPC 2.0 call of any method of a node, for the administrators' tool. An endpoint with a
// URL scheme is posted to over HTTP ({"id":1,"jsonrpc":"2.0","method":..,"params":[..]}, whatever the
// answer's HTTP status); one without a scheme is the path of an IPC endpoint, which gets the same request on
// its socket. Every call is bounded by a time-out (the process's call limit unless the caller names one: a
// setting of each program, 120 s by default) and by the process's bound on reply bytes, and ends as well
// once the abort flag of the call the calling thread serves rises (call_abort.hpp).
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

// The answer's result; none when it has no result or a null one. An answer whose "error" member is not null
// fails with "RPC method failure: <the member in the default print form>"; an answer that is not a JSON
// object fails with the reader's error (and the HTTP status when it was not a success).
errors::Result<std::optional<util::jsonutil::GoValue>> CallRpcUrl(
    std::string_view endpoint, std::string_view method, const std::vector<util::jsonutil::GoValue>& params,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace vyn::server::trans
