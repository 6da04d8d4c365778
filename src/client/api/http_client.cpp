#include "src/client/api/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace vyn::client::api {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  const auto end = std::min(url.size(), url.find('#', q));
  std::string out(url.substr(0, q + 1));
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

// One request's state, seen by the callbacks.
struct Transfer {
  const HttpRequest* req = nullptr;
  std::string shownUrl;
  HttpResponse resp;
  errors::Err readErr;
  std::string_view fixedBody;
  size_t fixedOff = 0;
  size_t maxBody = 0;
  bool cutLongReply = false;
  bool tooLarge = false;
  // The slow-request notice: called every `noticeAfter` while the request runs.
  HttpClient::SlowNotice notice;
  std::chrono::seconds noticeAfter{0};
  std::chrono::steady_clock::time_point started, nextNotice;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (now >= t->nextNotice) {
    t->nextNotice = now + t->noticeAfter;
    t->notice(t->req->method, t->shownUrl, std::chrono::duration_cast<std::chrono::seconds>(now - t->started));
  }
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  line = trim(line);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 100): start over.
    t->resp.headers.clear();
    t->resp.statusText.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->resp.statusText = std::string(trim(line.substr(sp + 1)));
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = t->maxBody - t->resp.body.size();
  if (size * n > room) {
    t->tooLarge = true;
    if (t->cutLongReply) t->resp.body.append(data, room);
    return 0;  // ends the transfer
  }
  t->resp.body.append(data, size * n);
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t cap = size * n;
  if (!t->req->bodyReader) {
    size_t k = std::min(cap, t->fixedBody.size() - t->fixedOff);
    std::copy_n(t->fixedBody.data() + t->fixedOff, k, buf);
    t->fixedOff += k;
    return k;
  }
  auto got = t->req->bodyReader(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), cap));
  if (!got) {
    t->readErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, cap);
}

std::string methodName(std::string_view m) {
  // "Get", "Post": the method as the error texts of other HTTP clients show it.
  std::string s(m);
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(i == 0 ? std::toupper(s[i]) : std::tolower(s[i]));
  return s;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Every request runs on an easy handle of its own; the handles of one client share, under locks, their
// connection pool, DNS cache and (when asked) cookie store.
struct HttpClient::Impl {
  Options opts;
  std::atomic<long> stallSecs{0};
  std::mutex noticeMu;
  std::chrono::seconds noticeAfter{0};
  SlowNotice notice;
  CURLSH* share = nullptr;
  std::mutex shareMu[CURL_LOCK_DATA_LAST];
  // Requests in flight, under opts.maxConnections.
  std::mutex slotMu;
  std::condition_variable slotFree;
  int busy = 0;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareMu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->shareMu[data].unlock(); }
};

