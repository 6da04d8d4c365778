#include <algorithm>
#include <optional>

#include "eth/graphql/eth/service.hpp"

#include "eth/common/deadline_timer.hpp"
#include "eth/common/json_text.hpp"
#include "eth/rpc/runtime.hpp"

namespace eth::graphql {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded text: "+" is a space, "%XX" a byte.
std::string urlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> queryParams(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    auto eq = part.find('=');
    out.emplace(urlDecode(part.substr(0, eq)), eq == std::string_view::npos ? "" : urlDecode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

rpc::HttpReply jsonReply(const json& response) {
  rpc::HttpReply r;
  // A request that could not be run at all has no "data".
  r.status = response.contains("data") ? 200 : 400;
  r.body = response.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

json errorResponse(const std::string& message) { return json{{"errors", json::array({json{{"message", message}}})}}; }

// A query that selects no list of blocks, transactions or logs and at most this many fields (its fragments
// written out) has a small answer; a query past it, or a mutation, is large by its shape (classify's input;
// why: eth/rpc/runtime.hpp).
constexpr size_t kLightSelections = 32;

// Whether a request on its first run leaves for the side classify gives it, before anything of it runs.
bool leavesLightSide(const rpc::HttpRequestView& req, const Schema& schema, const Document& doc,
                     const std::string& operationName, const Limits& limits) {
  if (!req.light) return false;
  rpc::Hints hints;
  for (auto& op : doc.operations)
    if (op.kind == "mutation" && (operationName.empty() || op.name == operationName)) hints.largeShape = true;
  if (!hints.largeShape) {
    auto shape = shapeOf(schema, doc, operationName, limits);
    hints.largeShape = shape && (shape->large || shape->selections > kLightSelections);
  }
  return rpc::classify(hints).side != rpc::Side::Light;
}

// Leaves the request for the heavy side, with the request as it was read: it is not read again there.
rpc::HttpReply toHeavySide(ReadRequest read) {
  rpc::HttpReply r;
  r.heavy = true;
  r.carry = std::make_shared<const ReadRequest>(std::move(read));
  return r;
}

// Stops the service with the node, before the endpoints and the chain.
class Stopper final : public node::Lifecycle {
 public:
  explicit Stopper(std::weak_ptr<Service> s) : s_(std::move(s)) {}
  Result<void> start() override { return {}; }
  Result<void> stop() override {
    if (auto s = s_.lock()) s->stop();
    return {};
  }

 private:
  std::weak_ptr<Service> s_;
};

}  // namespace

Service::Service(std::shared_ptr<api::Backend> backend, std::vector<std::string> cors, std::vector<std::string> vhosts,
                 EthSchemaOptions opts, std::shared_ptr<rpc::Workers> workers)
    : schema_(ethSchema(std::move(backend), opts)),
      limits_(opts.limits),
      cors_(std::move(cors)),
      vhosts_(std::move(vhosts)),
      workers_(std::move(workers)) {}

Result<std::shared_ptr<Service>> Service::mount(node::Node& n, std::shared_ptr<api::Backend> backend, EthSchemaOptions opts) {
  auto svc = std::make_shared<Service>(std::move(backend), n.config().graphQLCors, n.config().graphQLVirtualHosts, opts,
                                       n.rpcServer()->limits().workers);
  if (auto ok = n.registerHandler("/graphql", [svc](const rpc::HttpRequestView& req) { return svc->handle(req); }); !ok)
    return std::unexpected(ok.error());
  if (auto ok = n.registerLifecycle(std::make_shared<Stopper>(svc)); !ok) return std::unexpected(ok.error());
  return svc;
}

rpc::HttpReply Service::guarded(const rpc::HttpRequestView& req, const std::function<json(const Request&)>& fn) const {
  if (stopping_->load(std::memory_order_relaxed)) return jsonReply(errorResponse("server stopped"));
  // The answer's room is held until its text is made: the endpoint's send budget counts it from there.
  AnswerBudget::Account room;
  Request request;
  request.answerRoom = &room;
  std::shared_ptr<CallGuard> guard = eth::currentUnit();
  std::optional<rpc::Workers::Unit> unit;
  if (guard) {
    // Run by an endpoint as a unit of the runtime, whose scope is open: its deadline, its connection and the
    // node's stop raise it.
    if (!req.abortMessage.empty()) request.abortMessage = req.abortMessage;
    else if (workers_) request.abortMessage = workers_->timeoutError().message;
  } else if (workers_) {
    // Come another way: a unit begun here, under the time limit of the node's calls.
    auto u = workers_->begin(stopping_);
    if (!u) return jsonReply(errorResponse(u.error().message));
    unit.emplace(std::move(*u));
    guard = unit->guard;
    request.abortMessage = workers_->timeoutError().message;
  } else {
    // No runtime: a unit with no time limit, which only the stop ends.
    guard = std::make_shared<CallGuard>();
    request.abortMessage = "server stopped";
  }
  // What ended it is read when it ends: the deadline, or the node's stop.
  if (workers_) request.abortReason = [w = workers_, g = guard] { return w->abortError(*g).message; };
  // The service's stop raises the unit too (one begun on the workers is watched for it already).
  std::optional<DeadlineTimer::Watch> byStop;
  if (!unit) {
    auto w = DeadlineTimer::process().watch(guard, DeadlineTimer::Clock::time_point::max(), stopping_);
    if (!w) return jsonReply(errorResponse(w.error().message));
    byStop.emplace(std::move(*w));
  }
  eth::UnitScope scope(guard);  // the unit of the request and of the work nested in it
  return jsonReply(fn(request));
}

rpc::HttpReply Service::handle(const rpc::HttpRequestView& req) const {
  if (!rpc::hostAllowed(vhosts_, req.host)) return rpc::HttpReply{403, "text/plain", "invalid host specified\n", {}};
  bool corsOk = !req.origin.empty() && rpc::originAllowed(cors_, req.origin);
  auto withCors = [&](rpc::HttpReply r) {
    if (corsOk) {
      bool any = std::find(cors_.begin(), cors_.end(), "*") != cors_.end();
      r.headers.emplace_back("Access-Control-Allow-Origin", any ? "*" : req.origin);
      r.headers.emplace_back("Vary", "Origin");
    }
    return r;
  };

  if (req.carried) {  // moved to the heavy side as it was read on the light side
    const auto& q = *static_cast<const ReadRequest*>(req.carried.get());
    return withCors(guarded(req, [&](const Request& r) {
      return executeDocument(schema_, q.doc, q.variables, q.operationName, limits_, nullptr, r);
    }));
  }
  if (req.method == "OPTIONS") {
    rpc::HttpReply r{200, "text/plain", "", {}};
    if (corsOk) {
      r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
      r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      r.headers.emplace_back("Access-Control-Max-Age", "600");
    }
    return withCors(std::move(r));
  }
  if (req.method == "POST") {
    // A JSON body only: other content types are what a browser may send across origins without asking first.
    std::string ct = req.contentType.substr(0, req.contentType.find(';'));
    std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    while (!ct.empty() && ct.back() == ' ') ct.pop_back();
    if (ct != "application/json")
      return withCors(rpc::HttpReply{415, "text/plain", "invalid content type, only application/json is supported\n", {}});
    auto read = readRequest(req.body, limits_);
    if (auto* refused = std::get_if<json>(&read)) return withCors(jsonReply(*refused));
    auto& q = std::get<ReadRequest>(read);
    if (leavesLightSide(req, schema_, q.doc, q.operationName, limits_)) return toHeavySide(std::move(q));
    return withCors(guarded(req, [&](const Request& r) {
      return executeDocument(schema_, q.doc, q.variables, q.operationName, limits_, nullptr, r);
    }));
  }
  if (req.method == "GET") {
    auto params = queryParams(req.target);
    auto q = params.find("query");
    if (q == params.end()) return withCors(jsonReply(errorResponse("missing \"query\" parameter")));
    json vars = json::object();
    if (auto v = params.find("variables"); v != params.end() && !v->second.empty()) {
      auto read = eth::readJsonText<json>(v->second, graphql::kMaxValueDepth + 1);
      if (!read && read.error() == eth::JsonTextFault::tooDeep)
        return withCors(jsonReply(
            errorResponse("invalid \"variables\" parameter: " + eth::nestingError(graphql::kMaxValueDepth + 1))));
      if (!read || !read->is_object()) return withCors(jsonReply(errorResponse("invalid \"variables\" parameter")));
      vars = std::move(*read);
    }
    std::string opName = params.count("operationName") ? params["operationName"] : "";
    auto doc = parse(q->second, limits_);
    if (!doc) return withCors(jsonReply(errorResponse(doc.error().message)));
    // A GET must not change anything.
    for (auto& op : doc->operations)
      if (op.kind == "mutation" && (opName.empty() || op.name == opName)) {
        auto r = jsonReply(errorResponse("mutations are not allowed over GET"));
        r.status = 405;
        return withCors(std::move(r));
      }
    if (leavesLightSide(req, schema_, *doc, opName, limits_))
      return toHeavySide(ReadRequest{std::move(*doc), std::move(vars), std::move(opName)});
    return withCors(
        guarded(req, [&](const Request& r) { return executeDocument(schema_, *doc, vars, opName, limits_, nullptr, r); }));
  }
  return withCors(rpc::HttpReply{405, "text/plain", "method not allowed\n", {}});
}

}  // namespace eth::graphql
