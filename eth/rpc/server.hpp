#pragma once
// JSON-RPC 2.0 dispatch: APIs registered by namespace, methods named namespace + "_" + operation, positional
// parameters decoded by type, batches, notifications and subscriptions. Transports (HTTP, WebSocket, IPC,
// in-process) hand complete request texts to Server::handle.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "eth/rpc/params.hpp"

namespace eth::rpc {

// Standard error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kServerError = -32000;

// The sending half of a connection that can carry notifications (WebSocket, IPC, in-process).
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Queues a complete JSON message; false when the connection is closed or its queue is full (the
  // connection is then closed: a subscriber that cannot keep up is dropped).
  virtual bool send(std::string message) = 0;
  virtual bool closed() const = 0;
};

class Subscription {
 public:
  Subscription(std::string id, std::string ns, std::weak_ptr<Notifier> n) : id_(std::move(id)), ns_(std::move(ns)), n_(std::move(n)) {}
  const std::string& id() const { return id_; }
  // Sends one notification with the given result JSON. Before the subscribe call has been answered,
  // notifications wait (so the answer always comes first). False once the subscription has ended.
  bool notify(const std::string& resultJson);
  // Ends the subscription: on unsubscribe, on connection close, or by its producer.
  void end();
  bool ended() const { return stop_.stop_requested(); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  // Called once when the subscription ends (the producer releases its feed here).
  void onEnd(std::function<void()> f);

  void activate();  // used by the server after answering the subscribe call

 private:
  std::string message(const std::string& resultJson) const;
  std::string id_, ns_;
  std::weak_ptr<Notifier> n_;
  std::mutex mu_;
  bool active_ = false;
  std::vector<std::string> early_;
  std::stop_source stop_;
  std::function<void()> onEnd_;
};

enum class Transport { InProc, Http, WebSocket, Ipc };

struct CallContext {
  Transport transport = Transport::InProc;
  std::shared_ptr<Notifier> notifier;  // null where notifications cannot be sent (HTTP)
  std::string origin;                  // the peer's Origin header, when it sent one
  std::string remote;                  // peer address text
  // Subscriptions made by the request just handled: the transport calls activatePending() once it has sent
  // the answer, so that notifications never overtake it.
  std::vector<std::shared_ptr<Subscription>> pending;
  void activatePending() {
    for (auto& s : pending) s->activate();
    pending.clear();
  }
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
    if constexpr (IsResult<R>::value) {
      auto r = std::apply([&](auto&&... a) { return f(ctx, std::move(a)...); }, std::move(*args));
      if (!r) return std::unexpected(r.error());
      if constexpr (std::is_void_v<typename R::value_type>) return std::string("null");
      else return toJson(*r);
    } else if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&&... a) { f(ctx, std::move(a)...); }, std::move(*args));
      return std::string("null");
    } else {
      return toJson(std::apply([&](auto&&... a) { return f(ctx, std::move(a)...); }, std::move(*args)));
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
    methods_.emplace_back(std::move(name), detail::bind(std::move(f), static_cast<Args*>(nullptr)));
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
  API& raw(std::string name, Handler h) {
    methods_.emplace_back(std::move(name), std::move(h));
    return *this;
  }

  const std::string& ns() const { return ns_; }
  const std::string& version() const { return version_; }
  bool isPublic() const { return public_; }

 private:
  friend class Server;
  std::string ns_, version_;
  bool public_;
  std::vector<std::pair<std::string, Handler>> methods_;
  std::vector<std::pair<std::string, SubHandler>> subs_;
};

struct ServerLimits {
  size_t maxBatchItems = 1000;
  size_t maxBatchResponseBytes = 25 * 1000 * 1000;
  size_t maxSubscriptionsPerConnection = 1000;
};

class Server {
 public:
  explicit Server(ServerLimits limits = {});
  // Registers every method of the API under its namespace (a later method of the same name replaces the
  // earlier one). Also registers "rpc_modules".
  void registerAPI(const API& api);
  // Namespaces registered so far with their versions.
  std::map<std::string, std::string> modules() const;
  // A server that serves only the given namespaces of this one (for endpoints with their own API lists).
  std::shared_ptr<Server> restrictedTo(const std::vector<std::string>& namespaces) const;

  // Handles one request text (a single call or a batch). Returns the response text, empty when nothing is
  // answered (notifications only).
  std::string handle(std::string_view body, CallContext& ctx);

  // Ends every subscription made through this notifier (called by transports when a connection closes).
  void connectionClosed(const Notifier* n);

 private:
  std::string handleOne(std::string_view raw, CallContext& ctx, bool& answered);
  std::string errorResponse(std::string_view id, const Error& e) const;
  std::string callSubscribe(std::string_view id, const std::string& ns, const std::vector<std::string_view>& params,
                            CallContext& ctx);
  std::string callUnsubscribe(std::string_view id, const std::vector<std::string_view>& params, CallContext& ctx);

  ServerLimits limits_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> methods_;
  std::map<std::string, std::map<std::string, SubHandler>, std::less<>> subs_;  // ns -> kind -> handler
  std::map<std::string, std::string> modules_;
  std::mutex subMu_;
  std::map<std::string, std::pair<const Notifier*, std::shared_ptr<Subscription>>> active_;
  std::atomic<uint64_t> nextSub_{0};
};

}  // namespace eth::rpc
