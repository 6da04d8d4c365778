#pragma once
// A JSON-RPC proxy on a loopback port between a client and a chain node. Every request body goes to the node
// through `forward` and the node's answer comes back, except that the answer to a transaction submission
// (eth_sendRawTransaction) can be lost, by mode:
//
//   pass        passed back
//   502         the node takes the transaction; the client gets a 502 with a text body
//   close       the node takes it; the connection is closed without an answer
//   stall       the node takes it; the answer is held for the stall time, then the connection is closed
//   hang        the node takes it; the answer is held until the proxy stops (the process is killed meanwhile)
//   unsent      the node never sees it; the client gets a 502
//   rpcerror    the node takes it; the client gets HTTP 200 with a JSON-RPC error object (-32000 "request timed
//               out"), as a gateway, a load balancer or a node whose own deadline ran out after its pool took the
//               transaction answers
//   late        the node gets it only after the client gave up: the submission is held until ForwardLate (the
//               client has ended) or the stall time passed, then forwarded; the client's connection is closed
//               without an answer
//
// onForwarded runs once the node has answered a submission, before its answer is lost. SetOnly limits the loss
// to one submission.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fakes/http_server.hpp"

namespace vyn::tests::fakes {

enum class LoseAnswer { Pass, BadGateway, Close, Stall, Hang, Unsent, RpcError, Late };

// The mode of its name above; none for another text.
std::optional<LoseAnswer> LoseAnswerByName(std::string_view name);
// What the client gets in place of the node's answer to the request, in a mode that answers at once (502,
// close, unsent, rpcerror: the error object carries the request's id).
HttpResponse LostAnswerReply(LoseAnswer m, std::string_view requestBody);

class RpcProxy {
 public:
  using Forward = std::function<std::string(const std::string& body)>;
  explicit RpcProxy(Forward forward);
  ~RpcProxy();
  RpcProxy(const RpcProxy&) = delete;
  RpcProxy& operator=(const RpcProxy&) = delete;

  std::string Start();  // "" or the error text
  std::string Url() const { return srv_.BaseUrl(); }
  // The mode of the submissions from now on.
  void SetMode(LoseAnswer m);
  void SetStall(std::chrono::milliseconds d);
  // Only the nth submission from now on (1 the next) loses its answer; 0: every one.
  void SetOnly(int nth);
  // Lets the submissions held in late mode go on to the node, and the later ones at once.
  void ForwardLate();
  std::function<void()> onForwarded;

  // Requests seen of a method.
  int Seen(const std::string& method) const;
  // Submissions whose answer was lost (or that never reached the node).
  int Lost() const { return lost_.load(); }

 private:
  HttpResponse answer(const HttpRequest& r);

  Forward forward_;
  std::atomic<LoseAnswer> mode_{LoseAnswer::Pass};
  std::atomic<int64_t> stallMs_{2000};
  std::atomic<int> lost_{0};
  std::atomic<int> only_{0};
  std::atomic<int> submissions_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, int> seen_;
  bool forwardLate_ = false;
  HttpServer srv_;
};

}  // namespace vyn::tests::fakes
