#pragma once
// One runtime for the work that outside input starts: an RPC call over HTTP, WebSocket or IPC, a GraphQL
// request, a route of an HTTP service mounted on the node, a route of the node's key service. Each endpoint
// makes one Request (workers.hpp) of each request it reads, giving it its parts as data: the boundary's name, its
// handler, its answer to a failure in the endpoint's own form (an abort, a refusal, an escape) and its reply.
// Workers::run is the one run of every request. A request is one state machine (RequestState, request_state.hpp:
// the table of its transitions, changed by one function):
//
//  - queued: Workers::start admits it: its unit begins (deadline from its arrival, abort) and its endpoint's
//    count for the stop (Arrival::calls) starts; it waits for its run in its client's queue of its side, or posted
//    to the thread that read it (below). Past the side's bound, or with workers that stop, it is answered at once
//    with the refusal, in its endpoint's form. A JSON-RPC body is read once, where it arrives (Server::dispatch);
//    a body too large to read there is read on its worker;
//  - light: a light worker, the thread that read it, or the chain's lane runs it: once its unit is aborted (at
//    its deadline, at its connection's end, at the stop) it answers the abort unstarted, with the cause named
//    (Workers::abortError); else its handler runs under the boundary, its unit open on the thread. A request that
//    waits in a queue as its abort rises is taken out and run at once, to answer it so; one still queued when the
//    workers stop is run by the stop ("node stopping"), and one dropped unrun is answered the same way as it ends;
//  - handed over: past the light bound (below) it goes on where it is, counted on the heavy side;
//  - waiting a turn: past the processor bound, for a place of the heavy side's share, where its work polls;
//  - placed: in a place of that share (a request of the heavy side runs placed from its start);
//  - answered: its reply, exactly once (its handler's answer, or the failure's), and its endpoint's count ended.
//    A handler that leaves it, before it has run anything, for the heavy side (GraphQL's shape, below) has it
//    queued there once more instead, in the same unit.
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
//    eth::UnitMutex, which wake as soon as the unit is aborted; nothing below passes it by hand and no wait
//    polls it. A loop polls it with eth::unitAborted, the one poll, which is also the unit's turn point (below;
//    the machine inlines the same poll); a place that holds a lock reads it with eth::unitAbortedNoWait. The
//    turn is carried with the unit, as are its clocks, to work that goes on on a larger stack. Every wait of the unit is counted on one clock (eth::CountedWait: waitInUnit and UnitMutex,
//    outgoing transfers of eth/net, nested work and slots that wait through them); its processor time on one
//    (eth::CpuClock: its worker's thread and a larger stack it goes on on).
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
// Where it runs (the side policy; this is its one statement, and classify() below the one place that decides
// where a request starts, from its endpoint's hints):
//  - the threads that serve connections read, route and write. They answer at once the JSON-RPC methods that
//    are light by declaration (API::method), and run as the next handler of their context a request of reads
//    (API::reads) that classify places there: a cheap read is answered where it is read, with no hop to a worker.
//    Such a run holds the thread for at most WorkerLimits::hereBudget of its processor time and for no wait:
//    past either the thread's loop is handed over to one started for it (ConnThread) and the run goes on where
//    it is, as a run on a light worker does (below). Past maxHandedOverHere such runs at once, reads are queued
//    on the light side instead;
//  - every other request begins on the light side, where its worker is held for at most the light bound of the
//    unit's own processor time or of its waits (WorkerLimits::lightBound). Past either it goes on where it is,
//    counted on the heavy side, and its worker hands its light role over to another thread (one idle, else one
//    started for it, which ends once idle and the lane is back to its size); a wait that begins in turn behind
//    others' work (eth::waitInTurnAhead) is handed over as it begins. Past the processor bound it runs in a place
//    of the heavy side's share: when none is free it waits for one, in its client's turn beside the heavy side's
//    jobs, at the next point where its work polls its abort (eth::unitAborted, the one poll). A request is
//    measured so, never moved by its method's name nor the machine's load; GraphQL queries and the key service's
//    routes likewise;
//  - the exceptions are decided before anything runs, by what is known to be large: a JSON-RPC body too large
//    to read where it arrived, a call whose answer is large by its parameters (API::largeAnswer: blocks with
//    their transactions), whether it acts or reads, a GraphQL mutation or query large by its shape. They go to
//    the heavy side at once, since they could not be measured without being run;
//  - the heavy side runs on at most half of the workers; each side serves its clients (their connections) in
//    turn, each from a queue of its own, so that one client's many calls never stand before another's one. On
//    the light side a client's turn is weighed by what its calls cost: a client whose last call spent a quarter
//    of the light bound (or was handed over) waits in the turn of such clients, and the others (new clients,
//    and those whose calls end quickly) are served first, with one turn in four left to the costly ones while
//    both wait; so a client that asks only light things never queues behind clients that spend the bound. The
//    workers run at a lower priority than the threads that serve connections, so that with every worker busy
//    cheap requests are still read and answered;
//  - the node's own chain work that comes back in through an endpoint (the chain mark) runs on a lane of its
//    own (Side::Chain, eth/common/chain_work.hpp) and never waits for a client's turn; the places of shared
//    bounds that lead to it (an external contract's calls) are counted apart from clients' too. A call that a
//    client's unit makes back into the node carries its depth, and the places of those bounds serve the deepest
//    waiting call first (src/server/precomp/external_call_slots.hpp);
//
//   // a mounted route: one Request, its parts given as data, admitted on arrival on the light side
//   struct RouteCall {
//     HttpRequestView view;
//     std::optional<HttpReply> answer;
//     Request request{Request::Parts{
//         .where = "rpc route /graphql",
//         .handle = [this] { answer = route(view); return true; },  // false: left for the heavy side
//         .fail = [this](Request::Failure, const Error& why) { answer = plain(503, why.message); },
//         .reply = [this] { exchange->reply(std::move(*answer)); }}};
//   };
//   auto call = std::make_shared<RouteCall>();
//   workers->start({.cancel = conn->gone, .side = classify({}).side, .client = conn->id, .calls = &calls},
//                  std::shared_ptr<Request>(call, &call->request));
#include <cstddef>
#include <cstdint>

