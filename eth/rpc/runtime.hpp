#pragma once
// One runtime for the work that outside input starts: an RPC call over HTTP, WebSocket or IPC, a GraphQL
// request, a route of an HTTP service mounted on the node, a route of the node's key service. Each endpoint
// makes one Request (workers.hpp) of each request it reads, and this code owns its path from there:
//
//  - admitted: Workers::start begins the request's unit and queues it on its side, in its client's queue; past
//    the side's bound (or with workers that stop) the endpoint answers the refusal at once. A JSON-RPC body is
//    read once, where it arrives (Server::dispatch); a body too large to read there is read on its worker;
//  - run, once: a worker runs it with its unit open on the thread (Workers::run);
//  - handed over: past the light bound (below) it goes on where it is, counted heavy;
//  - aborted: the unit's abort rises at the deadline, at its connection's end, or at the stop; a request
//    still waiting in its queue is taken out then and answered at once, unstarted;
//  - answered: by the endpoint's part of the request (Request::run), once; a request still queued when the
//    workers stop is run there, its unit aborted by the stop, and answers that ("node stopping") unstarted.
//
// The unit (eth/common/unit.hpp) owns for the request:
//  - the boundary: an exception that escapes the unit fails that unit alone and is reported once, with where
//    it ran and the exception's short text, never the input (eth::boundary, eth::runLoop for I/O loops);
//  - the deadline: one timer for the whole process (DeadlineTimer, eth/common/deadline_timer.hpp) raises the
//    unit's abort flag once its time limit has passed, or as soon as its connection has gone. The limit counts
//    from the request's arrival;
//  - the abort (CallGuard): a flag that the loops below the unit read and a stop token that the waits below it
//    wake on. It has one carrier: the unit the thread runs (eth::UnitScope). Work nested in the unit finds it
//    there (eth::unitAborted, eth::unitStopToken, eth::currentUnit) and waits with eth::waitInUnit or
//    eth::UnitMutex, which wake as soon as the unit is aborted; nothing below passes it by hand and nothing
//    polls it. Every wait of the unit is counted on one clock (eth::CountedWait: waitInUnit and UnitMutex,
//    outgoing transfers of eth/net, joins of a larger stack, nested work and slots that wait through them).
//    An abort names its cause: the deadline ("execution aborted (timeout = 5s)") or the node's stop
//    ("execution aborted (node stopping)", Workers::abortError);
//  - nested work: what must run beside the unit (a request to another process whose client cannot take it back,
//    a send that must not hold a lock past the limit) runs on Workers::nested() as Nested work, under the
//    boundary and with the unit carried whole to its thread; the unit waits for it within its deadline and may
//    leave it. A call made in process inside a unit runs in that unit, and a JSON-RPC client's request made
//    inside one ends with it. No request gets a thread of its own;
//  - its part in the stop: one deadline for the whole stop (eth::StopBudget) that each part takes its share of
//    in turn: Workers::stop raises the flag of every unit still running and waits its share for them; an
//    endpoint's stop (Listener, listener.hpp) waits its share for its own units, so no service stops while a
//    unit it serves still runs; the services stop in what is left. The process's one last resort is set at
//    that deadline by the program that began the stop.
//
// Where it runs (the side policy; this is its one statement, and Server::workerSide and Workers::LightRun the
// places that decide it):
//  - the threads that serve connections read, route and write; they answer only JSON-RPC methods that are light
//    by declaration (API::method) and never begin one that may cost more;
//  - every other request begins on the light side, where its worker is held for at most the light bound of the
//    unit's own processor time or of its waits (WorkerLimits::lightBound). Past either it goes on where it is,
//    counted heavy, and its worker hands its light role over to another thread (one idle, else one started for
//    it, which ends once idle and the lane is back to its size). Past the processor bound it runs in a place of
//    the heavy side's share: when none is free it waits for one, in its client's turn beside the heavy side's
//    jobs, at the next point where its work polls its abort (eth::pollAbort). What a request costs decides its
//    side, never its method's name, its shape nor the machine's load; GraphQL queries and mutations and the key
//    service's routes are measured so;
//  - the one exception is decided before anything runs: a JSON-RPC call that may act and whose answer is large
//    by its parameters (API::large: blocks with their transactions) goes to the heavy side at once, since it
//    could not be measured without being run;
//  - the heavy side runs on at most half of the workers; each side serves its clients (their connections) in
//    turn, each from a queue of its own, so that one client's many calls never stand before another's one. On
//    the light side a client's turn is weighed by what its calls cost: a client whose last call spent a quarter
//    of the light bound (or was handed over) waits in the turn of such clients, and the others (new clients,
//    and those whose calls end quickly) are served first, with one turn in four left to the costly ones while
//    both wait; so a client that asks only light things never queues behind clients that spend the bound;
//  - the node's own chain work that comes back in through an endpoint runs on a lane of its own (Side::Chain,
//    eth/common/chain_work.hpp).
//
//   // a mounted route: one Request, begun on arrival on the light side
//   struct RouteCall final : Request {
//     void run() override {
//       if (aborted()) return reply(503, workers->abortError(*guard()).message);  // its time ran out queued
//       reply(eth::boundary("rpc route /graphql", [&] { return handle(request); }, [] { return error500(); }));
//     }
//   };
//   auto ok = workers->start({.cancel = conn->gone, .side = Side::Light, .client = conn->id}, call);
//   if (!ok) return busy(ok.error());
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
