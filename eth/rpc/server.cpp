#include "eth/rpc/server.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <random>

#include "eth/common/boundary.hpp"
#include "eth/common/hex.hpp"

namespace eth::rpc {

namespace detail {

Error paramCountError(size_t got, size_t required, size_t max) {
  if (got > max) return Error("too many arguments, want at most " + std::to_string(max), kInvalidParams);
  return Error("missing value for required argument " + std::to_string(got), kInvalidParams);
}

Error tooLargeError() { return responseTooLarge(); }

Error paramError(size_t index, const Error& e) {
  return Error("invalid argument " + std::to_string(index) + ": " + e.message, kInvalidParams);
}

}  // namespace detail

Error responseTooLarge() { return Error(AnswerBudget::kRefusal, kResponseTooLarge); }

namespace {

Error internalError() { return Error("internal error", kInternalError); }

// Runs f as the boundary of a request or call (eth::boundary): an escaped exception is reported once with
// `where` (never the request: it may hold secrets and is any size) and comes back as nullopt.
template <class F>
auto guarded(std::string_view where, F&& f) -> std::optional<decltype(f())> {
  return eth::boundary(
      where, [&]() -> std::optional<decltype(f())> { return f(); }, [] { return std::nullopt; });
}

// The id of a call in a batch for an answer that does not run it: nullopt for a notification.
std::optional<std::string_view> callId(std::string_view raw) {
  auto members = splitObject(trim(raw));
  if (!members) return std::string_view();
  for (auto& [k, v] : *members)
    if (k == "id") {
      if (!v.empty() && (v.front() == '{' || v.front() == '[')) return std::string_view();
      return v;
    }
  return std::nullopt;
}

}  // namespace

// ---- subscriptions ----

std::string Subscription::head() const {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"" + ns_ + "_subscription\",\"params\":{\"subscription\":\"" + id_ +
         "\",\"result\":";
}

std::string Subscription::message(const std::string& resultJson) const {
  std::string m = head();
  m.reserve(m.size() + resultJson.size() + kTail.size());
  m += resultJson;
  m += kTail;
  return m;
}

bool Subscription::notify(std::shared_ptr<const std::string> resultJson) {
  if (ended()) return false;
  std::unique_lock lk(mu_);
  if (!active_) {
    lk.unlock();
    return notify(*resultJson);  // rare: the short time before the subscribe call is answered
  }
  auto n = n_.lock();
  if (!n || !n->sendParts(head(), std::move(resultJson), std::string(kTail))) {
    lk.unlock();
    end();
    return false;
  }
  return true;
}

bool Subscription::notify(const std::string& resultJson) {
  if (ended()) return false;
  std::unique_lock lk(mu_);
  if (!active_) {
    // Waiting for the subscribe answer to go out (moments); bounded all the same. Past the bound the
    // subscription ends, and its connection is dropped once the answer is out (activate).
    if (early_.size() >= 10000 || earlyBytes_ + resultJson.size() > kMaxEarlyBytes) {
      overflowed_ = true;
      lk.unlock();
      end();
      return false;
    }
    early_.push_back(message(resultJson));
    earlyBytes_ += early_.back().size();
    return true;
  }
  auto n = n_.lock();
  if (!n || !n->send(message(resultJson))) {
    lk.unlock();
    end();
    return false;
  }
  return true;
}

void Subscription::activate() {
  std::unique_lock lk(mu_);
  active_ = true;
  auto n = n_.lock();
  bool ok = n != nullptr;
  for (auto& m : early_)
    if (ok) ok = n->send(std::move(m));
  early_.clear();
  const bool lost = overflowed_;
  lk.unlock();
  if (lost && n) n->overflowed();
  if (!ok) end();
}

void Subscription::end() {
  if (!stop_.request_stop()) return;  // already ended
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = std::move(onEnd_);
    early_.clear();
  }
  if (f) f();
}

void Subscription::onEnd(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    if (!ended()) {
      onEnd_ = std::move(f);
      return;
    }
  }
  f();
}

// ---- server ----

