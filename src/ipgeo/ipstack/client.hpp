#pragma once
// Client of the IP geolocation web service. One lookup is one GET of "/<ip>" with the query
// "access_key=<key>&hostname=1&language=en&output=json"; the answer is a JSON record of the address.
//
// The access key travels in the query, so the client sends it only over HTTPS, or over plain HTTP to a
// loopback host (a local fake or proxy); any other endpoint is refused when the client is made. No error
// text or log line shows the key.
//
// Connections: at most 5 to the endpoint, reused while idle for up to 60 s; a request waits for a free
// connection. Each request is bounded by the caller's deadline; at most 1 MiB of an answer is read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/client/api/http_client.hpp"
#include "src/errors/errors.hpp"

namespace vyn::ipgeo::ipstack {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::string_view kDefaultEndpoint = "https://api.ipstack.com";
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
inline constexpr int kMaxConnections = 5;

// The "error" member of an answer.
struct ServiceError {
  int64_t Code = 0;
  std::string Type;
  std::string Info;
  // "code [%d] type [%s] info [%s]"
  std::string String() const;
  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// An answer of the service as decoded. The nested records (location, time zone, currency, connection,
// security) are kept as their JSON texts; nothing here reads them.
struct Response {
  bool Success = false;
  std::optional<ServiceError> Error;
  std::string IP, Type, ContinentCode, ContinentName, CountryCode, CountryName, RegionCode, RegionName, City, Zip;
  double Latitude = 0;
  double Longitude = 0;
  std::string Location, TimeZone, Currency, Connection, Security;  // raw JSON, "" when absent
};

// A request that could not be sent or whose answer could not be received: what the transport reported,
// with the address (the access key left out). Prints as `Get "<url>": <message>`.
using UrlError = client::api::UrlError;

class Client {
 public:
  // endpoint: scheme and host (and port), e.g. "https://api.ipstack.com". Fails (Invalid) for an endpoint
  // that is neither HTTPS nor loopback, or that is not an http(s) URL.
  static errors::Result<std::shared_ptr<Client>> New(std::string endpoint, std::string accessKey);
  ~Client();

  // One request, bounded by the deadline. Errors have op "ipstack.Check" and default kind Invalid:
  // transport failures carry the UrlError as cause; an unreadable or undecodable body carries the cause and
  // the fields "http_status_code" and "body"; a status other than 200, or an answer with an "error" member,
  // the fields "reason" (the service's error) and "http_status_code".
  errors::Result<Response> Check(Deadline deadline, std::string_view ip) const;

  const std::string& Endpoint() const { return endpoint_; }
  bool HasAccessKey() const { return !accessKey_.empty(); }

 private:
  Client(std::string endpoint, std::string accessKey, bool loopbackHttp);
  std::string endpoint_;
  std::string accessKey_;
  std::unique_ptr<client::api::HttpClient> http_;
};

// Decodes an answer body (exposed for tests).
errors::Result<Response> DecodeResponse(std::string_view body);

}  // namespace vyn::ipgeo::ipstack
