#pragma once
// JSON-RPC clients: in-process, HTTP, WebSocket and IPC, behind one interface. Safe for use by many threads.
// Errors from the node keep its code, message and data verbatim.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eth/rpc/server.hpp"

namespace eth::rpc {

class ClientSubscription {
 public:
  virtual ~ClientSubscription() = default;
  virtual const std::string& id() const = 0;
  // Idempotent; waits until no more notifications are delivered.
  virtual void unsubscribe() = 0;
};

struct BatchElem {
  std::string method;
  std::vector<std::string> params;  // JSON texts
  Result<std::string> result = fail("not sent");
};

class Client {
 public:
  virtual ~Client() = default;
  // One call; params are JSON texts; the result is the raw JSON of the answer's "result".
  virtual Result<std::string> call(const std::string& method, const std::vector<std::string>& params) = 0;
  // Sends all elements in one batch; each element gets its own result or error. The returned error is for
  // failures of the batch as a whole.
  virtual Result<void> batchCall(std::vector<BatchElem>& batch) = 0;
  // <ns>_subscribe with the given params; onNotify receives each result JSON, onError once when the
  // subscription fails (connection lost). HTTP clients fail with "notifications not supported".
  virtual Result<std::shared_ptr<ClientSubscription>> subscribe(const std::string& ns, const std::vector<std::string>& params,
                                                                std::function<void(const std::string&)> onNotify,
                                                                std::function<void(const Error&)> onError = {}) = 0;
  virtual void close() {}
};

// Every client of another process waits for a connection, for each request to go out and for each answer at
// most the process's call limit (eth::net::callTimeout), and reads no answer larger than the process's reply
// bound (eth::net::maxReplyBytes); past either the call fails with an error that names the limit.
//
// Picks the transport by URL: http(s)://, ws(s)://, "stdio" (standard streams), anything without a scheme is an
// IPC path; another scheme fails with `no known transport for URL scheme "x"`.
Result<std::shared_ptr<Client>> dial(const std::string& url);
std::shared_ptr<Client> dialInProc(std::shared_ptr<Server> server);
Result<std::shared_ptr<Client>> dialHttp(const std::string& url);
Result<std::shared_ptr<Client>> dialWebSocket(const std::string& url, const std::string& origin = "");
Result<std::shared_ptr<Client>> dialIpc(const std::string& path);
// Requests on standard output, answers from standard input.
Result<std::shared_ptr<Client>> dialStdio();

// Parses one response object: the raw result, or the error member as an Error.
Result<std::string> parseResponse(std::string_view text);

}  // namespace eth::rpc
