#include "src/cmd/metadata_fetch.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vyn::cmd {

namespace {

struct Sink {
  std::string body;
  size_t max;
  bool tooLarge = false;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  auto* s = static_cast<Sink*>(out);
  size_t len = size * n;
  if (s->body.size() + len > s->max) {
    s->tooLarge = true;
    return 0;  // ends the transfer
  }
  s->body.append(p, len);
  return len;
}

void hex2(std::string& out, unsigned v) {
  static const char* kDigits = "0123456789abcdef";
  out.push_back(kDigits[(v >> 4) & 15]);
  out.push_back(kDigits[v & 15]);
}

}  // namespace

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        out += "\\u00";
        hex2(out, c);
      } else {
        out.push_back(char(c));
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, 0 when it is not one.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      out += "\\x";
      hex2(out, c);
      ++i;
      continue;
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {  // C1 controls (CSI is U+009B)
      out += "\\u00";
      hex2(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

errors::Result<std::string> FetchMetadata(const std::string& url, const FetchLimits& limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(errors::Str("Get \"" + url + "\": cannot create an HTTP client"));
  Sink sink{"", limits.maxBytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(limits.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.maxBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(errors::Str("Get \"" + url + "\": the document is larger than " +
                                       std::to_string(limits.maxBytes) + " bytes"));
  if (rc != CURLE_OK) return std::unexpected(errors::Str("Get \"" + url + "\": " + curl_easy_strerror(rc)));
  return TerminalSafe(sink.body);
}

}  // namespace vyn::cmd