Server::Server(ServerLimits limits) : limits_(std::move(limits)) {
  if (!limits_.workers) limits_.workers = std::make_shared<Workers>();
  API rpc("rpc", "1.0");
  rpc.raw("modules", [this](CallContext&, const std::vector<std::string_view>&) -> Result<std::string> {
    std::string out = "{";
    bool first = true;
    for (auto& [ns, v] : modules()) {
      out += (first ? "" : ",") + quote(ns) + ":" + quote(v);
      first = false;
    }
    return out + "}";
  });
  std::unique_lock lk(mu_);
  for (auto& m : rpc.methods_) methods_["rpc_" + m.name] = Entry{m.h, m.heavy, m.restartable, m.keystoreRefusal, m.large};
}

void Server::registerAPI(const API& api) {
  std::unique_lock lk(mu_);
  for (auto& m : api.methods_) methods_[api.ns() + "_" + m.name] = Entry{m.h, m.heavy, m.restartable, m.keystoreRefusal, m.large};
  for (auto& [name, h] : api.subs_) subs_[api.ns()][name] = h;
  modules_[api.ns()] = api.version();
}

std::map<std::string, std::string> Server::modules() const {
  std::shared_lock lk(mu_);
  return modules_;
}

std::shared_ptr<Server> Server::restrictedTo(const std::vector<std::string>& namespaces) const {
  auto s = std::make_shared<Server>(limits_);
  std::shared_lock lk(mu_);
  std::set<std::string> want(namespaces.begin(), namespaces.end());
  std::unique_lock lk2(s->mu_);
  for (auto& [name, h] : methods_) {
    auto ns = name.substr(0, name.find('_'));
    if (want.count(ns)) s->methods_[name] = h;
  }
  for (auto& [ns, m] : subs_)
    if (want.count(ns)) s->subs_[ns] = m;
  for (auto& [ns, v] : modules_)
    if (want.count(ns)) s->modules_[ns] = v;
  return s;
}

std::string Server::errorResponse(std::string_view id, const Error& e) const {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.empty() ? "null" : id) +
                    ",\"error\":{\"code\":" + std::to_string(e.code ? e.code : kServerError) +
                    ",\"message\":" + quote(e.message);
  if (!e.data.empty()) out += ",\"data\":\"0x" + toHex(e.data) + "\"";
  return out + "}}";
}

bool CallContext::takeShare(size_t total) {
  if (!*answerShare) answerShare->emplace();
  return (*answerShare)->grow(total);
}

Server::LentShare::LentShare(CallContext& c, RequestRun& run) : ctx(c) {
  ctx.answerShare = ctx.transport == Transport::InProc || ctx.chain ? nullptr : &run.answer;
  ctx.answerBefore = 0;
}

std::string Server::resultResponse(std::string_view id, const Result<std::string>& r, CallContext& ctx) const {
  if (!r) {
    if (r.error().code == kResponseTooLarge) eth::useUpAnswerRoom();  // a builder stopped for room
    return errorResponse(id, r.error());
  }
  if (!ctx.fits(r->size())) {
    eth::useUpAnswerRoom();  // tells a batch its room is used up
    return errorResponse(id, responseTooLarge());
  }
  return okResponse(id, *r);
}

std::string Server::okResponse(std::string_view id, const std::string& result) const {
  std::string out;
  out.reserve(40 + id.size() + result.size());
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.empty() ? std::string_view("null") : id;
  out += ",\"result\":";
  out += result;
  out += "}";
  return out;
}

std::string Server::handle(std::string_view body, CallContext& ctx) {
  RequestRun run;
  auto r = guarded("rpc request", [&] { return handleRequest(body, ctx, run); });
  return r ? std::move(*r) : errorResponse("", internalError());
}

std::optional<Side> Server::workerSide(const std::vector<std::string_view>& items) const {
  std::optional<Side> side;
  std::shared_lock lk(mu_);
  for (auto item : items) {
    auto members = splitObject(trim(item));
    if (!members) continue;
    const Entry* e = nullptr;
    std::string_view params;
    for (auto& [k, v] : *members) {
      if (k == "params") params = v;
      if (k != "method") continue;
      auto m = unquote(v);
      if (!m) break;
      if (auto it = methods_.find(*m); it != methods_.end() && it->second.heavy) e = &it->second;
    }
    if (!e) continue;
    side = Side::Light;
    // A read-only call is measured on the light side first, whatever its answer may be (LightRun).
    if (!e->large || e->restartable) continue;
    auto args = params.empty() || isNull(params) ? Result<std::vector<std::string_view>>() : splitArray(params);
    if (args && e->large(*args)) return Side::Heavy;
  }
  return side;
}

