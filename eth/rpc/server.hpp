#pragma once
// JSON-RPC 2.0 dispatch: APIs registered by namespace, methods named namespace + "_" + operation, positional
// parameters decoded by type, batches, notifications and subscriptions. Transports (HTTP, WebSocket, IPC,
// in-process) hand complete request texts to Server::handle.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eth/common/answer_budget.hpp"
#include "eth/common/unit.hpp"
#include "eth/rpc/params.hpp"
#include "eth/rpc/workers.hpp"

namespace eth::rpc {

// Standard error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kServerError = -32000;
inline constexpr int kInternalError = -32603;
inline constexpr int kResponseTooLarge = -32003;  // "response too large"


// The sending half of a connection that can carry notifications (WebSocket, IPC, in-process).
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Queues a complete JSON message; false when the connection is closed or its queue is full (the
  // connection is then closed: a subscriber that cannot keep up is dropped).
  virtual bool send(std::string message) = 0;
  // Queues head + body + tail as one message. Notifications of one event share their body between all
  // subscribers: transports that can write the parts as they are override this and keep no copy.
  virtual bool sendParts(std::string head, std::shared_ptr<const std::string> body, std::string tail) {
    return send(head + *body + tail);
  }
  virtual bool closed() const = 0;
  // Messages meant for the connection were lost before it could queue them (notifications that outran the
  // answer to their subscribe call past what may wait for it): a transport that queues drops the connection
  // as one whose queue is full, so that its client does not wait for them. From any thread.
  virtual void overflowed() {}
};

class Subscription {
 public:
  Subscription(std::string id, std::string ns, std::weak_ptr<Notifier> n) : id_(std::move(id)), ns_(std::move(ns)), n_(std::move(n)) {}
  const std::string& id() const { return id_; }
  // Sends one notification with the given result JSON. Before the subscribe call has been answered,
  // notifications wait (so the answer always comes first); past what may wait, the subscription ends and its
  // connection is dropped once the answer is out. False once the subscription has ended.
  bool notify(const std::string& resultJson);
  // The same with a result shared between subscribers (no copy per subscriber where the transport allows).
  bool notify(std::shared_ptr<const std::string> resultJson);
  // Ends the subscription: on unsubscribe, on connection close, or by its producer.
  void end();
  bool ended() const { return stop_.stop_requested(); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  // Called once when the subscription ends (the producer releases its feed here).
  void onEnd(std::function<void()> f);

  void activate();  // used by the server after answering the subscribe call

 private:
  std::string message(const std::string& resultJson) const;
  std::string head() const;
  static constexpr std::string_view kTail = "}}";
  std::string id_, ns_;
  std::weak_ptr<Notifier> n_;
  std::mutex mu_;
  bool active_ = false;
  bool overflowed_ = false;  // notifications were lost before the answer went out
  std::vector<std::string> early_;
  size_t earlyBytes_ = 0;
  static constexpr size_t kMaxEarlyBytes = 16 << 20;
  std::stop_source stop_;
  std::function<void()> onEnd_;
};

enum class Transport { InProc, Http, WebSocket, Ipc };

struct CallContext {
  Transport transport = Transport::InProc;
  std::shared_ptr<Notifier> notifier;  // null where notifications cannot be sent (HTTP)
  std::string origin;                  // the peer's Origin header, when it sent one
  std::string remote;                  // peer address text
  uint64_t connection = 0;             // the transport's number for the connection (0: in-process)
  // Set by transports: reads true once the connection has gone (its running calls are then aborted).
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Set by transports: the endpoint's count for its stop, which the runtime keeps for a request it runs
  // (Workers::Arrival::calls).
  InflightCalls* calls = nullptr;
  // Set by a transport that found the process's secret on the request (eth/common/chain_work.hpp): the node's
  // own chain work come back in. It runs on the workers' chain lane, never queued behind clients' calls.
  bool chain = false;
  // Set by a transport that found the process's secret with a depth on the request (eth::kNestedCallHeader): a
  // call made by an outside call of one of this process's own units, that many levels down.
  uint8_t nested = 0;
  // The share of the process's answer budget that a client's request takes while its answer is built (set by
  // the server; null for in-process calls and the chain's own work, which keep their room alone), and the
  // bytes of the request's answer before this call's (a batch's answers so far).
  std::optional<eth::AnswerBudget::Account>* answerShare = nullptr;
  size_t answerBefore = 0;
  // Whether the call's answer may grow to `bytes`: within the room of its unit (eth::unitAnswerRoom: the server's
  // answer size limit, less what the batch it belongs to has built so far), with room taken for it from the
  // process's budget. A builder that gets false stops with responseTooLarge(). Small answers touch nothing
  // shared.
  bool fits(size_t bytes) {
    if (bytes > eth::unitAnswerRoom()) return false;
    return !answerShare || answerBefore + bytes <= eth::AnswerBudget::kFree || takeShare(answerBefore + bytes);
  }
  // Subscriptions made by the request just handled: the transport calls activatePending() once it has sent
  // the answer, so that notifications never overtake it.
  std::vector<std::shared_ptr<Subscription>> pending;
  void activatePending() {
    for (auto& s : pending) s->activate();
    pending.clear();
  }

