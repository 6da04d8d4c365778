#pragma once
// One runtime for the work that outside input starts: an RPC call over HTTP, WebSocket or IPC, a GraphQL
// request, a route of an HTTP service mounted on the node, a route of the node's key service. Endpoints hand
// each such unit of work to this code, which owns for it:
//
//  - the boundary: an exception that escapes the unit fails that unit alone and is reported once, with where
//    it ran and the exception's short text, never the input (eth::boundary, eth::runLoop for I/O loops);
//  - the deadline: one timer for the whole process (DeadlineTimer, eth/common/deadline_timer.hpp) raises the
//    unit's abort flag once its time limit has passed, or as soon as its connection has gone. The limit counts
//    from the request's arrival: a JSON-RPC call still in its queue then is taken out by its abort and answered
//    at once, without being started (Workers::submit of a unit's job), not when it would reach the front;
//  - the abort (CallGuard): a flag that the loops below the unit read and a stop token that the waits below it
//    wake on. It has one carrier: the unit the thread runs (eth::UnitScope, eth/common/unit.hpp). A unit begins
//    at a request's arrival, through the workers (Workers::begin, opened where its work runs: the server around
//    the calls it runs on a worker; Workers::start, opened on the worker that runs a route of the key service; a
//    mounted route's, opened on the worker that runs it), or with a task (eth::StopUnit of its stop token); a
//    run on a light worker opens it with the light bound (Workers::LightRun). Work nested in the unit finds it
//    there (eth::unitAborted, eth::unitStopToken, eth::currentUnit) and waits with eth::waitInUnit or
//    eth::UnitMutex, which wake as soon as the unit is aborted; nothing below passes it by hand and nothing
//    polls it. Every wait of the unit is counted on one clock (eth::CountedWait: waitInUnit and UnitMutex,
//    outgoing transfers of eth/net, joins of a larger stack, nested work and slots that wait through them).
//    An abort names its cause: the deadline ("execution aborted (timeout = 5s)") or the node's stop
//    ("execution aborted (node stopping)", Workers::abortError);
//  - nested work: what must run beside the unit (a request to another process whose client cannot take it back,
//    a send that must not hold a lock past the limit) runs on Workers::nested() as Nested work, under the
//    boundary and with the unit opened on its thread; the unit waits for it within its deadline and may leave
//    it. A call made in process inside a unit runs in that unit, and a JSON-RPC client's request made inside one
//    ends with it. No request gets a thread of its own;
//  - where it runs (Workers, workers.hpp): the threads that serve connections read, route and write; the work
//    runs on the workers (the node's own chain work that comes back in through its endpoint on a lane of its
//    own, see eth/common/chain_work.hpp); an I/O thread answers only the methods that are light by declaration
//    and never begins one that may cost more. A call runs once, where it starts. What a unit costs decides its
//    side, never its method's name nor the machine's load: a request (an RPC call, a mounted route's, a GraphQL
//    query) begins on the light side, where its worker is held for at most the light bound of the unit's own
//    processor time or of its waits (counted in one place, above). A unit past either goes on where it is,
//    counted heavy, and its worker hands its light role over to another thread (one idle, else one started for
//    it, which ends once idle and the lane is back to its size). What is decided before it runs to be large by
//    its parameters and may act (blocks with their transactions), or acts (a GraphQL mutation), is sent to the
//    heavy side at once. Each side serves its clients (their connections) in turn, each from a queue of its
//    own, so that one client's many calls never stand before another's one;
//  - its part in the stop: one deadline for the whole stop (eth::StopBudget) that each part takes its share of
//    in turn: Workers::stop raises the flag of every unit still running and waits its share for them; an
//    endpoint's stop (Listener, listener.hpp) waits its share for its own units, so no service stops while a
//    unit it serves still runs; the services stop in what is left. The process's one last resort is set at
//    that deadline by the program that began the stop.
//
//   // a mounted route: deadline + abort flag + a place in the stop, begun on arrival on the light side
//   auto unit = workers->begin(conn->gone, std::nullopt, Side::Light);
//   if (!unit) return busy(unit.error());
//   workers->submit([call] {
//     Workers::LightRun light(*call->workers, *call->unit);  // the light bound; the unit's deadline and abort
//     Reply r = eth::boundary("route /graphql", [&] { return handle(call->request); }, [] { return error500(); });
//     if (r.heavy) return on the heavy side (Side::Heavy, the connection's queue);  // decided before it ran
//     ...
//   }, Side::Light, conn->id);
#include "eth/common/deadline_timer.hpp"

namespace eth::rpc {

// The timer and the abort flag live below the chain library's parts (the miner's builds are watched by the same
// timer); the runtime's endpoints know them by these names.
using eth::CallGuard;
using eth::DeadlineTimer;
using eth::Side;
using eth::StopBudget;
using eth::UnitScope;

}  // namespace eth::rpc
