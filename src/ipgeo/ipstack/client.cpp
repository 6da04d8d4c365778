/*
 * Looks up one IP address at the web service and turns the reply into a Response or an error.
 * Client::New vets the endpoint before a client can exist, and Check then builds the URL, sends
 * one GET and passes the body to DecodeResponse. Decoding helpers throw on a wrong type, and
 * DecodeResponse turns the exception into an error result. Check attaches the HTTP status to
 * failures of a received reply, so that callers can tell them from transport failures.
 */
#include "src/ipgeo/ipstack/client.hpp"

#include "eth/common/nesting.hpp"

#include <nlohmann/json.hpp>

namespace vyn::ipgeo::ipstack {
namespace {

// Absent and null both give an empty text, so the caller can't tell them apart; another type makes
// the whole answer fail.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("json: cannot read ") + key + " as a string");
  return it->get<std::string>();
}

double number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing coordinate reads as 0, the same as a real 0.
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::runtime_error(std::string("json: cannot read ") + key + " as a number");
  return it->get<double>();
}

// Takes a value of whatever type and returns its JSON text, so a string keeps its quotes.
std::string raw(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->dump();
}

}  // namespace

std::string ServiceError::String() const {
  return "code [" + std::to_string(Code) + "] type [" + Type + "] info [" + Info + "]";
}

// The name in secretQuery must match the query parameter that Check puts the key in, since the URL
// shown in errors is made by this HTTP client. The zero timeouts leave the bound to the time Check
// passes with each request.
Client::Client(std::string endpoint, std::string accessKey, bool loopbackHttp)
    : endpoint_(std::move(endpoint)), accessKey_(std::move(accessKey)) {
  // No limits but the caller's deadline; a redirect leaves HTTPS only when the endpoint is a loopback host.
  http_ = std::make_unique<client::api::HttpClient>(client::api::HttpClient::Options{
      .maxRedirects = 10,
      .connectTimeout = std::chrono::seconds(0),
      .stallTimeout = std::chrono::seconds(0),
      .maxReplyBody = kMaxBodyBytes,
      .protocols = "http,https",
      .redirectProtocols = loopbackHttp ? "http,https" : "https",
      .secretQuery = {"access_key"},
      .maxConnections = kMaxConnections,
      .maxIdle = std::chrono::seconds(60),
      .noProxy = true,
      .cutLongReply = true,
      .timeoutAsUrlError = true,
  });
}

Client::~Client() = default;

errors::Result<std::shared_ptr<Client>> Client::New(std::string endpoint, std::string accessKey) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  auto u = client::api::SplitSchemeHost(endpoint);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https"))
    return std::unexpected(errors::NoTrace("ipstack.NewClient", errors::K::Invalid, "endpoint", endpoint, "reason",
                                           "not an http or https URL"));
  if (!client::api::SecureOrLoopback(endpoint))
    return std::unexpected(errors::NoTrace("ipstack.NewClient", errors::K::Invalid, "endpoint", endpoint, "reason",
                                           "the access key is sent only over https or to a loopback host"));
  // Plain http gets this far only for a loopback host, so the scheme alone tells the constructor
  // whether redirects may use http. The constructor is private, which rules out make_shared.
  return std::shared_ptr<Client>(new Client(std::move(endpoint), std::move(accessKey), u->scheme == "http"));
}

errors::Result<Response> DecodeResponse(std::string_view body) {
  try {
    // Depth is checked before anything is built, because the dump call in raw recurses once per
    // level of nesting.
    if (!eth::jsonDepthWithin(body)) throw std::runtime_error("json: " + eth::nestingError());
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) throw std::runtime_error("json: cannot read the answer as an object");
    Response r;
    // A "success" that is not a boolean is ignored and stays false, unlike the text members, which
    // fail.
    if (auto it = j.find("success"); it != j.end() && it->is_boolean()) r.Success = it->get<bool>();
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("json: cannot read error as an object");
      ServiceError e;
      if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) e.Code = c->get<int64_t>();
      e.Type = text(*it, "type");
      e.Info = text(*it, "info");
      // Set even for an empty error object, which Check then treats as a failure.
      r.Error = e;
    }
    r.IP = text(j, "ip");
    r.Type = text(j, "type");
    r.ContinentCode = text(j, "continent_code");
    r.ContinentName = text(j, "continent_name");
    r.CountryCode = text(j, "country_code");
    r.CountryName = text(j, "country_name");
    r.RegionCode = text(j, "region_code");
    r.RegionName = text(j, "region_name");
    r.City = text(j, "city");
    r.Zip = text(j, "zip");
    r.Latitude = number(j, "latitude");
    r.Longitude = number(j, "longitude");
    r.Location = raw(j, "location");
    r.TimeZone = raw(j, "time_zone");
    r.Currency = raw(j, "currency");
    r.Connection = raw(j, "connection");
    r.Security = raw(j, "security");
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(errors::Str(e.what()));
  }
}

errors::Result<Response> Client::Check(Deadline deadline, std::string_view ip) const {
  static const auto fail = errors::Template("ipstack.Check", errors::Default(errors::K::Invalid));
  // The address is outside input: it is percent-encoded so that it can only name a path segment.
  const std::string url =
      endpoint_ + "/" + client::api::Escape(ip) + "?access_key=" + accessKey_ + "&hostname=1&language=en&output=json";
  // The cast drops fractions, so 0.9 ms left becomes 0 and ends here without a request. The error
  // has the form of a transport timeout, so callers handle both alike.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0)
    return std::unexpected(fail(
        std::make_shared<UrlError>("Get", http_->Shown(url), "context deadline exceeded", UrlError::Reason::Timeout)));
  auto got = http_->Do(client::api::HttpRequest{.url = url, .timeout = left});
  if (!got) return std::unexpected(fail(got.error()));
  const long status = got->status;
  const std::string& body = got->body;
  // The body is decoded before the status is judged. A 502 with an HTML page therefore fails as
  // undecodable, but still carries 502 in "http_status_code".
  auto resp = DecodeResponse(body);
  if (!resp) return std::unexpected(fail(resp.error(), "http_status_code", static_cast<int64_t>(status), "body", body));
  // Either sign is enough: a 200 with an "error" member fails, and so does a 500 without one, then
  // with an empty reason.
  if (status != 200 || resp->Error) {
    ServiceError se = resp->Error.value_or(ServiceError{});
    return std::unexpected(fail("reason", resp->Error ? se.String() : std::string(), "http_status_code",
                                static_cast<int64_t>(status)));
  }
  return resp;
}

}  // namespace vyn::ipgeo::ipstack
