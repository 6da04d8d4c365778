/*
 * Sends one HTTP request for the token source and the client, turning their absolute deadline into
 * a timeout. Any status is handed back as a response, so judging it is left to the caller.
 */
#include "src/analytics/bigquery/http.hpp"

#include "src/client/api/http_client.hpp"

namespace vyn::analytics::bigquery {

errors::Result<HttpResponse> Send(const HttpRequest& req) {
  static const auto fail = errors::Template("bigquery http", errors::K::IO);
  // Checked on each request, before anything is sent, because the headers or body may carry
  // credentials.
  if (!client::api::SecureOrLoopback(req.url))
    return std::unexpected(errors::E("bigquery http", errors::K::Invalid, "method", req.method, "url", req.url, "reason",
                                     "credentials are sent only over https or to a loopback host"));
  // The cast truncates, so less than one millisecond left counts as zero and fails as a timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - Clock::now());
  if (left.count() <= 0)
    return std::unexpected(fail("method", req.method, "url", req.url, errors::Str("context deadline exceeded"), errors::K::Timeout));
  // No cookies, no redirects (a 3xx answer is an error), web schemes only.
  static client::api::HttpClient http(client::api::HttpClient::Options{.protocols = "http,https"});
  client::api::HttpRequest r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  // A POST gets a body even when it is empty; other methods only when there is one.
  if (req.method == "POST" || !req.body.empty()) r.body = req.body;
  r.timeout = left;
  auto resp = http.Do(r);
  // Timeouts keep their own kind so that callers can tell them from other transport failures.
  if (!resp)
    return std::unexpected(fail("method", req.method, "url", req.url, resp.error(),
                                errors::Is(resp.error(), errors::K::Timeout) ? errors::K::Timeout : errors::K::IO));
  return HttpResponse{resp->status, std::move(resp->body)};
}

}  // namespace vyn::analytics::bigquery