struct Server::Job {
  std::string body;
  CallContext ctx;
  Done done;
  std::optional<Workers::Unit> unit;  // of its heavy calls, begun on arrival
  Side side = Side::Light;
  // A job dropped unrun (the workers stopping) still tells its transport it has ended.
  ~Job() {
    if (!done) return;
    auto d = std::move(done);
    (void)guarded("rpc dropped request", [&] {
      d(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"server stopped"}})", ctx);
      return true;
    });
  }
};

Result<void> Server::queue(const std::shared_ptr<Job>& job) {
  if (job->unit) job->unit->guard->setSide(job->side);
  // A client is its connection: on each side its calls wait in a queue of their own. A job whose unit is
  // aborted while it waits (its deadline) is run at once elsewhere, where its calls answer the abort unstarted.
  return limits_.workers->submit([self = weak_from_this(), job] {
    if (auto s = self.lock()) s->runJob(job);  // else the job's end tells the transport
  }, job->side, job->ctx.connection, job->unit ? job->unit->guard : nullptr);
}

void Server::runJob(const std::shared_ptr<Job>& job) {
  std::string answer;
  if (job->ctx.cancel && job->ctx.cancel->load()) {
    answer = errorResponse("", Error("connection closed", kServerError));
  } else {
    // A heavy call whose time ran out while the request waited is refused unstarted (callHeavy). On the light
    // side, a call is held to the light bound there, and one that passes it goes on where it is, counted heavy.
    RequestRun run;  // its answer's share is given back here, as the answer is handed on
    run.unit = std::move(job->unit);
    run.light = job->side == Side::Light;
    auto r = guarded("rpc request", [&] { return handleRequest(job->body, job->ctx, run); });
    answer = r ? std::move(*r) : errorResponse("", internalError());
  }
  auto done = std::move(job->done);
  job->done = nullptr;
  done(std::move(answer), job->ctx);
}

std::optional<std::string> Server::dispatch(std::string body, CallContext& ctx, Done done) {
  const auto arrived = DeadlineTimer::Clock::now();  // the call time limit counts from here
  std::string_view b = trim(body);
  // A large body is not read here at all: it goes to a worker as it came. Nor is the chain's own work: it
  // runs on its lane, not on a thread that serves clients' connections.
  const bool large = b.size() > kInlineBodyBytes;
  // Where it runs when not here: the chain's side for the chain's work, the heavy side for a body too large to
  // read here.
  Side side = ctx.chain ? Side::Chain : large ? Side::Heavy : Side::Light;
  if (!large && !ctx.chain) {
    RequestRun run;
    auto here = guarded("rpc request", [&]() -> std::optional<std::string> {
      if (!b.empty() && b.front() == '[') {
        // A short batch of light calls is answered here; one that holds a heavy call, or more calls, goes to a
        // worker whole (its calls keep their order). The batch is split here once; one too large is refused
        // at the first call past the bound, before the rest is read.
        if (!validUtf8(b)) return errorResponse("", Error("parse error", kParseError));
        bool tooLarge = false;
        auto items = splitArray(b, limits_.maxBatchItems, &tooLarge);
        if (!items || tooLarge) return handleBatch(items, tooLarge, ctx, run);
        auto heavy = workerSide(*items);
        if (!heavy && items->size() <= kInlineBatchItems) return handleBatch(items, tooLarge, ctx, run);
        side = heavy.value_or(Side::Light);
        return std::nullopt;
      }
      // A single call: light ones are answered here, heavy ones go to a worker (nothing that may cost more is
      // begun on this thread: a call runs once, where it starts).
      run.mode = RequestRun::Mode::Defer;
      auto r = handleRequest(b, ctx, run);
      if (!run.deferred) return r;
      side = run.side;
      return std::nullopt;
    });
    if (!here) return errorResponse("", internalError());
    if (*here) return std::move(**here);
  }
  if (weak_from_this().expired()) {  // a server not held by a shared pointer has no workers to wait for
    RequestRun now;
    auto r = guarded("rpc request", [&] { return handleRequest(b, ctx, now); });
    return r ? std::move(*r) : errorResponse("", internalError());
  }
  auto job = std::make_shared<Job>();  // made in place: a moved-from copy would report a drop
  job->body = std::move(body);
  job->ctx = std::move(ctx);
  job->done = std::move(done);
  job->side = side;
  auto unit = limits_.workers->begin(job->ctx.cancel, arrived, job->side);
  if (unit) job->unit.emplace(std::move(*unit));
  auto ok = !unit ? Result<void>(std::unexpected(unit.error())) : queue(job);
  if (!ok) {
    job->done = nullptr;  // never queued: the transport answers it now
    ctx = std::move(job->ctx);
    // The id for the answer given here (a batch, and a body too large to read here, are answered with a null
    // id; a notification not at all).
    std::string_view jb = trim(job->body);
    std::string id = "null";
    if (!large && !jb.empty() && jb.front() != '[') {
      bool notification = true;
      if (auto members = splitObject(jb))
        for (auto& [k, v] : *members)
          if (k == "id") id = std::string(v), notification = false;
      if (notification) return std::string();
    }
    return errorResponse(id, ok.error());
  }
  return std::nullopt;
}

