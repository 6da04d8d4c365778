#include "src/server/trans/rpc_url.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "eth/rpc/client.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::trans {

namespace {

using util::jsonutil::GoValue;

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The scheme of a URL text ("" when it has none): a letter, then letters, digits, "+", "-" or ".", then ":".
std::string schemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return std::string(url.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

errors::Result<std::optional<GoValue>> readAnswer(std::string_view body, long status) {
  auto v = util::jsonutil::DecodeWhole(body);
  std::string problem;
  if (!v) problem = v.error();
  else if (v->kind != GoValue::Kind::Map) problem = "json: cannot read a JSON-RPC answer from a JSON value that is not an object";
  if (!problem.empty()) {
    if (status != 0 && status / 100 != 2) problem += " (HTTP status " + std::to_string(status) + ")";
    return std::unexpected(errors::Str(problem));
  }
  if (const GoValue* e = v->find("error"); e && !e->isNull())
    return std::unexpected(errors::Str("RPC method failure: " + util::jsonutil::Text(*e, util::jsonutil::Numbers::Float)));
  const GoValue* r = v->find("result");
  if (!r || r->isNull()) return std::optional<GoValue>();
  return std::optional<GoValue>(*r);
}

errors::Result<std::optional<GoValue>> callHttp(const std::string& url, std::string_view method,
                                                 const std::vector<GoValue>& params, std::chrono::milliseconds timeout) {
  std::string scheme = lower(schemeOf(url));
  if (scheme != "http" && scheme != "https")
    return std::unexpected(errors::Str("Post \"" + url + "\": unsupported protocol scheme \"" + scheme + "\""));
  // The method name is written as a JSON string: whatever it holds cannot change the request's shape.
  std::string body = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":";
  util::jsonutil::appendQuoted(body, method, false);
  body += ",\"params\":[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) body += ",";
    body += util::jsonutil::Marshal(params[i]);
  }
  body += "]}";

  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(errors::Str("Post \"" + url + "\": cannot create an HTTP client"));
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::unexpected(errors::Str("Post \"" + url + "\": " + curl_easy_strerror(rc)));
  return readAnswer(out, status);
}

errors::Result<std::optional<GoValue>> callIpc(const std::string& path, std::string_view method,
                                                const std::vector<GoValue>& params, std::chrono::milliseconds timeout) {
  auto c = eth::rpc::dialIpc(path);
  if (!c) return std::unexpected(errors::Str(c.error().message));
  std::shared_ptr<eth::rpc::Client> client = *c;
  std::vector<std::string> raw;
  raw.reserve(params.size());
  for (const auto& p : params) raw.push_back(util::jsonutil::Marshal(p));

  // The IPC client waits for its answer without limit: a watchdog closes it when the time is up, which ends
  // the wait with the client's closing error.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, timedOut = false;
  std::jthread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, timeout, [&] { return done; })) {
      timedOut = true;
      lk.unlock();
      client->close();
    }
  });
  auto r = client->call(std::string(method), raw);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  client->close();
  if (timedOut) return std::unexpected(errors::Str("call " + std::string(method) + " over IPC " + path + ": timed out after " +
                                                   std::to_string(timeout.count()) + " ms"));
  if (!r) return std::unexpected(errors::Str(r.error().message));
  auto v = util::jsonutil::DecodeWhole(*r);
  if (!v) return std::unexpected(errors::Str(v.error()));
  if (v->isNull()) return std::optional<GoValue>();
  return std::optional<GoValue>(std::move(*v));
}

}  // namespace

errors::Result<std::optional<GoValue>> CallRpcUrl(std::string_view endpoint, std::string_view method,
                                                  const std::vector<GoValue>& params, std::chrono::milliseconds timeout) {
  std::string url(endpoint);
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(errors::Str("parse \"" + url + "\": invalid control character in URL"));
  if (schemeOf(url).empty()) return callIpc(url, method, params, timeout);
  return callHttp(url, method, params, timeout);
}

}  // namespace vyn::server::trans
