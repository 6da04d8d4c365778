#pragma once
// The process's one HTTP client: every outgoing request of the node and of both programs goes through
// fetch(). A transfer is bounded three ways, and each ends it with a failure that says which:
//
//  - the reply bytes: the body read is never larger than the request's bound (the process's bound, a setting
//    of each program, when the request names none); a longer reply ends the transfer as soon as the bound is
//    passed (Why::TooLarge), or is cut to the bound when the caller asks for the first part only;
//  - the time: the request's time limit for the whole transfer, its time to connect and its stall limit
//    (Why::TimedOut);
//  - the caller's abort (Why::Aborted): a transfer belongs to the unit of work the calling thread runs
//    (eth/common/unit.hpp: a request's unit that the runtime opened, a task's eth::StopUnit) and ends at once
//    when that unit is aborted (its deadline, its connection's end, the workers' stop, the task's stop),
//    without being asked; a request carries no abort of its own. A unit's flag raised without its stop token
//    is read whenever the transfer's loop runs (on the connection's activity and at least once a second). The
//    process's stop of all transfers (stopAll, Why::Stopped) is the last resort only.
//
// A transfer made on the chain's own work (eth::onChainWork) to one of this process's own endpoints carries the
// chain-work header (eth/common/chain_work.hpp), added here and nowhere else; a request to any other address
// never does, and the header is never shown.
//
// The calling thread runs its own transfer; no thread is started for it.
//
//   eth::net::Request r{.method = "POST", .url = url, .headers = {"Content-Type: application/json"}, .body = text};
//   r.timeout = 5s;
//   auto reply = eth::net::fetch(r);   // reply->status, reply->body; or reply.error().why / .text
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eth::net {

// The process's bound on a reply body when a request names none.
inline constexpr size_t kDefaultMaxReplyBytes = size_t(64) << 20;
void setMaxReplyBytes(size_t bytes);  // 0 restores the default
size_t maxReplyBytes();

// How long the process's clients of other servers (JSON-RPC over HTTP, WebSocket and IPC) wait for an answer
// when their caller names no limit: for a connection, a handshake, each request written and each answer.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{120000};
void setCallTimeout(std::chrono::milliseconds limit);  // 0 restores the default
std::chrono::milliseconds callTimeout();

// Connections, DNS answers and (when asked) cookies shared by the requests that name the same session, under
// locks: usable by many threads at once.
class Session {
 public:
  explicit Session(bool cookies = false);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void* handle() const;  // the transport library's share handle
  bool cookies() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST or any other (sent as given)
  std::string url;
  // Header lines as sent: "Name: value"; "Name;" sends the header with an empty value, "Name:" removes one
  // the client would send by itself.
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // kept alive by the caller until fetch returns
  // A body of unknown length, sent in chunks: fills the buffer and tells how much it wrote (0 at the end),
  // or the reason to give up (Why::BodyRead with that text).
  std::function<std::expected<size_t, std::string>(std::span<char>)> bodyReader;

  size_t maxReplyBytes = 0;    // 0: maxReplyBytes()
  bool keepFirstPart = false;  // a longer reply is cut to the bound and succeeds (Reply::cut)
  std::chrono::milliseconds timeout{0};         // the whole transfer; 0: none
  std::chrono::milliseconds connectTimeout{0};  // 0: the transport's default
  std::chrono::seconds stallTimeout{0};         // no byte for this long ends it; 0: none
  std::string protocols = "http,https";  // schemes allowed; redirects follow redirectProtocols or these
  std::string redirectProtocols;
  long maxRedirects = 0;  // 0: redirects are not followed
  bool noProxy = false;
  std::chrono::seconds maxIdle{0};  // a pooled connection idle for longer is not reused; 0: the default
  std::string username, password;   // basic authentication when username is set
  Session* session = nullptr;
  // Called from the transfer, often (at least every second while it runs); must be short.
  std::function<void()> onProgress;
};

struct Reply {
  long status = 0;
  std::string statusText;  // the status line after the protocol ("200 OK"), of the last reply
  std::vector<std::pair<std::string, std::string>> headers;  // of the last reply, in order
  std::string body;
  bool cut = false;  // longer than the bound, cut to it (only with keepFirstPart)
};

enum class Why {
  TooLarge,           // the reply body passed the bound
  TimedOut,           // a time limit passed: the whole transfer's, connecting or a stall
  Aborted,            // the calling thread's unit was aborted
  Stopped,            // stopAll
  BodyRead,           // the request's bodyReader gave up
  TooManyRedirects,
  UnsupportedScheme,  // a scheme outside the allowed protocols (also after a redirect)
  BadCertificate,     // the peer's certificate was not trusted
  Transport,          // every other failure of the connection or the protocol
};

struct Failure {
  Why why = Why::Transport;
  // For people: "reply larger than N bytes", "aborted", "stopped", the reader's reason, or the transport's own
  // text of the failure (time limits included).
  std::string text;
  size_t bound = 0;        // the reply bound that applied
  bool connected = false;  // a connection was made before it failed
  // Some of the request was written to a connection: the server may act on it although no answer came. False
  // when the transfer failed before anything left the process (no connection, an abort before it began).
  bool sent = false;
  std::string lastUrl;     // where the transfer was when it failed (after redirects)
  std::string lastScheme;  // the scheme of lastUrl
};

std::expected<Reply, Failure> fetch(const Request& request);

// Ends every transfer in flight (Why::Stopped) and every later one at once: the process is stopping.
void stopAll();

// Percent-encoding of a URL component.
std::string escape(std::string_view s);
// Why a URL text does not parse (scheme and host needed); none when it does.
std::optional<std::string> urlProblem(std::string_view url);

}  // namespace eth::net
