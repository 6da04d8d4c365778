#pragma once
// A JSON-RPC proxy on a loopback port between a client and a chain node. Every request body goes to the node
// through `forward` and the node's answer comes back, except that the answer to a transaction submission
// (eth_sendRawTransaction) can be lost, by mode:
//
//   pass        passed back
//   502         the node takes the transaction; the client gets a 502 with a text body
//   504         the node takes it; the client gets a 504 with a text body, as a gateway whose wait ran out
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
// In the modes that answer at once with a status or an error object (502, 504, rpcerror), SetForwardLater makes
// the gateway answer before the node has seen the submission and forward it afterwards, as late mode does (at
// ForwardLate or once the stall time has passed), on a thread of the proxy's own.
//
// While blind, the proxy answers every request with a 502 without passing it on (the node cannot be asked);
// SetBlindAfterLoss makes it go blind once it has lost the answer to a submission.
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
#include <thread>
#include <vector>

#include "tests/fakes/http_server.hpp"

namespace vyn::tests::fakes {

enum class LoseAnswer { Pass, BadGateway, GatewayTimeout, Close, Stall, Hang, Unsent, RpcError, Late };

// The mode of its name above; none for another text.
std::optional<LoseAnswer> LoseAnswerByName(std::string_view name);
// What the client gets in place of the node's answer to the request, in a mode that answers at once (502, 504,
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
  // Answers first and forwards afterwards in the modes that answer at once with a status or an error object.
  // Takes back an earlier ForwardLate: submissions from now on are held again.
  void SetForwardLater(bool on);
  // Every request is answered with a 502 without reaching the node while on.
  void SetBlind(bool on) { blind_ = on; }
  // Goes blind once the answer to a submission was lost.
  void SetBlindAfterLoss(bool on) { blindAfterLoss_ = on; }
  std::function<void()> onForwarded;

  // Requests seen of a method.
  int Seen(const std::string& method) const;
  // Submissions whose answer was lost (or that never reached the node).
  int Lost() const { return lost_.load(); }

 private:
  HttpResponse answer(const HttpRequest& r);
  HttpResponse lose(LoseAnswer mode, const HttpRequest& r);
  // Waits until ForwardLate or the stall time; false when the proxy stops first.
  bool awaitForwardLate();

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
  std::atomic<bool> forwardLater_{false};
  std::atomic<bool> blind_{false};
  std::atomic<bool> blindAfterLoss_{false};
  std::vector<std::thread> forwarders_;  // submissions answered before they were passed on (under mu_)
  HttpServer srv_;
};

}  // namespace vyn::tests::fakes