Result<std::string> Server::invoke(const std::string& method, const Handler& h, CallContext& ctx,
                                   const std::vector<std::string_view>& args) {
  auto r = guarded("rpc " + method, [&] { return h(ctx, args); });
  if (!r) return std::unexpected(internalError());
  return std::move(*r);
}

namespace {
// Whether the method only reads (it has no effects).
bool isRestartable(std::shared_mutex& mu, const auto& methods, const std::string& method) {
  std::shared_lock lk(mu);
  auto it = methods.find(method);
  return it != methods.end() && it->second.restartable;
}
}  // namespace

std::string Server::callHeavy(std::string_view id, const std::string& method, const Handler& h,
                              const std::vector<std::string_view>& args, CallContext& ctx, RequestRun& run) {
  // The request's heavy calls share one unit of the runtime (its deadline, abort flag and place in the stop):
  // the one begun when it arrived, else the unit that made this in-process call, else a new one.
  if (!run.unit) {
    if (auto outer = eth::currentUnit()) {
      run.unit.emplace(Workers::Unit{std::move(outer), {}});
    } else {
      auto u = limits_.workers->begin(ctx.cancel);
      if (!u) return errorResponse(id, u.error());
      run.unit.emplace(std::move(*u));
    }
  }
  if (run.unit->aborted()) return errorResponse(id, limits_.workers->abortError(*run.unit->guard));
  // On a light worker a call is held to the light bound: past it the call goes on where it is, counted heavy,
  // its worker's light role handed over (Workers::LightRun). It runs once either way.
  auto r = [&] {
    if (run.light) {
      Workers::LightRun light(*limits_.workers, *run.unit);  // the unit of the work nested in the call
      return invoke(method, h, ctx, args);
    }
    auto scope = run.unit->open();  // the unit of the work nested in the call
    return invoke(method, h, ctx, args);
  }();
  // Whatever an aborted read produced is incomplete. A call with effects (not restartable) that completed all
  // the same, as it did not look at the flag in time, reports what it did: a client told "timeout" would
  // take a sent transaction for one not sent. So does one whose error says what it started goes on.
  const bool restartable = isRestartable(mu_, methods_, method);
  const bool underway = !r && r.error().is(ErrorKind::Underway);
  if (run.unit->aborted() && ((!r && !underway) || restartable))
    return errorResponse(id, limits_.workers->abortError(*run.unit->guard));
  return resultResponse(id, r, ctx);
}

std::string Server::handleRequest(std::string_view body, CallContext& ctx, RequestRun& run) {
  // Not JSON text: answers echo the method name and id, and must stay valid JSON.
  if (!validUtf8(body)) return errorResponse("", Error("parse error", kParseError));
  body = trim(body);
  if (!body.empty() && body.front() == '[') {
    bool tooLarge = false;
    auto items = splitArray(body, limits_.maxBatchItems, &tooLarge);
    return handleBatch(items, tooLarge, ctx, run);
  }
  bool answered = false;
  eth::UnitRoom room(limits_.maxBatchResponseBytes);  // an in-process call made inside it has no more
  LentShare share(ctx, run);
  auto r = handleOne(body, ctx, answered, run);
  return answered ? r : std::string();
}