 private:
  bool takeShare(size_t total);
};

using Handler = std::function<Result<std::string>(CallContext&, const std::vector<std::string_view>&)>;
using SubHandler =
    std::function<Result<void>(CallContext&, std::shared_ptr<Subscription>, const std::vector<std::string_view>&)>;

namespace detail {

template <class T>
struct Fn : Fn<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Fn<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class... P>
constexpr size_t requiredCount() {
  constexpr bool opt[] = {kIsOptional<std::decay_t<P>>..., false};
  size_t n = sizeof...(P);
  while (n > 0 && opt[n - 1]) --n;
  return n;
}

Error paramCountError(size_t got, size_t required, size_t max);
Error tooLargeError();  // responseTooLarge()
Error paramError(size_t index, const Error& e);

template <class... P, size_t... I>
Result<std::tuple<std::decay_t<P>...>> decodeAll(const std::vector<std::string_view>& raw, std::index_sequence<I...>) {
  constexpr size_t req = requiredCount<P...>();
  if (raw.size() < req || raw.size() > sizeof...(P)) return std::unexpected(paramCountError(raw.size(), req, sizeof...(P)));
  std::tuple<std::decay_t<P>...> out;
  Error err;
  bool ok = true;
  [[maybe_unused]] auto one = [&](auto& slot, size_t i) {
    using T = std::decay_t<decltype(slot)>;
    if (!ok) return;
    if (i >= raw.size()) return;  // absent optional trailing parameter
    if (!kIsOptional<T> && isNull(raw[i])) {
      ok = false;
      err = Error("missing value for required argument " + std::to_string(i), kInvalidParams);
      return;
    }
    auto v = Param<T>::decode(raw[i]);
    if (!v) {
      ok = false;
      err = paramError(i, v.error());
      return;
    }
    slot = std::move(*v);
  };
  (one(std::get<I>(out), I), ...);
  if (!ok) return std::unexpected(err);
  return out;
}

template <class F, class Ctx, class... P>
Handler bind(F f, std::tuple<Ctx, P...>*) {
  return [f = std::move(f)](CallContext& ctx, const std::vector<std::string_view>& raw) -> Result<std::string> {
    auto args = decodeAll<P...>(raw, std::index_sequence_for<P...>{});
    if (!args) return std::unexpected(args.error());
    using R = decltype(std::apply([&](auto&&... a) { return f(ctx, std::move(a)...); }, std::move(*args)));
    // The answer's text is counted against the call's room as it is written.
    auto within = [&](const auto& v) -> Result<std::string> {
      auto text = toJsonWithin(v, eth::unitAnswerRoom());
      if (!text) return std::unexpected(tooLargeError());
      return std::move(*text);
    };
    if constexpr (IsResult<R>::value) {
      auto r = std::apply([&](auto&&... a) { return f(ctx, std::move(a)...); }, std::move(*args));
      if (!r) return std::unexpected(r.error());
      if constexpr (std::is_void_v<typename R::value_type>) return std::string("null");
      else return within(*r);
    } else if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&&... a) { f(ctx, std::move(a)...); }, std::move(*args));
      return std::string("null");
    } else {
      return within(std::apply([&](auto&&... a) { return f(ctx, std::move(a)...); }, std::move(*args)));
    }
  };
}

