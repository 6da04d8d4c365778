/*
 * Builds GET, POST and PUT requests to a node and judges the replies. Get and submit only assemble
 * the method, URL, headers and body; both then hand over to exchange, which sends the request,
 * decodes a JSON reply and checks the status last. A transport failure is returned as it came,
 * before either step. The functions keep no state between calls apart from the error template.
 */
#include "src/client/api/rest_api.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "src/errors/error_list.hpp"

namespace vyn::client::api {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void bearer(Headers& h, std::string_view token) {
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + std::string(token));
}

}  // namespace

bool isJSONContentType(std::string_view ct) {
  auto semi = ct.find(';');
  // Without a ";" the position is npos and the whole text is taken. "Application/Problem+JSON;
  // charset=utf-8" is cut and lowered to "application/problem+json", which the suffix rule
  // accepts.
  std::string media(trimSpace(ct.substr(0, semi)));
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

errors::Err serverError(std::string_view body) {
  if (body.empty()) return nullptr;
  auto list = errors::UnmarshalJsonErrorList(body);
  if (!list) {
    // The line is built whole and written by length, so zero bytes in the body do not cut it
    // short.
    std::string line = "error un-marshalling server-error:  " + list.error() + " server-error " + std::string(body) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return nullptr;
  }
  return *list;
}

errors::Err checkStatusCode(long status, const std::vector<long>& codes, std::string_view body) {
  static const auto fail = errors::Template("checkStatusCode");
  if (status < 400) {
    // With an empty list a redirect status such as 302 passes as a success, so callers that care
    // must list their codes.
    if (codes.empty() || std::find(codes.begin(), codes.end(), status) != codes.end()) return nullptr;
    return fail("reason", "unexpected http status code", "http status code", status);
  }
  // The caller's list is not consulted from 400 up: a listed 404 is still an error.
  auto err = fail("http status code", status);
  if (auto server = serverError(trimSpace(body))) err->With("server error", server);
  return err;
}

errors::Result<HttpResponse> RestApi::exchange(HttpRequest req, const Decoder& result, const std::vector<long>& codes,
                                               HttpResponse* failed) const {
  auto resp = HttpClient::Rest().Do(req);
  if (!resp) return std::unexpected(resp.error());
  // Decoding precedes the status check, so the caller's record may already be filled when an
  // unlisted 2xx status is refused. A decoding error returns first and leaves `failed` untouched.
  if (result && resp->status >= 200 && resp->status < 300 && isJSONContentType(resp->header("Content-Type"))) {
    if (auto err = result(resp->body)) return std::unexpected(err);
  }
  if (auto err = checkStatusCode(resp->status, codes, resp->body)) {
    // The reply can be moved away here because the error has already been built from its body.
    if (failed) *failed = std::move(*resp);
    return std::unexpected(err);
  }
  return resp;
}

errors::Result<HttpResponse> RestApi::Get(std::string_view path, std::string_view accept, std::string_view token,
                                          const Headers& extra, const Decoder& result,
                                          const std::vector<long>& codes) const {
  HttpRequest req;
  req.method = "GET";
  req.url = url + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", std::string(accept)}};
  bearer(req.headers, token);
  // Extra headers are appended and replace nothing, so a name already set above appears twice.
  req.headers.insert(req.headers.end(), extra.begin(), extra.end());
  return exchange(std::move(req), result, codes);
}

errors::Result<HttpResponse> RestApi::submit(bool create, std::string_view path, std::string_view contentType,
                                             std::string_view scheme, std::optional<std::string> body,
                                             const Reader& reader, std::string_view token, const Decoder& result,
                                             const std::vector<long>& codes) const {
  HttpRequest req;
  req.method = create ? "POST" : "PUT";
  req.url = url + std::string(path);
  req.headers = {{"Accept", "application/json"}, {"Content-Type", std::string(contentType)}};
  if (!scheme.empty()) req.headers.emplace_back("X-Content-Network-Encryption-Scheme", std::string(scheme));
  bearer(req.headers, token);
  req.body = std::move(body);
  req.bodyReader = reader;
  return exchange(std::move(req), result, codes);
}

}  // namespace vyn::client::api
