/*
 * Passes JSON-RPC requests to the forward function and, for chosen eth_sendRawTransaction calls,
 * replaces the node's answer with a failure. Each request is counted, then checked against blind
 * mode, then against the submission's number and the mode; lose decides whether and when the node
 * gets it. The mutex and condition variable cover the held submissions, which ForwardLate, the
 * stall time or the destructor releases.
 */
#include "tests/fakes/rpc_proxy.hpp"

namespace vyn::tests::fakes {

namespace {

// The "method" member of a request, read plainly (the proxy's clients write it as a JSON string).
std::string methodOf(const std::string& body) {
  // A text scan, not a parse: the first "method" in the body wins, so a batch counts as its first
  // call. Without one the name is "".
  const auto key = body.find("\"method\"");
  if (key == std::string::npos) return "";
  const auto open = body.find('"', body.find(':', key) + 1);
  if (open == std::string::npos) return "";
  const auto close = body.find('"', open + 1);
  if (close == std::string::npos) return "";
  return body.substr(open + 1, close - open - 1);
}

// The "id" member of a request as sent (a number or a string), "null" when there is none.
std::string idOf(const std::string& body) {
  const auto key = body.find("\"id\"");
  if (key == std::string::npos) return "null";
  auto at = body.find_first_not_of(" \t\r\n", body.find(':', key) + 1);
  if (at == std::string::npos) return "null";
  // A string id keeps its quotes, so 7 and "7" go back as they came. An unclosed string makes find
  // return npos, which plus one is 0, hence the test for 0 below.
  const auto end = body[at] == '"' ? body.find('"', at + 1) + 1 : body.find_first_of(",} \t\r\n", at);
  if (end == std::string::npos || end == 0) return "null";
  return body.substr(at, end - at);
}

}  // namespace

HttpResponse LostAnswerReply(LoseAnswer m, std::string_view requestBody) {
  if (m == LoseAnswer::RpcError)
    return {200, "application/json",
            R"({"jsonrpc":"2.0","id":)" + idOf(std::string(requestBody)) +
                R"(,"error":{"code":-32000,"message":"request timed out"}})",
            {}};
  if (m == LoseAnswer::Close || m == LoseAnswer::Late) {
    HttpResponse dropped;
    dropped.drop = true;
    return dropped;
  }
  if (m == LoseAnswer::GatewayTimeout) return {504, "text/plain", "gateway timeout", {}};
  // Covers the 502 and unsent modes. Stall and Hang have no case here, so lose turns them into
  // Close first.
  return {502, "text/plain", "bad gateway", {}};
}

std::optional<LoseAnswer> LoseAnswerByName(std::string_view name) {
  static const std::pair<std::string_view, LoseAnswer> names[] = {
      {"pass", LoseAnswer::Pass},   {"502", LoseAnswer::BadGateway}, {"504", LoseAnswer::GatewayTimeout},
      {"close", LoseAnswer::Close},
      {"stall", LoseAnswer::Stall}, {"hang", LoseAnswer::Hang},      {"unsent", LoseAnswer::Unsent},
      {"rpcerror", LoseAnswer::RpcError}, {"late", LoseAnswer::Late},
  };
  for (const auto& [n, m] : names)
    if (n == name) return m;
  return std::nullopt;
}

RpcProxy::RpcProxy(Forward forward)
    : forward_(std::move(forward)), srv_([this](const HttpRequest& r) { return answer(r); }) {}

RpcProxy::~RpcProxy() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  // Wakes the held submissions before the server is stopped and the threads are joined. The joins
  // run without mu_, because the forwarders need it to finish their wait.
  cv_.notify_all();
  srv_.Stop();
  std::vector<std::thread> forwarders;
  {
    std::lock_guard g(mu_);
    forwarders.swap(forwarders_);
  }
  for (auto& t : forwarders) t.join();
}

std::string RpcProxy::Start() { return srv_.Start(); }

void RpcProxy::SetMode(LoseAnswer m) { mode_ = m; }

void RpcProxy::SetStall(std::chrono::milliseconds d) { stallMs_ = d.count(); }

void RpcProxy::SetOnly(int nth) {
  submissions_ = 0;
  only_ = nth;
}

void RpcProxy::ForwardLate() {
  {
    std::lock_guard g(mu_);
    forwardLate_ = true;
  }
  cv_.notify_all();
}

void RpcProxy::SetForwardLater(bool on) {
  std::lock_guard g(mu_);
  forwardLater_ = on;
  forwardLate_ = false;
}

int RpcProxy::Seen(const std::string& method) const {
  std::lock_guard g(mu_);
  auto it = seen_.find(method);
  return it == seen_.end() ? 0 : it->second;
}

bool RpcProxy::awaitForwardLate() {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(stallMs_.load()), [&] { return stopping_ || forwardLate_; });
  // True after ForwardLate and after the stall time alike; only a stopping proxy keeps the
  // submission from the node.
  return !stopping_;
}

HttpResponse RpcProxy::answer(const HttpRequest& r) {
  const std::string method = methodOf(r.body);
  {
    std::lock_guard g(mu_);
    ++seen_[method];
  }
  if (blind_) return LostAnswerReply(LoseAnswer::BadGateway, r.body);
  LoseAnswer mode = LoseAnswer::Pass;
  if (method == "eth_sendRawTransaction") {
    // Submissions count even in pass mode. After SetOnly(2) the first passes, the second gets the
    // mode and the third passes.
    const int nth = ++submissions_;
    if (only_ == 0 || only_ == nth) mode = mode_.load();
  }
  if (mode == LoseAnswer::Pass) return {200, "application/json", forward_(r.body), {}};
  HttpResponse out = lose(mode, r);
  // Set only once lose has returned, so during a stall other requests still reach the node.
  if (blindAfterLoss_) blind_ = true;
  return out;
}

HttpResponse RpcProxy::lose(LoseAnswer mode, const HttpRequest& r) {
  ++lost_;
  if (mode == LoseAnswer::Unsent) return LostAnswerReply(mode, r.body);
  if (mode == LoseAnswer::Late) {
    if (!awaitForwardLate()) return LostAnswerReply(mode, r.body);
    forward_(r.body);
    if (onForwarded) onForwarded();
    return LostAnswerReply(mode, r.body);
  }
  const bool atOnce = mode == LoseAnswer::BadGateway || mode == LoseAnswer::GatewayTimeout || mode == LoseAnswer::RpcError;
  if (atOnce && forwardLater_) {
    // The gateway has answered; the submission reaches the node afterwards.
    std::lock_guard g(mu_);
    // The destructor sets stopping_ under the same mutex, so no thread is added after it has taken
    // the list to join. The thread outlives this call and so owns a copy of the body.
    if (!stopping_)
      forwarders_.emplace_back([this, body = r.body] {
        if (!awaitForwardLate()) return;
        forward_(body);
        if (onForwarded) onForwarded();
      });
    return LostAnswerReply(mode, r.body);
  }
  forward_(r.body);  // taken by the node; its answer is lost
  // Runs without mu_ held, so the callback may call Seen or ForwardLate.
  if (onForwarded) onForwarded();
  if (mode == LoseAnswer::Stall || mode == LoseAnswer::Hang) {
    std::unique_lock lk(mu_);
    if (mode == LoseAnswer::Hang)
      cv_.wait(lk, [&] { return stopping_; });
    else
      cv_.wait_for(lk, std::chrono::milliseconds(stallMs_.load()), [&] { return stopping_; });
    mode = LoseAnswer::Close;
  }
  return LostAnswerReply(mode, r.body);
}

}  // namespace vyn::tests::fakes
