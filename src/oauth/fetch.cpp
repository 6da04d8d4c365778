// Plain GET of provider documents over libcurl.
#include <curl/curl.h>

#include <mutex>

#include "src/oauth/verifier.hpp"

namespace vyn::oauth {

namespace {

struct Sink {
  std::string body;
  size_t max = 0;
  bool tooLarge = false;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->body.size() + len > s->max) {
    s->tooLarge = true;
    return 0;  // stops the transfer
  }
  s->body.append(p, len);
  return len;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Fetcher HttpFetcher(std::chrono::milliseconds timeout, size_t maxBytes) {
  return [timeout, maxBytes](const std::string& url) -> errors::Result<std::string> {
    globalInit();
    CURL* h = curl_easy_init();
    if (!h) return std::unexpected(errors::Str("GET \"" + url + "\": cannot create a transfer"));
    Sink sink;
    sink.max = maxBytes;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (sink.tooLarge)
      return std::unexpected(errors::Str("GET \"" + url + "\": reply larger than " + std::to_string(maxBytes) + " bytes"));
    if (rc != CURLE_OK) return std::unexpected(errors::Str("GET \"" + url + "\": " + curl_easy_strerror(rc)));
    if (status != 200) return std::unexpected(errors::Str("GET \"" + url + "\": status " + std::to_string(status)));
    return std::move(sink.body);
  };
}

}  // namespace vyn::oauth
