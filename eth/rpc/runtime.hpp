#pragma once
// One runtime for the work that outside input starts: an RPC call over HTTP, WebSocket or IPC, a GraphQL
// request, a route of an HTTP service mounted on the node, a route of the node's key service. Endpoints hand
// each such unit of work to this code, which owns for it:
//
//  - the boundary: an exception that escapes the unit fails that unit alone and is reported once, with where
//    it ran and the exception's short text, never the input (eth::boundary, eth::runLoop for I/O loops);
//  - the deadline: one timer for the whole process (DeadlineTimer, eth/common/deadline_timer.hpp) raises the
//    unit's abort flag once its time limit has passed, or as soon as its connection has gone;
//  - the abort flag (CallGuard), which the waits and loops below the unit check;
//  - where it runs (Workers, workers.hpp): the threads that serve connections read, route and write; the work
//    runs on the workers, except the quick attempts of restartable reads, which the same timer cuts short;
//  - its part in the stop: Workers::stop raises the flag of every unit still running and waits a bounded time
//    for them; an endpoint's stop (Listener, listener.hpp) waits for its own units, so no service stops while
//    a unit it serves still runs.
//
//   auto unit = workers->begin(conn->gone);          // deadline + abort flag + a place in the stop
//   if (!unit) return busy(unit.error());
//   workers->submit([unit = std::move(*unit), ...]() mutable {
//     Reply r = eth::boundary("route /graphql", [&] { return handle(request, unit.flag()); }, [] { return error500(); });
//     ...
//   });
#include "eth/common/deadline_timer.hpp"

namespace eth::rpc {

// The timer and the abort flag live below the chain library's parts (the miner's builds are watched by the same
// timer); the runtime's endpoints know them by these names.
using eth::CallGuard;
using eth::DeadlineTimer;

}  // namespace eth::rpc