std::string Server::handleBatch(const Result<std::vector<std::string_view>>& items, bool tooLarge, CallContext& ctx,
                                RequestRun& run) {
  if (tooLarge) return errorResponse("", Error("batch too large", kServerError));
  if (!items) return errorResponse("", Error("parse error", kParseError));
  if (items->empty()) return errorResponse("", Error("empty batch", kInvalidRequest));
  const size_t limit = std::min(limits_.maxBatchResponseBytes, eth::unitAnswerRoom());
  LentShare share(ctx, run);
  std::string out = "[";
  bool any = false, full = false;
  for (auto item : *items) {
    bool answered = true;
    std::string r;
    if (full || out.size() >= limit) {
      // The answers so far have used up the room: the rest are not run.
      auto id = callId(item);
      if (!id) continue;
      r = errorResponse(*id, responseTooLarge());
    } else {
      eth::UnitRoom room(limit - out.size());
      ctx.answerBefore = out.size();
      r = handleOne(item, ctx, answered, run);
      if (run.deferred) return {};  // the batch goes on the heavy side whole
      full = eth::unitAnswerRoom() == 0;
    }
    if (!answered) continue;
    out += (any ? "," : "") + r;
    any = true;
  }
  return any ? out + "]" : std::string();
}

std::string Server::handleOne(std::string_view raw, CallContext& ctx, bool& answered, RequestRun& run) {
  answered = true;
  raw = trim(raw);
  if (raw.empty() || raw.front() != '{') {
    if (!scanValue(raw)) return errorResponse("", Error("parse error", kParseError));
    return errorResponse("", Error("invalid request", kInvalidRequest));
  }
  // Splitting the object validates it: each member's value is scanned once.
  auto members = splitObject(raw);
  if (!members) return errorResponse("", Error("parse error", kParseError));
  std::string_view id, params;
  std::string method;
  bool hasId = false, hasMethod = false, versionOk = false;
  for (auto& [k, v] : *members) {
    if (k == "id") {
      id = v;
      hasId = true;
    } else if (k == "method") {
      auto m = unquote(v);
      if (!m) return errorResponse("", Error("invalid request", kInvalidRequest));
      method = std::move(*m);
      hasMethod = true;
    } else if (k == "params") {
      params = v;
    } else if (k == "jsonrpc") {
      versionOk = v == "\"2.0\"";
    }
  }
  // Ids are numbers, strings or null; anything else makes the request invalid.
  if (hasId && !id.empty() && (id.front() == '{' || id.front() == '[' || id == "true" || id == "false"))
    return errorResponse("", Error("invalid request", kInvalidRequest));
  if (!versionOk || !hasMethod) return errorResponse(hasId ? id : "", Error("invalid request", kInvalidRequest));
  if (!hasId) answered = false;  // a notification gets no answer
  std::vector<std::string_view> args;
  if (!params.empty() && !isNull(params)) {
    auto a = splitArray(params);
    if (!a) return errorResponse(id, Error("non-array args", kInvalidParams));
    args = std::move(*a);
  }
  auto us = method.find('_');
  if (us != std::string::npos && method.compare(us, std::string::npos, "_subscribe") == 0) {
    return callSubscribe(id, method.substr(0, us), args, ctx);
  }
  if (us != std::string::npos && method.compare(us, std::string::npos, "_unsubscribe") == 0)
    return callUnsubscribe(id, args, ctx);
  Entry e;
  {
    std::shared_lock lk(mu_);
    auto it = methods_.find(method);
    if (it != methods_.end()) e = it->second;
  }
  if (!e.h) return errorResponse(id, Error("the method " + method + " does not exist/is not available", kMethodNotFound));
  if (!e.keystoreRefusal.empty() && !limits_.allowInsecureUnlock &&
      (ctx.transport == Transport::Http || ctx.transport == Transport::WebSocket))
    return errorResponse(id, Error(e.keystoreRefusal, kServerError));
  if (e.heavy) {
    if (run.mode != RequestRun::Mode::Run) {
      // A read-only call goes to a light worker, where its cost decides whether it stays light; one that may act
      // and whose answer is large by its parameters goes to the heavy side at once.
      run.deferred = true;
      if (!e.restartable && e.large && e.large(args)) run.side = Side::Heavy;
      return {};
    }
    return callHeavy(id, method, e.h, args, ctx, run);
  }
  auto r = invoke(method, e.h, ctx, args);
  return resultResponse(id, r, ctx);
}

