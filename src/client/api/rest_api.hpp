#pragma once
// Requests to one content node: the base URL and the shared request rules. Every request goes through the
// process's REST client (HttpClient::Rest: cookies kept, no redirects, no retries). A reply body is read
// whole; it is decoded into the caller's record only when the status is 2xx and the reply is labelled JSON.
// The status check (`checkStatusCode`) then accepts statuses below 400 that are in the caller's list (any
// when the list is empty) and turns 400 and above into an error record that carries the node's own errors
// under "server error" when its body is an error list.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/client/api/http_client.hpp"
#include "src/errors/errors.hpp"

namespace vyn::client::api {

// Decodes a JSON reply body into the caller's record.
using Decoder = std::function<errors::Err(std::string_view body)>;

struct RestApi {
  std::string url;   // base URL; request paths start with "/" and are appended as they are
  std::string addr;  // kept for the adapter; read by no request here

  // GET with "Content-Type: application/json" and the given "Accept"; "Authorization: Bearer <token>" when
  // a token is given.
  errors::Result<HttpResponse> Get(std::string_view path, std::string_view accept, std::string_view token,
                                   const Headers& extra, const Decoder& result, const std::vector<long>& codes) const;
  // GetWithCodes: Get with the result decoded (the body is always read whole here).
  errors::Result<HttpResponse> GetWithCodes(std::string_view path, std::string_view accept, std::string_view token,
                                            const Headers& extra, const Decoder& result,
                                            const std::vector<long>& codes) const {
    return Get(path, accept, token, extra, result, codes);
  }
  // POST (create) or PUT with "Accept: application/json", the given content type (sent empty when empty)
  // and "X-Content-Network-Encryption-Scheme" when a scheme name is given. The body is either a fixed text
  // or streamed from a reader (chunked); none sends no body.
  errors::Result<HttpResponse> submit(bool create, std::string_view path, std::string_view contentType,
                                      std::string_view scheme, std::optional<std::string> body, const Reader& reader,
                                      std::string_view token, const Decoder& result,
                                      const std::vector<long>& codes) const;
  errors::Result<HttpResponse> PostAsJson(std::string_view path, std::optional<std::string> jsonBody,
                                          std::string_view token, const Decoder& result) const {
    return submit(true, path, "application/json", "", std::move(jsonBody), nullptr, token, result, {});
  }
  errors::Result<HttpResponse> PostAsBinary(std::string_view path, std::string_view scheme, const Reader& body,
                                            std::string_view token, const Decoder& result) const {
    return submit(true, path, "application/octet-stream", scheme, std::nullopt, body, token, result, {});
  }

  // The request rules above on an assembled request; the reply is returned on success, and also beside a
  // status-check failure through `failed` when the caller needs to look at it.
  errors::Result<HttpResponse> exchange(HttpRequest req, const Decoder& result, const std::vector<long>& codes,
                                        HttpResponse* failed = nullptr) const;

  friend bool operator==(const RestApi&, const RestApi&) = default;
};

// The client level of one content node.
struct FabricApi {
  std::shared_ptr<const RestApi> rest;
};

// The status check. Errors: op "checkStatusCode" with "http status code", and "reason" "unexpected http
// status code" for an unlisted status below 400, or "server error" for the node's errors at 400 and above.
errors::Err checkStatusCode(long status, const std::vector<long>& codes, std::string_view body);

// The node's errors in a reply body: none for an empty body, one error as it is, several as an error list.
// A body that is not an error list names none and writes one line to standard output.
errors::Err serverError(std::string_view body);

// Whether a content type names JSON ("application/json", "application/problem+json; charset=utf-8").
bool isJSONContentType(std::string_view contentType);

}  // namespace vyn::client::api
