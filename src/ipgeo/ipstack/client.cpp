#include "src/ipgeo/ipstack/client.hpp"

#include "eth/common/nesting.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace vyn::ipgeo::ipstack {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Url {
  std::string scheme, host;
};

// Splits "scheme://host[:port][/...]" far enough to judge where a secret would go.
std::optional<Url> splitUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Url u;
  u.scheme = std::string(url.substr(0, sep));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(rest.substr(1, close - 1));
  } else {
    u.host = std::string(rest.substr(0, rest.find(':')));
  }
  for (auto& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.host.empty()) return std::nullopt;
  return u;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("json: cannot read ") + key + " as a string");
  return it->get<std::string>();
}

double number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::runtime_error(std::string("json: cannot read ") + key + " as a number");
  return it->get<double>();
}

std::string raw(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->dump();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  size_t room = kMaxBodyBytes - std::min(kMaxBodyBytes, body->size());
  if (len > room) {
    body->append(data, room);
    return 0;  // the answer is read up to the limit; the transfer stops there
  }
  body->append(data, len);
  return len;
}

UrlError::Reason reasonOf(CURLcode rc) {
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS: return UrlError::Reason::TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL: return UrlError::Reason::UnsupportedScheme;
    case CURLE_PEER_FAILED_VERIFICATION: return UrlError::Reason::UnknownAuthority;
    case CURLE_OPERATION_TIMEDOUT: return UrlError::Reason::Timeout;
    default: return UrlError::Reason::Other;
  }
}

// The transport's text in the words the retry rule reads (see ipgeo::ShouldRetry).
std::string transportText(CURLcode rc, const char* detail, long maxRedirs) {
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS: return "stopped after " + std::to_string(maxRedirs) + " redirects";
    case CURLE_UNSUPPORTED_PROTOCOL: return std::string("unsupported protocol scheme: ") + detail;
    case CURLE_PEER_FAILED_VERIFICATION: return std::string("x509: certificate signed by unknown authority: ") + detail;
    default: return detail[0] != 0 ? std::string(detail) : std::string(curl_easy_strerror(rc));
  }
}

}  // namespace

std::string ServiceError::String() const {
  return "code [" + std::to_string(Code) + "] type [" + Type + "] info [" + Info + "]";
}

std::string UrlError::Message() const { return op_ + " \"" + url_ + "\": " + message_; }

bool SecureOrLoopback(std::string_view url) {
  auto u = splitUrl(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && isLoopbackHost(u->host);
}

// Up to kMaxConnections easy handles; each keeps its own connection alive between requests.
struct Client::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CURL*> idle;
  int made = 0;

  CURL* acquire() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !idle.empty() || made < kMaxConnections; });
    if (!idle.empty()) {
      CURL* h = idle.back();
      idle.pop_back();
      return h;
    }
    ++made;
    lk.unlock();
    CURL* h = curl_easy_init();
    if (h == nullptr) {
      std::lock_guard g(mu);
      --made;
      cv.notify_one();
    }
    return h;
  }
  void release(CURL* h) {
    std::lock_guard lk(mu);
    idle.push_back(h);
    cv.notify_one();
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Client::Client(std::string endpoint, std::string accessKey)
    : endpoint_(std::move(endpoint)), accessKey_(std::move(accessKey)), pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

errors::Result<std::shared_ptr<Client>> Client::New(std::string endpoint, std::string accessKey) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  auto u = splitUrl(endpoint);
  if (!u || (u->scheme != "http" && u->scheme != "https"))
    return std::unexpected(errors::NoTrace("ipstack.NewClient", errors::K::Invalid, "endpoint", endpoint, "reason",
                                           "not an http or https URL"));
  if (!SecureOrLoopback(endpoint))
    return std::unexpected(errors::NoTrace("ipstack.NewClient", errors::K::Invalid, "endpoint", endpoint, "reason",
                                           "the access key is sent only over https or to a loopback host"));
  globalInit();
  std::shared_ptr<Client> c(new Client(std::move(endpoint), std::move(accessKey)));
  c->loopbackHttp_ = u->scheme == "http";
  return c;
}

errors::Result<Response> DecodeResponse(std::string_view body) {
  try {
    if (!eth::jsonDepthWithin(body)) throw std::runtime_error("json: " + eth::nestingError());
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) throw std::runtime_error("json: cannot read the answer as an object");
    Response r;
    if (auto it = j.find("success"); it != j.end() && it->is_boolean()) r.Success = it->get<bool>();
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("json: cannot read error as an object");
      ServiceError e;
      if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) e.Code = c->get<int64_t>();
      e.Type = text(*it, "type");
      e.Info = text(*it, "info");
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
  const std::string query = "?access_key=" + accessKey_ + "&hostname=1&language=en&output=json";
  CURL* h = pool_->acquire();
  if (h == nullptr) return std::unexpected(fail(errors::Str("curl: cannot make a handle")));
  struct Back {
    Pool* p;
    CURL* h;
    ~Back() { p->release(h); }
  } back{pool_.get(), h};

  // The address is outside input: it is percent-encoded so that it can only name a path segment.
  char* esc = curl_easy_escape(h, ip.data(), static_cast<int>(ip.size()));
  std::string path = "/" + std::string(esc ? esc : "");
  curl_free(esc);
  const std::string url = endpoint_ + path + query;
  const std::string shown = endpoint_ + path + "?access_key=&hostname=1&language=en&output=json";

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0)
    return std::unexpected(
        fail(std::make_shared<UrlError>("Get", shown, "context deadline exceeded", UrlError::Reason::Timeout)));

  constexpr long kMaxRedirs = 10;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirs);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, loopbackHttp_ ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool truncated = rc == CURLE_WRITE_ERROR && body.size() >= kMaxBodyBytes;
  if (rc != CURLE_OK && !truncated) {
    return std::unexpected(
        fail(std::make_shared<UrlError>("Get", shown, transportText(rc, errbuf, kMaxRedirs), reasonOf(rc))));
  }
  auto resp = DecodeResponse(body);
  if (!resp) return std::unexpected(fail(resp.error(), "http_status_code", static_cast<int64_t>(status), "body", body));
  if (status != 200 || resp->Error) {
    ServiceError se = resp->Error.value_or(ServiceError{});
    return std::unexpected(fail("reason", resp->Error ? se.String() : std::string(), "http_status_code",
                                static_cast<int64_t>(status)));
  }
  return resp;
}

}  // namespace vyn::ipgeo::ipstack
