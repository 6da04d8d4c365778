/*
 * Turns an HttpRequest into one blocking transfer through eth::net::fetch and maps its outcome to
 * an HttpResponse or an error that names the method and the shown URL. Do first works out the time
 * limit, then takes a place among the requests in flight when these are capped, fills in the
 * transport's request, and finally translates the reply or failure. The transport session, the
 * stall limit, the slow notice and the count of busy places live in Impl, shared by concurrent
 * calls. The free functions at the end examine URL text without any network access.
 */
#include "src/client/api/http_client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "eth/common/unit.hpp"
#include "eth/net/http_client.hpp"

namespace vyn::client::api {
namespace {

// The size check has to come first: this form of std::equal takes no end for b and would read past
// a shorter one. The casts matter because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The URL with the values of the named query parameters left out ("key=s3cret&x=1" shows "key=&x=1").
std::string hideQueryValues(std::string_view url, const std::vector<std::string>& names) {
  const auto q = url.find('?');
  if (names.empty() || q == std::string_view::npos) return std::string(url);
  // The query ends at the fragment, or at the end of the text: npos is the largest size_t, so min
  // picks url.size() when there is no '#'.
  const auto end = std::min(url.size(), url.find('#', q));
  std::string out(url.substr(0, q + 1));
  // Walks the parts between '&' signs. The last part has amp == end, so no '&' is added after it
  // and at becomes end + 1, which ends the loop; a trailing '&' survives because the empty part
  // after it is still visited.
  for (size_t at = q + 1; at <= end;) {
    const size_t amp = std::min(end, url.find('&', at));
    std::string_view part = url.substr(at, amp - at);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && std::find(names.begin(), names.end(), part.substr(0, eq)) != names.end())
      part = part.substr(0, eq + 1);
    out.append(part);
    if (amp < end) out.push_back('&');
    at = amp + 1;
  }
  out.append(url.substr(end));
  return out;
}

std::string methodName(std::string_view m) {
  // "Get", "Post": the method as the error texts of other HTTP clients show it.
  std::string s(m);
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(i == 0 ? std::toupper(s[i]) : std::tolower(s[i]));
  return s;
}

}  // namespace

// An absent header and one sent with an empty value both give "", so callers cannot tell them
// apart.
std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Every request runs as a transfer of its own; the requests of one client share their connection pool, DNS
// cache and (when asked) cookie store.
struct HttpClient::Impl {
  Options opts;
  // The stall limit in force, starting from opts.stallTimeout. It is atomic because
  // SetStallTimeout may change it while other threads are inside Do.
  std::atomic<long> stallSecs{0};
  // Guards noticeAfter and notice, which have to be read and replaced as a pair.
  std::mutex noticeMu;
  std::chrono::seconds noticeAfter{0};
  SlowNotice notice;
  std::unique_ptr<eth::net::Session> session;
  // Requests in flight, under opts.maxConnections.
  std::mutex slotMu;
  std::condition_variable_any slotFree;
  // Guarded by slotMu; counted only when opts.maxConnections is above 0.
  int busy = 0;
};

HttpClient::HttpClient(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  impl_->stallSecs = long(opts.stallTimeout.count());
  impl_->session = std::make_unique<eth::net::Session>(opts.cookies);
}

HttpClient::~HttpClient() = default;

// Raised to at least 1 s, so a limit of 0 (none) can be chosen through Options but not set here.
void HttpClient::SetStallTimeout(std::chrono::seconds stall) { impl_->stallSecs = long(std::max<int64_t>(1, stall.count())); }

void HttpClient::SetSlowNotice(std::chrono::seconds after, SlowNotice notice) {
  std::lock_guard lk(impl_->noticeMu);
  impl_->noticeAfter = after;
  impl_->notice = std::move(notice);
}

// A function-local static: built on the first call, even when several threads make it at once, and
// the same object from then on.
HttpClient& HttpClient::Rest() {
  static HttpClient c(Options{.cookies = true, .maxRedirects = 0});
  return c;
}

HttpClient& HttpClient::Default() {
  static HttpClient c(Options{.cookies = false, .maxRedirects = 10});
  return c;
}

std::string HttpClient::Shown(std::string_view url) const { return hideQueryValues(url, impl_->opts.secretQuery); }

