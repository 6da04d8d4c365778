#include "tests/fakes/rpc_proxy.hpp"

namespace vyn::tests::fakes {

namespace {

// The "method" member of a request, read plainly (the proxy's clients write it as a JSON string).
std::string methodOf(const std::string& body) {
  const auto key = body.find("\"method\"");
  if (key == std::string::npos) return "";
  const auto open = body.find('"', body.find(':', key) + 1);
  if (open == std::string::npos) return "";
  const auto close = body.find('"', open + 1);
  if (close == std::string::npos) return "";
  return body.substr(open + 1, close - open - 1);
}

}  // namespace

std::optional<LoseAnswer> LoseAnswerByName(std::string_view name) {
  static const std::pair<std::string_view, LoseAnswer> names[] = {
      {"pass", LoseAnswer::Pass},   {"502", LoseAnswer::BadGateway}, {"close", LoseAnswer::Close},
      {"stall", LoseAnswer::Stall}, {"hang", LoseAnswer::Hang},      {"unsent", LoseAnswer::Unsent},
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
  cv_.notify_all();
  srv_.Stop();
}

std::string RpcProxy::Start() { return srv_.Start(); }

void RpcProxy::SetMode(LoseAnswer m) { mode_ = m; }

void RpcProxy::SetStall(std::chrono::milliseconds d) { stallMs_ = d.count(); }

int RpcProxy::Seen(const std::string& method) const {
  std::lock_guard g(mu_);
  auto it = seen_.find(method);
  return it == seen_.end() ? 0 : it->second;
}

HttpResponse RpcProxy::answer(const HttpRequest& r) {
  const std::string method = methodOf(r.body);
  {
    std::lock_guard g(mu_);
    ++seen_[method];
  }
  const LoseAnswer mode = method == "eth_sendRawTransaction" ? mode_.load() : LoseAnswer::Pass;
  const HttpResponse badGateway{502, "text/plain", "bad gateway", {}};
  if (mode == LoseAnswer::Unsent) {
    ++lost_;
    return badGateway;
  }
  HttpResponse passed{200, "application/json", forward_(r.body), {}};
  if (mode == LoseAnswer::Pass) return passed;
  ++lost_;
  if (onForwarded) onForwarded();
  switch (mode) {
    case LoseAnswer::BadGateway:
      return badGateway;
    case LoseAnswer::Stall:
    case LoseAnswer::Hang: {
      std::unique_lock lk(mu_);
      if (mode == LoseAnswer::Hang)
        cv_.wait(lk, [&] { return stopping_; });
      else
        cv_.wait_for(lk, std::chrono::milliseconds(stallMs_.load()), [&] { return stopping_; });
      break;
    }
    default:
      break;
  }
  HttpResponse dropped;
  dropped.drop = true;
  return dropped;
}

}  // namespace vyn::tests::fakes
