#include "src/analytics/bigquery/http.hpp"

#include <arpa/inet.h>

#include <cctype>

#include "src/client/api/http_client.hpp"

namespace vyn::analytics::bigquery {
namespace {

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

bool SecureOrLoopback(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return loopbackHost(host);
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

errors::Result<HttpResponse> Send(const HttpRequest& req) {
  static const auto fail = errors::Template("bigquery http", errors::K::IO);
  if (!SecureOrLoopback(req.url))
    return std::unexpected(errors::E("bigquery http", errors::K::Invalid, "method", req.method, "url", req.url, "reason",
                                     "credentials are sent only over https or to a loopback host"));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - Clock::now());
  if (left.count() <= 0)
    return std::unexpected(fail("method", req.method, "url", req.url, errors::Str("context deadline exceeded"), errors::K::Timeout));
  // No cookies, no redirects (a 3xx answer is an error), web schemes only.
  static client::api::HttpClient http(client::api::HttpClient::Options{.protocols = "http,https"});
  client::api::HttpRequest r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  if (req.method == "POST" || !req.body.empty()) r.body = req.body;
  r.timeout = left;
  auto resp = http.Do(r);
  if (!resp)
    return std::unexpected(fail("method", req.method, "url", req.url, resp.error(),
                                errors::Is(resp.error(), errors::K::Timeout) ? errors::K::Timeout : errors::K::IO));
  return HttpResponse{resp->status, std::move(resp->body)};
}

}  // namespace vyn::analytics::bigquery