errors::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  const auto began = std::chrono::steady_clock::now();
  const Options& opts = impl_->opts;
  const std::string shownUrl = Shown(req.url);
  const std::string method = methodName(req.method);
  const std::string prefix = method + " \"" + shownUrl + "\": ";
  // Depending on timeoutAsUrlError, the same reason text becomes a UrlError or a K::Timeout
  // record. Both the wait for a place and the transfer report through here.
  auto timedOut = [&](std::string reason) -> errors::Err {
    if (opts.timeoutAsUrlError)
      return std::make_shared<UrlError>(method, shownUrl, std::move(reason), UrlError::Reason::Timeout);
    return errors::E(method, errors::K::Timeout, "url", shownUrl, "reason", std::move(reason));
  };
  // A request its caller gave up (its unit, the process's stop): kind Cancelled, the transport's
  // failure as its cause.
  auto cancelled = [&](std::string reason) -> errors::Err {
    return errors::E(method, errors::K::Cancelled,
                     std::make_shared<UrlError>(method, shownUrl, std::move(reason), UrlError::Reason::Other));
  };
  // The smaller of the two limits that are set, with 0 meaning none: a client limit of 0 and a
  // request limit of 5000 give 5000; 3000 and 5000 give 3000.
  long limitMs = long(opts.totalTimeout.count());
  if (req.timeout.count() > 0 && (limitMs == 0 || req.timeout.count() < limitMs)) limitMs = long(req.timeout.count());

  // A place among the requests in flight, when they are capped; given back on every way out.
  struct Slot {
    // Stays null until a place is really taken, so a request that fails while waiting does not
    // lower busy. The destructor locks slotMu itself, which is why the waiting lock below lives in
    // an inner block that ends first.
    Impl* impl = nullptr;
    ~Slot() {
      if (!impl) return;
      std::lock_guard lk(impl->slotMu);
      --impl->busy;
      impl->slotFree.notify_one();
    }
  } slot;
  if (const int cap = opts.maxConnections; cap > 0) {
    std::unique_lock lk(impl_->slotMu);
    auto free = [&] { return impl_->busy < cap; };
    // The wait ends with the caller: its unit's abort or deadline.
    const auto until = limitMs > 0 ? began + std::chrono::milliseconds(limitMs) : std::chrono::steady_clock::time_point::max();
    // A false result covers both an abort and a passed deadline; the check that follows tells them
    // apart, so an abort is reported as Cancelled and not as a timeout.
    if (!eth::waitInUnit(impl_->slotFree, lk, until, free)) {
      if (eth::unitAbortedNoWait()) return std::unexpected(cancelled("aborted"));
      return std::unexpected(timedOut("no free connection within " + std::to_string(limitMs) + " ms - given up"));
    }
    ++impl_->busy;
    slot.impl = impl_.get();
  }

  eth::net::Request r{.method = req.method, .url = req.url};
  for (auto& [k, v] : req.headers) r.headers.push_back(v.empty() ? k + ";" : k + ": " + v);  // "Name:" would remove it
  if (req.body) r.body = *req.body;
  errors::Err readErr;
  if (req.bodyReader)
    r.bodyReader = [&](std::span<char> buf) -> std::expected<size_t, std::string> {
      auto got = req.bodyReader(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (!got) {
        readErr = got.error();
        return std::unexpected(readErr ? readErr->Message() : std::string("read failed"));
      }
      return *got;
    };
  // A request can lower the client's cap but not raise it.
  r.maxReplyBytes = req.maxReplyBody ? std::min(req.maxReplyBody, opts.maxReplyBody) : opts.maxReplyBody;
  r.keepFirstPart = opts.cutLongReply;
  r.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.connectTimeout);
  // Read once, so that a later timeout text names the limit this transfer ran with even if
  // SetStallTimeout is called meanwhile.
  const long stallSecs = impl_->stallSecs.load();
  r.stallTimeout = std::chrono::seconds(stallSecs);
  {
    std::lock_guard lk(impl_->noticeMu);
    if (impl_->notice && impl_->noticeAfter.count() > 0) {
      const auto started = std::chrono::steady_clock::now();
      // The notice is copied under the lock and called without it, so replacing it does not
      // disturb a running request. The next notice is due a full interval after the last one was
      // given: with 10 s, a notice at 10.4 s puts the next at 20.4 s or later. The time waited
      // counts from here and leaves out the wait for a place.
      r.onProgress = [notice = impl_->notice, after = impl_->noticeAfter, started, next = started + impl_->noticeAfter,
                      &verb = req.method, &shownUrl]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now < next) return;
        next = now + after;
        notice(verb, shownUrl, std::chrono::duration_cast<std::chrono::seconds>(now - started));
      };
    }
  }
  if (limitMs > 0) {
    long left = limitMs;
    if (slot.impl)  // the time spent waiting for a connection counts
      left -= long(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    // With a limit of 5000 ms, a wait of 1200 ms leaves 3800. A wait that used up everything still
    // leaves 1, so the value never becomes zero or negative.
    r.timeout = std::chrono::milliseconds(std::max(1L, left));
  }
  r.protocols = opts.protocols;
  r.redirectProtocols = opts.redirectProtocols;
  r.maxRedirects = opts.maxRedirects;
  r.maxIdle = opts.maxIdle;
  r.noProxy = opts.noProxy;
  r.session = impl_->session.get();

  auto reply = eth::net::fetch(r);
  if (!reply) {
    const auto& f = reply.error();
    // Comes before the transport's reason is looked at: when the body reader failed, the caller
    // gets the reader's own error object.
    if (readErr) return std::unexpected(readErr);
    auto fail = [&](std::string reason, UrlError::Reason why) {
      return std::unexpected(std::make_shared<UrlError>(method, shownUrl, std::move(reason), why));
    };
    switch (f.why) {
      case eth::net::Why::Aborted:
      case eth::net::Why::Stopped: return std::unexpected(cancelled(f.text));
      case eth::net::Why::TooLarge:
        return std::unexpected(errors::Str(prefix + "reply body larger than " + std::to_string(f.bound) + " bytes"));
      case eth::net::Why::TimedOut:
        // The text names the whole-request limit if there was one; otherwise f.connected decides
        // between the connect limit and the stall limit.
        return std::unexpected(timedOut(
            limitMs > 0 ? "no complete answer within " + std::to_string(limitMs) + " ms - given up"
            : !f.connected
                ? "no connection within " + std::to_string(opts.connectTimeout.count()) + " s - given up"
                : "no answer for " + std::to_string(stallSecs) + " s - given up"));
      case eth::net::Why::TooManyRedirects:
        return fail("stopped after " + std::to_string(opts.maxRedirects) + " redirects", UrlError::Reason::TooManyRedirects);
      case eth::net::Why::UnsupportedScheme:
        return fail("unsupported protocol scheme \"" + f.lastScheme + "\"", UrlError::Reason::UnsupportedScheme);
      case eth::net::Why::BadCertificate: return fail(f.text, UrlError::Reason::UnknownAuthority);
      default: return fail(f.text, UrlError::Reason::Other);
    }
  }
  HttpResponse resp;
  resp.status = reply->status;
  resp.statusText = std::move(reply->statusText);
  resp.headers = std::move(reply->headers);
  resp.body = std::move(reply->body);
  const long status = resp.status;
  // HTTP/2 replies carry no reason phrase, so one is filled in: 404 with "" or "404" becomes "404
  // Not Found", and a code StatusText does not know, such as 299, stays "299".
  if (resp.statusText.empty() || resp.statusText == std::to_string(status)) {
    auto text = StatusText(status);
    resp.statusText = std::to_string(status) + (text.empty() ? "" : " " + std::string(text));
  }
  // A 3xx without a Location, as a 304 usually is, passes through as a normal response.
  if (opts.maxRedirects == 0 && status >= 300 && status < 400 && !resp.header("Location").empty())
    return std::unexpected(errors::Str(prefix + "auto redirect is disabled"));
  return resp;
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view StatusText(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string Escape(std::string_view s) { return eth::net::escape(s); }

errors::Err ParseURL(std::string_view url) {
  // A null Err means the text parsed.
  if (auto problem = eth::net::urlProblem(url)) return errors::Str("parse \"" + std::string(url) + "\": " + *problem);
  return nullptr;
}

std::optional<SchemeHost> SplitSchemeHost(std::string_view url) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  SchemeHost u;
  u.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons itself, so its end is the bracket; whatever follows, such as a
  // port, is dropped.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = lower(rest.substr(1, close - 1));
  } else {
    u.host = lower(rest.substr(0, rest.find(':')));
  }
  return u;
}

// Judges the text alone and resolves no names: apart from "localhost", an http host must be a
// literal loopback address.
bool SecureOrLoopback(std::string_view url) {
  auto u = SplitSchemeHost(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  if (u->host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, u->host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, u->host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace vyn::client::api
