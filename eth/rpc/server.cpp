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
  for (auto& m : rpc.methods_) methods_["rpc_" + m.name] = Entry{m.h, m.onWorkers, m.readOnly, m.keystoreRefusal, m.large};
}

void Server::registerAPI(const API& api) {
  std::unique_lock lk(mu_);
  for (auto& m : api.methods_) methods_[api.ns() + "_" + m.name] = Entry{m.h, m.onWorkers, m.readOnly, m.keystoreRefusal, m.large};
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

std::string Server::errorResponse(std::string_view id, const Error& e) {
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
  auto r = guarded("rpc request", [&] { return handleRequest(read(body), ctx, run); });
  return r ? std::move(*r) : errorResponse("", internalError());
}

Server::Parsed Server::read(std::string_view body, size_t maxBatchItems) {
  Parsed p;
  // Not JSON text: answers echo the method name and id, and must stay valid JSON.
  if (!validUtf8(body)) {
    p.answer = errorResponse("", Error("parse error", kParseError));
    return p;
  }
  body = trim(body);
  if (body.empty() || body.front() != '[') {
    p.calls.push_back(readCall(body));
    return p;
  }
  // A batch too large is refused at the first call past the bound, before the rest is read.
  p.batch = true;
  bool tooLarge = false;
  auto items = splitArray(body, maxBatchItems, &tooLarge);
  if (tooLarge) p.answer = errorResponse("", Error("batch too large", kServerError));
  else if (!items) p.answer = errorResponse("", Error("parse error", kParseError));
  else if (items->empty()) p.answer = errorResponse("", Error("empty batch", kInvalidRequest));
  else {
    p.calls.reserve(items->size());
    for (auto item : *items) p.calls.push_back(readCall(item));
  }
  return p;
}

Server::Call Server::readCall(std::string_view raw) {
  Call c;
  auto refuse = [&](std::string_view id, Error e) {
    c.id = id;
    c.refused = std::move(e);
    return std::move(c);
  };
  raw = trim(raw);
  c.restId = std::string_view();
  if (raw.empty() || raw.front() != '{') {
    if (!scanValue(raw)) return refuse("", Error("parse error", kParseError));
    return refuse("", Error("invalid request", kInvalidRequest));
  }
  // Splitting the object validates it: each member's value is scanned once.
  auto members = splitObject(raw);
  if (!members) return refuse("", Error("parse error", kParseError));
  std::string_view id, params;
  bool hasId = false, hasMethod = false, versionOk = false, badMethod = false;
  for (auto& [k, v] : *members) {
    if (k == "id") {
      id = v;
      hasId = true;
    } else if (k == "method") {
      auto m = unquote(v);
      if (m) c.method = std::move(*m);
      badMethod = badMethod || !m;
      hasMethod = true;
    } else if (k == "params") {
      params = v;
    } else if (k == "jsonrpc") {
      versionOk = v == "\"2.0\"";
    }
  }
  // Ids are numbers, strings or null; anything else makes the request invalid.
  const bool structuredId = !id.empty() && (id.front() == '{' || id.front() == '[');
  c.restId = !hasId ? std::nullopt : std::optional(structuredId ? std::string_view() : id);
  if (badMethod) return refuse("", Error("invalid request", kInvalidRequest));
  if (hasId && (structuredId || id == "true" || id == "false")) return refuse("", Error("invalid request", kInvalidRequest));
  if (!versionOk || !hasMethod) return refuse(hasId ? id : "", Error("invalid request", kInvalidRequest));
  c.answered = hasId;  // a notification gets no answer
  c.id = id;
  if (!params.empty() && !isNull(params)) {
    auto a = splitArray(params);
    if (!a) return refuse(id, Error("non-array args", kInvalidParams));
    c.args = std::move(*a);
  }
  return c;
}

bool Server::keystoreRefused(const Entry& e, const CallContext& ctx) const {
  return !e.keystoreRefusal.empty() && !limits_.allowInsecureUnlock &&
         (ctx.transport == Transport::Http || ctx.transport == Transport::WebSocket);
}

Hints::Declared Server::declared(const std::vector<Call>& calls, const CallContext& ctx) const {
  using D = Hints::Declared;
  D worst = D::Light;
  std::shared_lock lk(mu_);
  for (auto& c : calls) {
    if (c.refused) continue;
    auto it = methods_.find(c.method);
    // A call refused to this transport is answered where it is read.
    if (it == methods_.end() || !it->second.onWorkers || keystoreRefused(it->second, ctx)) continue;
    const auto& e = it->second;
    if (e.large && e.large(c.args)) return D::LargeAnswer;
    worst = std::max(worst, e.readOnly ? D::Reads : D::Acts);
  }
  return worst;
}

// A request for the runtime, with its reading: its Request's parts act on it.
struct Server::Job {
  std::weak_ptr<Server> server;
  std::string body;
  std::optional<Parsed> parsed;  // read where it arrived (none: a body too large to read there)
  size_t maxBatchItems = 0;
  CallContext ctx;
  Done done;
  std::string answer;
  bool refused = false;  // by the workers as it was admitted: its answer is returned by dispatch, at once
  Request request{Request::Parts{
      .where = "rpc request",
      .handle =
          [this] {
            if (auto s = server.lock()) s->runJob(*this);
            else answer = failedAnswer(*this, Request::Failure::Aborted, Workers::stopError());
            return true;
          },
      .fail =
          [this](Request::Failure f, const Error& why) {
            refused = f == Request::Failure::Refused;
            answer = failedAnswer(*this, f, why);
          },
      .reply =
          [this] {
            if (refused) return;  // dispatch returns it
            auto d = std::move(done);
            d(std::move(answer), ctx);
          },
  }};  // last: it is answered, if it must be, before the rest goes
};

void Server::runJob(Job& job) {
  if (job.ctx.cancel && job.ctx.cancel->load()) {
    job.answer = errorResponse("", Error("connection closed", kServerError));
    return;
  }
  // Its unit is open here (Workers::run).
  RequestRun run;  // its answer's share is given back here, as the answer is handed on
  if (!job.parsed) job.parsed = read(job.body);
  job.answer = handleRequest(*job.parsed, job.ctx, run);
}

std::string Server::failedAnswer(Job& job, Request::Failure failure, const Error& why) {
  switch (failure) {
    case Request::Failure::Escaped:
      return errorResponse("", internalError());
    case Request::Failure::Refused: {
      // A batch, and a body too large to read where it arrived, are answered with a null id; a notification
      // not at all.
      if (!job.parsed || job.parsed->batch) return errorResponse("", why);
      auto& c = job.parsed->calls.front();
      if (!c.restId) return std::string();
      return errorResponse(*c.restId, why);
    }
    case Request::Failure::Aborted:
      break;
  }
  // Every call answers the abort under its own id, unstarted (a call refused as it was read, its refusal).
  if (!job.parsed) job.parsed = read(job.body, job.maxBatchItems);
  const Parsed& p = *job.parsed;
  if (p.answer) return *p.answer;
  std::string out;
  for (auto& c : p.calls) {
    if (!c.answered) continue;
    out += out.empty() ? (p.batch ? "[" : "") : ",";
    out += errorResponse(c.id, c.refused ? *c.refused : why);
  }
  return p.batch && !out.empty() ? out + "]" : out;
}

std::optional<std::string> Server::dispatch(std::string body, CallContext& ctx, Done done) {
  const auto arrived = DeadlineTimer::Clock::now();  // the call time limit counts from here
  std::string_view b = trim(body);
  // Where it runs: classify (runtime.hpp), from what is known of it here. A large body, and the chain's own
  // work, are not read here at all.
  Hints hints{.read = b.size() <= kInlineBodyBytes, .chain = ctx.chain};
  Placement where = classify(hints);
  std::optional<Parsed> parsed;  // its views point into body's bytes
  if (hints.read && !hints.chain) {
    RequestRun run;
    auto here = guarded("rpc request", [&]() -> std::optional<std::string> {
      parsed = read(b);
      auto& p = *parsed;
      if (p.answer) return *p.answer;
      hints.declared = declared(p.calls, ctx);
      hints.calls = p.calls.size();
      hints.mayRunHere = limits_.workers->mayRunHere();
      where = classify(hints);
      if (where.place == Place::Inline) return handleRequest(p, ctx, run);
      return std::nullopt;
    });
    if (!here) return errorResponse("", internalError());
    if (*here) return std::move(**here);
  }
  if (weak_from_this().expired()) {  // a server not held by a shared pointer has no workers to wait for
    RequestRun now;
    auto r = guarded("rpc request", [&] { return handleRequest(parsed ? *parsed : read(b), ctx, now); });
    return r ? std::move(*r) : errorResponse("", internalError());
  }
  // The request goes to the workers with its reading: the body's bytes move with it (a moved string keeps its
  // buffer; only a body short enough to be kept inside the string moves its bytes, and is read again there).
  auto job = std::make_shared<Job>();
  const char* bytes = body.data();
  job->body = std::move(body);
  if (parsed && job->body.data() == bytes) job->parsed = std::move(parsed);
  job->server = weak_from_this();
  job->maxBatchItems = limits_.maxBatchItems;
  job->ctx = std::move(ctx);
  job->done = std::move(done);
  // A client is its connection: on each side its calls wait in a queue of their own. A refusal of the workers
  // is answered at once.
  auto ok = limits_.workers->start({.cancel = job->ctx.cancel,
                                    .from = arrived,
                                    .side = where.side,
                                    .client = job->ctx.connection,
                                    .here = where.place == Place::Here ? ConnThread::current() : nullptr,
                                    .nested = job->ctx.nested,
                                    .calls = job->ctx.calls},
                                   std::shared_ptr<Request>(job, &job->request));
  if (ok) return std::nullopt;
  ctx = std::move(job->ctx);
  return std::move(job->answer);
}

Result<std::string> Server::invoke(const std::string& method, const Handler& h, CallContext& ctx,
                                   const std::vector<std::string_view>& args) {
  auto r = guarded("rpc " + method, [&] { return h(ctx, args); });
  if (!r) return std::unexpected(internalError());
  return std::move(*r);
}


std::string Server::onWorker(const Call& call, const Entry& e, CallContext& ctx, RequestRun& run) {
  // The request's calls on workers share one unit of the runtime (its deadline, abort flag and place in the
  // stop): the request's own, open where the workers run it, else the unit that made this in-process call,
  // else a new one.
  if (!run.unit) {
    if (auto outer = eth::currentUnit()) {
      run.unit.emplace(Workers::Unit{std::move(outer), {}, {}});
    } else {
      auto u = limits_.workers->begin(ctx.cancel);
      if (!u) return errorResponse(call.id, u.error());
      run.unit.emplace(std::move(*u));
    }
  }
  if (run.unit->aborted()) return errorResponse(call.id, limits_.workers->abortError(*run.unit->guard));
  auto r = [&] {
    auto scope = run.unit->open();  // the unit of the work nested in the call
    return invoke(call.method, e.h, ctx, call.args);
  }();
  // Whatever an aborted read produced is incomplete. A call that may act and completed all the same, as it did
  // not look at the flag in time, reports what it did: a client told "timeout" would take a sent transaction for
  // one not sent. So does one whose error says what it started goes on.
  const bool underway = !r && r.error().is(ErrorKind::Underway);
  if (!r) eth::raisePastDeadline(*run.unit->guard);  // a wait below that ended on its own clock at the deadline
  if (run.unit->aborted() && ((!r && !underway) || e.readOnly))
    return errorResponse(call.id, limits_.workers->abortError(*run.unit->guard));
  return resultResponse(call.id, r, ctx);
}

std::string Server::handleRequest(const Parsed& req, CallContext& ctx, RequestRun& run) {
  if (req.answer) return *req.answer;
  if (req.batch) return handleBatch(req.calls, ctx, run);
  bool answered = false;
  eth::UnitRoom room(limits_.maxBatchResponseBytes);  // an in-process call made inside it has no more
  LentShare share(ctx, run);
  auto r = handleOne(req.calls.front(), ctx, answered, run);
  return answered ? r : std::string();
}

std::string Server::handleBatch(const std::vector<Call>& calls, CallContext& ctx, RequestRun& run) {
  const size_t limit = std::min(limits_.maxBatchResponseBytes, eth::unitAnswerRoom());
  LentShare share(ctx, run);
  std::string out = "[";
  bool any = false, full = false;
  for (auto& c : calls) {
    bool answered = true;
    std::string r;
    if (full || out.size() >= limit) {
      // The answers so far have used up the room: the rest are not run.
      if (!c.restId) continue;
      r = errorResponse(*c.restId, responseTooLarge());
    } else {
      eth::UnitRoom room(limit - out.size());
      ctx.answerBefore = out.size();
      r = handleOne(c, ctx, answered, run);
      full = eth::unitAnswerRoom() == 0;
    }
    if (!answered) continue;
    out += (any ? "," : "") + r;
    any = true;
  }
  return any ? out + "]" : std::string();
}

std::string Server::handleOne(const Call& c, CallContext& ctx, bool& answered, RequestRun& run) {
  answered = c.answered;
  if (c.refused) return errorResponse(c.id, *c.refused);
  const std::string& method = c.method;
  auto us = method.find('_');
  if (us != std::string::npos && method.compare(us, std::string::npos, "_subscribe") == 0) {
    return callSubscribe(c.id, method.substr(0, us), c.args, ctx);
  }
  if (us != std::string::npos && method.compare(us, std::string::npos, "_unsubscribe") == 0)
    return callUnsubscribe(c.id, c.args, ctx);
  Entry e;
  {
    std::shared_lock lk(mu_);
    auto it = methods_.find(method);
    if (it != methods_.end()) e = it->second;
  }
  if (!e.h) return errorResponse(c.id, Error("the method " + method + " does not exist/is not available", kMethodNotFound));
  if (keystoreRefused(e, ctx)) return errorResponse(c.id, Error(e.keystoreRefusal, kServerError));
  if (e.onWorkers) return onWorker(c, e, ctx, run);
  auto r = invoke(method, e.h, ctx, c.args);
  return resultResponse(c.id, r, ctx);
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