template <class F, class Ctx, class S, class... P>
SubHandler bindSub(F f, std::tuple<Ctx, S, P...>*) {
  return [f = std::move(f)](CallContext& ctx, std::shared_ptr<Subscription> sub,
                            const std::vector<std::string_view>& raw) -> Result<void> {
    auto args = decodeAll<P...>(raw, std::index_sequence_for<P...>{});
    if (!args) return std::unexpected(args.error());
    return std::apply([&](auto&&... a) { return f(ctx, sub, std::move(a)...); }, std::move(*args));
  };
}

}  // namespace detail

// An API object's method table. Callables take (CallContext&, params...) and return a value, Result<value>,
// void or Result<void>; trailing std::optional parameters may be left out by the caller.
class API {
 public:
  API(std::string ns, std::string version = "1.0", bool isPublic = true)
      : ns_(std::move(ns)), version_(std::move(version)), public_(isPublic) {}

  // name: the operation as published after the namespace ("getBalance" for eth_getBalance).
  template <class F>
  API& method(std::string name, F f) {
    using Args = typename detail::Fn<F>::Args;
    methods_.push_back({std::move(name), detail::bind(std::move(f), static_cast<Args*>(nullptr)), false});
    return *this;
  }
  // The words a method is registered with say one thing each (where each runs: eth/rpc/runtime.hpp, classify):
  //  - method: light by declaration (a bounded read), answered where its request is read;
  //  - acts: it may act (key derivation, signing, sending, a change of the node's state), and its work has no
  //    small bound: it runs as a request of the runtime, never on a transport's I/O thread, in a unit whose
  //    abort (eth::unitAborted, eth::unitStopToken) rises at the call time limit or when the connection has
  //    gone. A call that completed though its unit was aborted answers what it did;
  //  - reads: it only reads, and its work has no small bound (EVM calls, log queries, whole blocks): it runs as a
  //    request of the runtime, and what an aborted run produced is never answered. It must stop soon after its
  //    unit's abort rises;
  //  - largeAnswer: its answer may be large by its parameters, whether it acts or reads.
  template <class F>
  API& acts(std::string name, F f) {
    using Args = typename detail::Fn<F>::Args;
    methods_.push_back({std::move(name), detail::bind(std::move(f), static_cast<Args*>(nullptr)), true});
    return *this;
  }
  template <class F>
  API& reads(std::string name, F f) {
    using Args = typename detail::Fn<F>::Args;
    methods_.push_back({std::move(name), detail::bind(std::move(f), static_cast<Args*>(nullptr)), true, true});
    return *this;
  }
  // A subscription kind served by <ns>_subscribe: callables take (CallContext&, std::shared_ptr<Subscription>,
  // params...) and return Result<void>; they start a producer that calls notify until the subscription ends.
  template <class F>
  API& subscription(std::string name, F f) {
    using Args = typename detail::Fn<F>::Args;
    subs_.emplace_back(std::move(name), detail::bindSub(std::move(f), static_cast<Args*>(nullptr)));
    return *this;
  }
  API& raw(std::string name, Handler h, bool onWorkers = false) {
    methods_.push_back({std::move(name), std::move(h), onWorkers});
    return *this;
  }
  // Marks the method added last (acts or reads) as one whose answer may be large (blocks with their
  // transactions): a call of it that `when` (given the call's raw parameters) picks, all when not given, is one
  // of classify's hints (Hints::LargeAnswer; what it does: eth/rpc/runtime.hpp).
  API& largeAnswer(std::function<bool(const std::vector<std::string_view>&)> when = nullptr) {
    if (methods_.empty()) return *this;
    if (!when) when = [](const std::vector<std::string_view>&) { return true; };
    methods_.back().large = std::move(when);
    return *this;
  }
  // Marks the method added last as one that signs or unlocks with the node's keystore: over HTTP and WebSocket
  // it is refused with `refusal` (whatever namespaces the endpoint serves) unless the server allows insecure
  // unlocking; in-process and IPC callers are local and keep it.
  API& keystore(std::string refusal) {
    if (!methods_.empty()) methods_.back().keystoreRefusal = std::move(refusal);
    return *this;
  }

