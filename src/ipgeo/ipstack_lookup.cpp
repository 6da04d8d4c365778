// The web-service lookup: the cache in front of ipstack::Client. FindLocation makes one attempt within
// "timeout"; FindLocationProps retries transient failures (transport errors, 5xx answers) within
// "retry_timeout", waiting "wait_between_retries" between attempts. Answers that say the request itself is
// wrong (a rejected key, a 4xx status, an undecodable body) end the lookup at once.
#include <thread>

#include "src/ipgeo/ipstack/client.hpp"
#include "src/ipgeo/lookup.hpp"
#include "src/log/log.hpp"

namespace vyn::ipgeo {
namespace {

log::Log& lg() {
  static log::Log& l = log::Get("/tamrin/ipgeo");
  return l;
}

// The transport error at the root of a Check failure, or null when the service answered.
errors::Err transportError(const errors::Err& e) {
  // Follows the causes down to the innermost error. A record without a cause, such as a bad
  // status, means the service replied; so does a root that is not a UrlError, such as a decode
  // failure. On a match the whole chain is returned, not just its root.
  errors::Err root = e;
  while (auto rec = errors::asError(root)) {
    if (!rec->Cause()) return nullptr;
    root = rec->Cause();
  }
  return dynamic_cast<const ipstack::UrlError*>(root.get()) ? e : nullptr;
}

// Gives 0 when no status was recorded, as after a transport failure. Both integer types are tried
// because a field can hold either.
int64_t statusOf(const errors::Err& e) {
  auto rec = errors::asError(e);
  if (!rec) return 0;
  auto v = rec->Field("http_status_code");
  if (auto* i = v.getIf<int64_t>()) return *i;
  if (auto* u = v.getIf<uint64_t>()) return static_cast<int64_t>(*u);
  return 0;
}

class IpStackLookup final : public LocationLookup {
 public:
  IpStackLookup(LookupCache cache, std::shared_ptr<ipstack::Client> client, IPStackGeoConfig conf)
      : cache_(std::move(cache)), client_(std::move(client)), conf_(std::move(conf)) {}

  errors::Err Close() override { return nullptr; }

  errors::Result<Found<Location>> FindLocation(std::string_view ip) override {
    // Fetches the full record although only Location is returned, so both lookup methods put the
    // same kind of value in the shared cache.
    auto r = cache_.lookup(ip, [&](const std::string& a) { return request(a, false, conf_.Timeout.duration()); });
    if (!r) return std::unexpected(r.error());
    return Found<Location>{r->value.Location, r->cached};
  }

  errors::Result<Found<LocationProps>> FindLocationProps(std::string_view ip) override {
    return cache_.lookup(ip, [&](const std::string& a) { return request(a, true, conf_.RetryTimeout.duration()); });
  }

 private:
  errors::Result<LocationProps> request(const std::string& ip, bool retry, std::chrono::nanoseconds timeout) const {
    // One deadline covers all attempts and the waits between them. With 5 s in total and a 500 ms
    // wait, a first attempt that fails after 1 s leaves 3.5 s for the second.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto resp = client_->Check(deadline, ip);
      if (resp) {
        LocationProps p;
        // The region is worked out from the continent and coordinates; the other fields are copied
        // from the answer.
        p.Location = RegionOf(resp->ContinentCode, resp->Latitude, resp->Longitude);
        p.ContinentCode = resp->ContinentCode;
        p.ContinentName = resp->ContinentName;
        p.CountryCode = resp->CountryCode;
        p.CountryName = resp->CountryName;
        p.RegionCode = resp->RegionCode;
        p.RegionName = resp->RegionName;
        p.City = resp->City;
        p.ZIP = resp->Zip;
        p.Latitude = resp->Latitude;
        p.Longitude = resp->Longitude;
        return p;
      }
      const errors::Err& err = resp.error();
      // A transport failure passes status 0 and an error; a failed reply passes its status and
      // null.
      if (retry && ShouldRetry(deadline, statusOf(err), transportError(err))) {
        // The wait is cut at the deadline: failing at 4.8 s of 5 s, it wakes at 5 s, not 5.3 s.
        const auto wake = std::min(deadline, std::chrono::steady_clock::now() + conf_.WaitBetweenRetries.duration());
        std::this_thread::sleep_until(wake);
        // With no time left, the last attempt's error is returned; another Check would replace it
        // with a mere timeout.
        if (std::chrono::steady_clock::now() >= deadline)
          return std::unexpected(errors::E("ipgeo.FindLocation", err, "ip", ip));
        lg().Info("retrying ip geo lookup", "ip", ip);
        continue;
      }
      lg().Warn("failed to lookup geo location", "error", errors::NoTraceText(err), "ip", ip);
      return std::unexpected(errors::E("ipgeo.FindLocation", err, "ip", ip));
    }
  }

  LookupCache cache_;
  std::shared_ptr<ipstack::Client> client_;
  IPStackGeoConfig conf_;
};

}  // namespace

errors::Result<std::shared_ptr<LocationLookup>> NewIpStackLookup(const GeoServiceConfig& conf, LookupCache cache) {
  // A missing key is only logged, and the lookup is still made.
  if (conf.IPStack.APIKey.empty()) lg().Warn("geo_service_api_key not configured");
  // Covers a config whose endpoint was left empty, for instance when InitDefaults was not applied.
  std::string endpoint = conf.IPStack.Endpoint.empty() ? std::string(ipstack::kDefaultEndpoint) : conf.IPStack.Endpoint;
  auto client = ipstack::Client::New(std::move(endpoint), conf.IPStack.APIKey);
  if (!client) return std::unexpected(client.error());
  return std::make_shared<IpStackLookup>(std::move(cache), std::move(*client), conf.IPStack);
}

}  // namespace vyn::ipgeo
