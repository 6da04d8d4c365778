#pragma once
// The HTTP requests of the BigQuery client (libcurl). Bearer tokens and signed assertions travel in these
// requests, so only https URLs, or http URLs of a loopback host, are accepted.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/errors.hpp"

namespace vyn::analytics::bigquery {

using Clock = std::chrono::steady_clock;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Clock::time_point deadline;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One request; a transport failure (no answer) is an error of op "bigquery http" with the method and URL.
errors::Result<HttpResponse> Send(const HttpRequest& req);

}  // namespace vyn::analytics::bigquery