HttpClient::HttpClient(Options opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = opts;
  impl_->stallSecs = long(opts.stallTimeout.count());
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (opts.cookies) curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

HttpClient::~HttpClient() { curl_share_cleanup(impl_->share); }

void HttpClient::SetStallTimeout(std::chrono::seconds stall) { impl_->stallSecs = long(std::max<int64_t>(1, stall.count())); }

void HttpClient::SetSlowNotice(std::chrono::seconds after, SlowNotice notice) {
  std::lock_guard lk(impl_->noticeMu);
  impl_->noticeAfter = after;
  impl_->notice = std::move(notice);
}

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
  Transfer t;
  t.req = &req;
  t.shownUrl = Shown(req.url);
  const std::string method = methodName(req.method);
  const std::string prefix = method + " \"" + t.shownUrl + "\": ";
  auto timedOut = [&](std::string reason) -> errors::Err {
    if (opts.timeoutAsUrlError)
      return std::make_shared<UrlError>(method, t.shownUrl, std::move(reason), UrlError::Reason::Timeout);
    return errors::E(method, errors::K::Timeout, "url", t.shownUrl, "reason", std::move(reason));
  };
  long limitMs = long(opts.totalTimeout.count());
  if (req.timeout.count() > 0 && (limitMs == 0 || req.timeout.count() < limitMs)) limitMs = long(req.timeout.count());

  // A place among the requests in flight, when they are capped; given back on every way out.
  struct Slot {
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
    if (limitMs > 0) {
      if (!impl_->slotFree.wait_until(lk, began + std::chrono::milliseconds(limitMs), free))
        return std::unexpected(timedOut("no free connection within " + std::to_string(limitMs) + " ms - given up"));
    } else {
      impl_->slotFree.wait(lk, free);
    }
    ++impl_->busy;
    slot.impl = impl_.get();
  }

  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(errors::Str(prefix + "cannot create a connection handle"));
  if (req.body) t.fixedBody = *req.body;
  t.maxBody = req.maxReplyBody ? std::min(req.maxReplyBody, opts.maxReplyBody) : opts.maxReplyBody;
  t.cutLongReply = opts.cutLongReply;

  curl_slist* headers = nullptr;
  for (auto& [k, v] : req.headers) {
    // "Name;" sends the header with an empty value ("Name:" would remove it).
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  const bool hasBody = req.body.has_value() || static_cast<bool>(req.bodyReader);
  if (hasBody) {
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    if (req.bodyReader) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(opts.connectTimeout.count()));
  const long stallSecs = impl_->stallSecs.load();
  if (stallSecs > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSecs);
  }
  {
    std::lock_guard lk(impl_->noticeMu);
    if (impl_->notice && impl_->noticeAfter.count() > 0) {
      t.notice = impl_->notice;
      t.noticeAfter = impl_->noticeAfter;
      t.started = std::chrono::steady_clock::now();
      t.nextNotice = t.started + t.noticeAfter;
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
  }
  if (limitMs > 0) {
    long left = limitMs;
    if (slot.impl)  // the time spent waiting for a connection counts
      left -= long(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, left));
  }
  if (!opts.protocols.empty()) curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, opts.protocols.c_str());
  if (const auto& redir = opts.redirectProtocols.empty() ? opts.protocols : opts.redirectProtocols; !redir.empty())
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redir.c_str());
  if (opts.maxIdle.count() > 0) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, long(opts.maxIdle.count()));
  if (opts.noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (opts.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts.maxRedirects);
  }
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  if (opts.cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine on, no file read
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (hasBody) {
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      if (req.body) {
        auto size = curl_off_t(req.body->size());
        curl_easy_setopt(h, req.method == "POST" ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE, size);
      }
    } else {
      // An empty body of declared length 0 (also for PUT and other methods).
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connectedAfter = 0;  // microseconds; 0: no connection was made
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  // Where the transfer stopped: after a redirect, the address it led to.
  const char* lastUrl = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &lastUrl);
  const std::string_view last = lastUrl ? std::string_view(lastUrl) : std::string_view(req.url);
  const std::string lastScheme(last.substr(0, std::min(last.size(), last.find(':'))));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  if (t.tooLarge && t.cutLongReply && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (t.readErr) return std::unexpected(t.readErr);
    if (t.tooLarge)
      return std::unexpected(errors::Str(prefix + "reply body larger than " + std::to_string(t.maxBody) + " bytes"));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(timedOut(
          limitMs > 0 ? "no complete answer within " + std::to_string(limitMs) + " ms - given up"
          : connectedAfter == 0
              ? "no connection within " + std::to_string(opts.connectTimeout.count()) + " s - given up"
              : "no answer for " + std::to_string(stallSecs) + " s - given up"));
    auto fail = [&](std::string reason, UrlError::Reason why) {
      return std::unexpected(std::make_shared<UrlError>(method, t.shownUrl, std::move(reason), why));
    };
    switch (rc) {
      case CURLE_TOO_MANY_REDIRECTS:
        return fail("stopped after " + std::to_string(opts.maxRedirects) + " redirects",
                    UrlError::Reason::TooManyRedirects);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return fail("unsupported protocol scheme \"" + lastScheme + "\"", UrlError::Reason::UnsupportedScheme);
      case CURLE_PEER_FAILED_VERIFICATION:
        return fail(curl_easy_strerror(rc), UrlError::Reason::UnknownAuthority);
      default:
        return fail(curl_easy_strerror(rc), UrlError::Reason::Other);
    }
  }
  t.resp.status = status;
  if (t.resp.statusText.empty() || t.resp.statusText == std::to_string(status)) {
    auto text = StatusText(status);
    t.resp.statusText = std::to_string(status) + (text.empty() ? "" : " " + std::string(text));
  }
  if (opts.maxRedirects == 0 && status >= 300 && status < 400 && !t.resp.header("Location").empty())
    return std::unexpected(errors::Str(prefix + "auto redirect is disabled"));
  return std::move(t.resp);
}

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

std::string Escape(std::string_view s) {
  if (s.empty()) return {};  // the library reads a length of 0 as "up to the NUL"
  globalInit();
  char* esc = curl_easy_escape(nullptr, s.data(), int(s.size()));
  std::string out(esc ? esc : "");
  curl_free(esc);
  return out;
}

errors::Err ParseURL(std::string_view url) {
  globalInit();
  CURLU* u = curl_url();
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return errors::Str("parse \"" + s + "\": " + curl_url_strerror(rc));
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
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = lower(rest.substr(1, close - 1));
  } else {
    u.host = lower(rest.substr(0, rest.find(':')));
  }
  return u;
}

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
