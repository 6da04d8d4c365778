#include "eth/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "eth/common/chain_work.hpp"
#include "eth/common/unit.hpp"

namespace eth::net {

namespace {

std::atomic<size_t> gMaxReply{kDefaultMaxReplyBytes};
std::atomic<int64_t> gCallTimeoutMs{kDefaultCallTimeout.count()};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transfers in flight, woken by stopAll.
struct Live {
  std::mutex mu;
  std::set<CURLM*> multis;
  std::atomic<bool> stopped{false};
};
Live& live() {
  static Live* l = new Live;  // used until the process ends, by threads a stop may leave running
  return *l;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One transfer's state, seen by the callbacks.
struct Transfer {
  const Request* req = nullptr;
  Reply reply;
  size_t bound = 0;
  bool tooLarge = false;
  std::string readError;
  size_t bodyOff = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line = trim(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 100): start over.
    t->reply.headers.clear();
    t->reply.statusText.clear();
    if (auto sp = line.find(' '); sp != std::string_view::npos) t->reply.statusText = std::string(trim(line.substr(sp + 1)));
    return size * n;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos)
    t->reply.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = t->bound - t->reply.body.size();
  if (size * n > room) {
    t->tooLarge = true;
    if (t->req->keepFirstPart) t->reply.body.append(data, room);
    return 0;  // ends the transfer
  }
  t->reply.body.append(data, size * n);
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t cap = size * n;
  if (!t->req->bodyReader) {
    const std::string_view body = t->req->body.value_or(std::string_view());
    const size_t k = std::min(cap, body.size() - t->bodyOff);
    std::copy_n(body.data() + t->bodyOff, k, buf);
    t->bodyOff += k;
    return k;
  }
  auto got = t->req->bodyReader(std::span<char>(buf, cap));
  if (!got) {
    t->readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, cap);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  static_cast<Transfer*>(user)->req->onProgress();
  return 0;
}

// The longest the loop waits without running the transfer: the transport's progress calls come at least this
// often, and so does a look at a flag given without a token. Everything else that ends a transfer early wakes
// the wait itself.
constexpr int kProgressTickMs = 1000;

// Runs h on a multi handle of its own until it is done, the calling thread's unit is aborted or the process
// stops. The unit's stop token and the process's stop wake the wait at once; the unit's flag is read whenever
// the loop runs.
std::optional<Why> perform(CURL* h, std::stop_token unitToken, const std::atomic<bool>* unitFlag, CURLcode& rc) {
  auto& l = live();
  CURLM* m = curl_multi_init();
  if (!m) {
    rc = CURLE_OUT_OF_MEMORY;
    return std::nullopt;
  }
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    rc = CURLE_OUT_OF_MEMORY;
    return std::nullopt;
  }
  {
    std::lock_guard lk(l.mu);
    l.multis.insert(m);
  }
  std::optional<Why> ended;
  rc = CURLE_OK;
  auto wake = [m]() noexcept { curl_multi_wakeup(m); };
  std::optional<std::stop_callback<decltype(wake)>> byUnit;
  if (unitToken.stop_possible()) byUnit.emplace(unitToken, wake);
  for (int running = 1;;) {
    if (l.stopped.load(std::memory_order_relaxed)) {
      ended = Why::Stopped;
      break;
    }
    if (unitToken.stop_requested() || (unitFlag && unitFlag->load(std::memory_order_relaxed))) {
      ended = Why::Aborted;
      break;
    }
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    int polled = CURLM_OK;
    {
      eth::CountedWait counted;  // the unit waits on the other side: its worker may lend its place
      polled = curl_multi_poll(m, nullptr, 0, kProgressTickMs, nullptr);
    }
    if (polled != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  byUnit.reset();
  {
    std::lock_guard lk(l.mu);
    l.multis.erase(m);
  }
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return ended;
}

std::string methodUpper(std::string_view m) {
  std::string s(m);
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void setMaxReplyBytes(size_t bytes) { gMaxReply = bytes ? bytes : kDefaultMaxReplyBytes; }
size_t maxReplyBytes() { return gMaxReply.load(); }
void setCallTimeout(std::chrono::milliseconds limit) {
  gCallTimeoutMs = limit.count() > 0 ? limit.count() : kDefaultCallTimeout.count();
}
std::chrono::milliseconds callTimeout() { return std::chrono::milliseconds(gCallTimeoutMs.load()); }

struct Session::Impl {
  CURLSH* share = nullptr;
  bool cookies = false;
  std::mutex mu[CURL_LOCK_DATA_LAST];
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { static_cast<Impl*>(user)->mu[data].lock(); }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->mu[data].unlock(); }
};

Session::Session(bool cookies) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->cookies = cookies;
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (cookies) curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

Session::~Session() { curl_share_cleanup(impl_->share); }

void* Session::handle() const { return impl_->share; }
bool Session::cookies() const { return impl_->cookies; }

std::expected<Reply, Failure> fetch(const Request& req) {
  globalInit();
  Transfer t;
  t.req = &req;
  t.bound = req.maxReplyBytes ? req.maxReplyBytes : maxReplyBytes();
  Failure f;
  f.bound = t.bound;
  f.lastUrl = req.url;
  // The transfer is the current unit's: its stop token wakes it at once, and its flag is read as well.
  const std::stop_token unitToken = eth::unitStopToken();
  const std::atomic<bool>* unitFlag = eth::unitAbortFlag();
  CURL* h = curl_easy_init();
  if (!h) {
    f.text = "cannot create a transfer";
    return std::unexpected(std::move(f));
  }
  const std::string method = methodUpper(req.method);
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // The chain's own work that calls one of this process's endpoints stays the chain's there; a client's unit
  // marks the call as nested in it. The secret goes to that address alone: no redirect is followed and no proxy
  // is used.
  std::optional<std::string> ownMark = eth::onChainWork() ? eth::chainWorkHeaderFor(req.url) : eth::nestedCallHeaderFor(req.url);
  if (ownMark) headers = curl_slist_append(headers, ownMark->c_str());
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
  // A reply that announces more than the bound is refused before its body is read.
  if (!req.keepFirstPart) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.bound));
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
  if (req.connectTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(req.connectTimeout.count()));
  if (req.stallTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(req.stallTimeout.count()));
  }
  if (req.onProgress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (!req.protocols.empty()) curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  if (const auto& redir = req.redirectProtocols.empty() ? req.protocols : req.redirectProtocols; !redir.empty())
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redir.c_str());
  if (req.maxRedirects > 0 && !ownMark) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.maxRedirects);
  }
  if (req.maxIdle.count() > 0) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, long(req.maxIdle.count()));
  if (req.noProxy || ownMark) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!req.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
  }
  if (req.session) {
    curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(req.session->handle()));
    if (req.session->cookies()) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine on, no file read
  }
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (hasBody) {
      if (method != "POST") curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      if (req.body) {
        const auto size = curl_off_t(req.body->size());
        curl_easy_setopt(h, method == "POST" ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE, size);
      }
    } else {
      // An empty body of declared length 0 (also for PUT and other methods).
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
  }

  CURLcode rc = CURLE_OK;
  const std::optional<Why> ended = perform(h, unitToken, unitFlag, rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.reply.status);
  curl_off_t connectedAfter = 0;  // microseconds; 0: no connection was made
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  f.connected = connectedAfter > 0;
  long requestBytes = 0;  // the request lines and headers written
  curl_off_t bodyBytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
  f.sent = requestBytes > 0 || bodyBytes > 0;
  const char* last = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
  if (last) f.lastUrl = last;
  f.lastScheme = f.lastUrl.substr(0, std::min(f.lastUrl.size(), f.lastUrl.find(':')));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  if (ended) {
    f.why = *ended;
    f.text = *ended == Why::Stopped ? "stopped" : "aborted";
    return std::unexpected(std::move(f));
  }
  if (t.tooLarge && req.keepFirstPart && rc == CURLE_WRITE_ERROR) {
    t.reply.cut = true;
    rc = CURLE_OK;
  }
  if (rc == CURLE_OK) return std::move(t.reply);
  f.text = curl_easy_strerror(rc);
  if (!t.readError.empty()) {
    f.why = Why::BodyRead;
    f.text = t.readError;
  } else if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    f.why = Why::TooLarge;
    f.text = "reply larger than " + std::to_string(t.bound) + " bytes";
  } else {
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT: f.why = Why::TimedOut; break;
      case CURLE_TOO_MANY_REDIRECTS: f.why = Why::TooManyRedirects; break;
      case CURLE_UNSUPPORTED_PROTOCOL: f.why = Why::UnsupportedScheme; break;
      case CURLE_PEER_FAILED_VERIFICATION: f.why = Why::BadCertificate; break;
      default: f.why = Why::Transport; break;
    }
  }
  return std::unexpected(std::move(f));
}

void stopAll() {
  auto& l = live();
  l.stopped = true;
  std::lock_guard lk(l.mu);
  for (CURLM* m : l.multis) curl_multi_wakeup(m);
}

std::string escape(std::string_view s) {
  if (s.empty()) return {};  // the library reads a length of 0 as "up to the NUL"
  globalInit();
  char* esc = curl_easy_escape(nullptr, s.data(), int(s.size()));
  std::string out(esc ? esc : "");
  curl_free(esc);
  return out;
}

std::optional<std::string> urlProblem(std::string_view url) {
  globalInit();
  CURLU* u = curl_url();
  const std::string text(url);
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

}  // namespace eth::net
