#include <algorithm>

#include "eth/common/deadline_timer.hpp"
#include "eth/net/http_client.hpp"
#include "eth/rpc/stream_client.hpp"

namespace eth::rpc {

namespace {

class HttpClient : public Client {
 public:
  explicit HttpClient(std::string url) : url_(std::move(url)) {}

  // Made inside a unit, the transfer is the unit's: it ends at once when the unit is aborted, and its time
  // limit is the unit's when that comes sooner than the process's call limit.
  Result<std::string> post(const std::string& body) {
    net::Request req{.method = "POST",
                     .url = url_,
                     .headers = {"Content-Type: application/json", "Accept: application/json"},
                     .body = body};
    req.protocols.clear();  // the scheme picked this client
    req.timeout = net::callTimeout();
    if (const auto until = eth::unitDeadline(); until != DeadlineTimer::Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - DeadlineTimer::Clock::now());
      req.timeout = std::clamp(left, std::chrono::milliseconds(1), req.timeout);
    }
    req.session = &session_;
    auto reply = net::fetch(req);
    if (!reply) {
      const auto& f = reply.error();
      // The unit's abort at its deadline is the call's time limit.
      const bool timedOut =
          f.why == net::Why::TimedOut || (f.why == net::Why::Aborted && DeadlineTimer::Clock::now() >= eth::unitDeadline());
      const ErrorKind kind = timedOut ? ErrorKind::Timeout
                             : f.why == net::Why::Aborted || f.why == net::Why::Stopped ? ErrorKind::Stopped
                                                                                        : ErrorKind::None;
      std::string text = f.text;
      if (timedOut) text = "no complete answer within " + std::to_string(req.timeout.count()) + " ms";
      Error e(kind, std::string("Post \"") + url_ + "\": " + text);
      // A reply too large is an answer that came; any other failure left the request unanswered once some of
      // it was written.
      if (f.why != net::Why::TooLarge) e.delivery = f.sent ? Delivery::Unanswered : Delivery::NotSent;
      return std::unexpected(std::move(e));
    }
    const long status = reply->status;
    std::string& out = reply->body;
    if (status / 100 != 2) {
      std::string text = out;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      // The server may still have answered with a JSON-RPC error.
      // Behind a server error it may not be the node's own answer: without its code it is no refusal a caller
      // can rely on (the node's refusals come with a success status).
      if (auto r = parseResponse(out); !r && !r.error().is(ErrorKind::InvalidResponse)) {
        Error e = r.error();
        if (status / 100 == 5) e.code = 0;
        return std::unexpected(std::move(e));
      }
      return fail(std::to_string(status) + " " + statusText(status) + (text.empty() ? "" : ": " + text));
    }
    return std::move(out);
  }

  Result<std::string> call(const std::string& method, const std::vector<std::string>& params) override {
    auto resp = post(requestText(1, method, params));
    if (!resp) return std::unexpected(resp.error());
    return parseResponse(*resp);
  }

  Result<void> batchCall(std::vector<BatchElem>& batch) override {
    if (batch.empty()) return {};
    auto resp = post(batchText(1, batch));
    if (!resp) return std::unexpected(resp.error());
    return fillBatch(1, *resp, batch);
  }

  Result<std::shared_ptr<ClientSubscription>> subscribe(const std::string&, const std::vector<std::string>&,
                                                        std::function<void(const std::string&)>,
                                                        std::function<void(const Error&)>) override {
    return fail("notifications not supported");
  }

 private:
  static std::string statusText(long s) {
    switch (s) {
      case 400: return "Bad Request";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      case 413: return "Request Entity Too Large";
      case 415: return "Unsupported Media Type";
      case 500: return "Internal Server Error";
      default: return "Error";
    }
  }
  std::string url_;
  net::Session session_;
};

}  // namespace

Result<std::shared_ptr<Client>> dialHttp(const std::string& url) { return std::make_shared<HttpClient>(url); }

}  // namespace eth::rpc