#include "eth/common/deadline_timer.hpp"

namespace eth::rpc {

// The timer and the abort flag live below the chain library's parts (the miner's builds are watched by the same
// timer); the runtime's endpoints know them by these names.
using eth::CallGuard;
using eth::DeadlineTimer;
using eth::Side;
using eth::StopBudget;
using eth::UnitScope;

// A JSON-RPC body larger than this is not read where it arrives, nor a batch of more calls answered there: their
// decoding costs as much as they are large.
inline constexpr size_t kInlineBodyBytes = 64 * 1024;
inline constexpr size_t kInlineBatchItems = 16;

// What an endpoint knows of a request as it arrives, before anything of it runs: classify's inputs.
struct Hints {
  // What the request holds, by its endpoint's declarations: for JSON-RPC the most costly of its calls.
  enum class Declared : uint8_t {
    Light,        // methods of a small, bounded cost (API::method), or calls refused unrun
    Reads,        // reads whose cost grows with the chain or the request (API::reads)
    Acts,         // calls that may act (API::acts), or a mounted route's request (GraphQL, the key service)
    LargeAnswer,  // a call whose answer is large by its parameters (API::largeAnswer)
  };
  Declared declared = Declared::Acts;
  bool read = true;        // false: a JSON-RPC body too large to be read where it arrived (declared unknown)
  size_t calls = 1;        // a JSON-RPC batch's calls
  bool chain = false;      // the node's own chain work, come back in (the chain mark: a secret header)
  bool largeShape = false; // a GraphQL document that is a mutation or large by its shape
  bool mayRunHere = false; // the thread that read it serves connections and may run it (Workers::mayRunHere)
};

// Where a request runs: answered at once by the thread that read it, with no unit (Inline); run as a unit on that
// thread, as its context's next handler (Here); queued on the workers of its side (Queued).
enum class Place : uint8_t { Inline, Here, Queued };
struct Placement {
  Place place = Place::Queued;
  Side side = Side::Light;
};

// The one place that decides where a request starts (the policy above, in this order):
//  - the chain's own work: queued on the chain's lane;
//  - a body too large to read where it arrived, a call whose answer is large by its parameters, a GraphQL document that is a mutation or large by its shape: queued on the heavy side. These
//    are known to be large before they run; anything else is measured;
//  - light methods only, at most kInlineBatchItems calls: answered inline;
//  - reads, at most kInlineBatchItems calls, on a thread that may run them: run here;
//  - anything else: queued on the light side.
// GraphQL's shape is an input because, unlike a JSON-RPC read, a large query is large by its shape alone, and
// measured on the light side its many quick pieces would hold a light worker each, turn by turn, beside every
// light call: the light side would serve it at the light calls' cost.
constexpr Placement classify(const Hints& h) {
  using D = Hints::Declared;
  if (h.chain) return {Place::Queued, Side::Chain};
  if (!h.read || h.largeShape || h.declared == D::LargeAnswer) return {Place::Queued, Side::Heavy};
  const bool few = h.calls <= kInlineBatchItems;
  if (h.declared == D::Light && few) return {Place::Inline, Side::Light};
  if (h.declared == D::Reads && few && h.mayRunHere) return {Place::Here, Side::Light};
  return {Place::Queued, Side::Light};
}

}  // namespace eth::rpc
