#include <curl/curl.h>

#include <mutex>
#include <vector>

#include "eth/rpc/stream_client.hpp"

namespace eth::rpc {

namespace {

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

class HttpClient : public Client {
 public:
  explicit HttpClient(std::string url) : url_(std::move(url)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~HttpClient() override {
    for (auto h : idle_) curl_easy_cleanup(h);
  }

  Result<std::string> post(const std::string& body) {
    CURL* h = take();
    if (!h) return fail("cannot create an HTTP client");
    std::string out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    give(h);
    if (rc != CURLE_OK) return fail(std::string("Post \"") + url_ + "\": " + curl_easy_strerror(rc));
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
    return out;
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
  CURL* take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lk(mu_);
    if (idle_.size() < 16) idle_.push_back(h);
    else curl_easy_cleanup(h);
  }

  std::string url_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

Result<std::shared_ptr<Client>> dialHttp(const std::string& url) { return std::make_shared<HttpClient>(url); }

}  // namespace eth::rpc