std::string Server::callSubscribe(std::string_view id, const std::string& ns, const std::vector<std::string_view>& params,
                                  CallContext& ctx) {
  if (!ctx.notifier) return errorResponse(id, Error("notifications not supported", kMethodNotFound));
  if (params.empty()) return errorResponse(id, Error("subscription name missing", kInvalidParams));
  auto kind = unquote(params[0]);
  if (!kind) return errorResponse(id, Error("invalid subscription name", kInvalidParams));
  SubHandler h;
  {
    std::shared_lock lk(mu_);
    auto it = subs_.find(ns);
    if (it != subs_.end()) {
      auto k = it->second.find(*kind);
      if (k != it->second.end()) h = k->second;
    }
  }
  if (!h) return errorResponse(id, Error("no \"" + *kind + "\" subscription in " + ns + " namespace", kMethodNotFound));
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  Bytes rid(16);
  for (auto& b : rid) b = uint8_t(rng());
  auto sub = std::make_shared<Subscription>("0x" + toHex(rid), ns, ctx.notifier);
  const Notifier* owner = ctx.notifier.get();
  {
    std::lock_guard lk(subMu_);
    auto& mine = byConnection_[owner];
    if (mine.size() >= limits_.maxSubscriptionsPerConnection)
      return errorResponse(id, Error("too many subscriptions on this connection", kServerError));
    mine.insert(sub->id());
    active_[sub->id()] = {owner, sub};
  }
  auto g = guarded("rpc " + ns + "_subscribe", [&] { return h(ctx, sub, std::vector<std::string_view>(params.begin() + 1, params.end())); });
  Result<void> r = g ? std::move(*g) : Result<void>(std::unexpected(internalError()));
  if (!r) {
    forget(sub->id());
    sub->end();
    return errorResponse(id, r.error());
  }
  // The answer must reach the client before the first notification: the transport activates the
  // subscription after it has sent the answer.
  ctx.pending.push_back(sub);
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.empty() ? "null" : id) + ",\"result\":\"" + sub->id() +
         "\"}";
}

std::string Server::callUnsubscribe(std::string_view id, const std::vector<std::string_view>& params, CallContext& ctx) {
  if (params.size() != 1) return errorResponse(id, Error("missing value for required argument 0", kInvalidParams));
  auto sid = unquote(params[0]);
  if (!sid) return errorResponse(id, Error("invalid argument 0: json: cannot unmarshal non-string", kInvalidParams));
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lk(subMu_);
    auto it = active_.find(*sid);
    if (it != active_.end() && it->second.first == ctx.notifier.get()) sub = it->second.second;
  }
  if (sub) forget(*sid);
  if (!sub) return errorResponse(id, Error("subscription not found", kServerError));
  sub->end();
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.empty() ? "null" : id) + ",\"result\":true}";
}

void Server::forget(const std::string& subId) {
  std::lock_guard lk(subMu_);
  auto it = active_.find(subId);
  if (it == active_.end()) return;
  if (auto c = byConnection_.find(it->second.first); c != byConnection_.end()) {
    c->second.erase(subId);
    if (c->second.empty()) byConnection_.erase(c);
  }
  active_.erase(it);
}

void Server::connectionClosed(const Notifier* n) {
  std::vector<std::shared_ptr<Subscription>> ended;
  {
    std::lock_guard lk(subMu_);
    auto c = byConnection_.find(n);
    if (c == byConnection_.end()) return;
    for (auto& subId : c->second) {
      auto it = active_.find(subId);
      if (it == active_.end()) continue;
      ended.push_back(std::move(it->second.second));
      active_.erase(it);
    }
    byConnection_.erase(c);
  }
  for (auto& s : ended) s->end();
}

}  // namespace eth::rpc