  const std::string& ns() const { return ns_; }
  const std::string& version() const { return version_; }
  bool isPublic() const { return public_; }

 private:
  friend class Server;
  struct Method {
    std::string name;
    Handler h;
    bool onWorkers = false;  // acts or reads: run on a worker
    bool readOnly = false;   // reads
    std::string keystoreRefusal;  // empty: not a keystore method
    std::function<bool(const std::vector<std::string_view>&)> large;  // null: a light call
  };
  std::string ns_, version_;
  bool public_;
  std::vector<Method> methods_;
  std::vector<std::pair<std::string, SubHandler>> subs_;
};

// The error of a call whose answer would pass the answer size limit.
Error responseTooLarge();

struct ServerLimits {
  size_t maxBatchItems = 1000;
  // The size of one answer, a batch's answers together included. A batch stops running its calls once its
  // answers have reached it (the remaining calls are answered "response too large").
  size_t maxBatchResponseBytes = 25 * 1000 * 1000;
  size_t maxSubscriptionsPerConnection = 1000;
  // Keystore methods (API::keystore) over HTTP and WebSocket too: the node's --allow-insecure-unlock.
  bool allowInsecureUnlock = false;
  // Where the methods for the workers run, with the call time limit. The servers of one node share one; null:
  // the server makes its own (with default limits).
  std::shared_ptr<Workers> workers;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerLimits limits = {});
  const ServerLimits& limits() const { return limits_; }
  // Registers every method of the API under its namespace (a later method of the same name replaces the
  // earlier one). Also registers "rpc_modules".
  void registerAPI(const API& api);
  // Namespaces registered so far with their versions.
  std::map<std::string, std::string> modules() const;
  // A server that serves only the given namespaces of this one (for endpoints with their own API lists).
  std::shared_ptr<Server> restrictedTo(const std::vector<std::string>& namespaces) const;

  // Handles one request text (a single call or a batch) on the calling thread, the methods for the workers
  // included (under the call time limit). Returns the response text, empty when nothing is answered
  // (notifications only). Called inside a unit (an in-process call made by a method or route that runs in one),
  // the request is that unit's: its calls for the workers run in it (the same deadline and abort, no unit of
  // their own), and its answer has no more room than the call that made it.
  std::string handle(std::string_view body, CallContext& ctx);

  // For transports: the request is read here, once, and placed by classify (runtime.hpp). One answered inline
  // has its answer returned (empty when nothing is answered). Any other is one Request of the runtime, run with
  // its reading and ctx where classify places it, and nothing is returned: `done` then gets the answer and the
  // context on the thread that ran it (which posts to the connection), once. A refusal of the workers (a full
  // queue) is answered at once: returned, `done` never called. The call time limit counts from here; a request
  // still queued at it is answered then with the timeout error, its calls unstarted. ctx.calls, when set, counts
  // the request until it is answered.
  using Done = std::function<void(std::string answer, CallContext& ctx)>;
  std::optional<std::string> dispatch(std::string body, CallContext& ctx, Done done);

  // Ends every subscription made through this notifier (called by transports when a connection closes).
  void connectionClosed(const Notifier* n);

 private:
  struct Entry {
    Handler h;
    bool onWorkers = false;  // acts or reads: run on a worker
    bool readOnly = false;   // reads
    std::string keystoreRefusal;
    std::function<bool(const std::vector<std::string_view>&)> large;
  };
  // How one request runs its calls that run on workers, with the unit of the runtime they share.
  struct RequestRun {
    std::optional<Workers::Unit> unit;  // of its calls on workers, taken up with the first
    // Its answer's share of the process's answer budget, made once the answer passes the free part; given
    // back when the run ends, as the answer is handed to the endpoint.
    std::optional<eth::AnswerBudget::Account> answer;
  };
  // Lends the run's share to the calls of the request (none for in-process calls and the chain's own work).
  struct LentShare {
    CallContext& ctx;
    LentShare(CallContext& c, RequestRun& run);
    ~LentShare() { ctx.answerShare = nullptr; }
  };
  // One call of a request, read once, where the request is read.
  struct Call {
    std::string_view id;  // as written ("" where it has none that may be echoed)
    bool answered = true;  // false for a notification
    // The id that an answer which does not run it echoes (a batch past its answer room); nullopt: none is
    // given (a notification).
    std::optional<std::string_view> restId;
    std::string method;
    std::vector<std::string_view> args;
    std::optional<Error> refused;  // not run: answered with this error (under `id`)
  };
  // A request read once: its calls, or the answer it gets without running any (a parse error, an empty batch,
  // a batch past its bound).
  struct Parsed {
    bool batch = false;
    std::vector<Call> calls;
    std::optional<std::string> answer;
  };
  static Parsed read(std::string_view body, size_t maxBatchItems);
  Parsed read(std::string_view body) const { return read(body, limits_.maxBatchItems); }
  static Call readCall(std::string_view raw);
  std::string handleRequest(const Parsed& req, CallContext& ctx, RequestRun& run);
  std::string handleBatch(const std::vector<Call>& calls, CallContext& ctx, RequestRun& run);
  std::string handleOne(const Call& call, CallContext& ctx, bool& answered, RequestRun& run);
  // Runs a handler as the boundary of the call: an exception that escapes it fails this call alone (-32603
  // "internal error") and is logged once with the method name.
  static Result<std::string> invoke(const std::string& method, const Handler& h, CallContext& ctx,
                                    const std::vector<std::string_view>& args);
  std::string onWorker(const Call& call, const Entry& e, CallContext& ctx, RequestRun& run);
  // What the declarations of a request's calls say of it (classify's input).
  Hints::Declared declared(const std::vector<Call>& calls, const CallContext& ctx) const;
  // A keystore method over a transport that may not use it (API::keystore).
  bool keystoreRefused(const Entry& e, const CallContext& ctx) const;
  // A request handed to the runtime: its run (the handler of its Request), and its answers in JSON-RPC's form
  // to a failure of the runtime's (Request::Failure).
  struct Job;
  void runJob(Job& job);
  static std::string failedAnswer(Job& job, Request::Failure failure, const Error& why);
  std::string okResponse(std::string_view id, const std::string& result) const;
  // The answer to a call: its error, its result, or "response too large" when the result passes the unit's
  // answer room or finds no room in the process's answer budget. A batch learns that an answer did not fit
  // from the room, then used up (eth::useUpAnswerRoom).
  std::string resultResponse(std::string_view id, const Result<std::string>& r, CallContext& ctx) const;
  static std::string errorResponse(std::string_view id, const Error& e);
  std::string callSubscribe(std::string_view id, const std::string& ns, const std::vector<std::string_view>& params,
                            CallContext& ctx);
  std::string callUnsubscribe(std::string_view id, const std::vector<std::string_view>& params, CallContext& ctx);
  void forget(const std::string& subId);  // drops the entry of a subscription that has ended

  ServerLimits limits_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> methods_;
  std::map<std::string, std::map<std::string, SubHandler>, std::less<>> subs_;  // ns -> kind -> handler
  std::map<std::string, std::string> modules_;
  // Subscriptions by id, and the ids of each connection's: subscribing, unsubscribing and the per-connection
  // bound cost the same however many subscriptions the node holds.
  std::mutex subMu_;
  std::unordered_map<std::string, std::pair<const Notifier*, std::shared_ptr<Subscription>>> active_;
  std::unordered_map<const Notifier*, std::unordered_set<std::string>> byConnection_;
  std::atomic<uint64_t> nextSub_{0};
};

}  // namespace eth::rpc
