#pragma once
// IP geolocation: one interface over two sources, the geolocation web service (type "ipstack") and a local
// database file (type "local", see local.hpp), both behind an expiring cache keyed by the address text.
//
//   GeoServiceConfig conf;
//   conf.InitDefaults();
//   if (auto e = conf.Overlay(userJson)) return e;
//   auto lookup = ipgeo::NewLocationLookup(conf);
//   auto found = (*lookup)->FindLocationProps("203.0.113.7");   // found->value, found->cached
//
// A failed lookup stands for UnknownLocationProps(); failures are never cached. All operations may be
// called from several threads at once: the cache serialises only lookups of the same address, so that
// concurrent lookups of one address make one request.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"
#include "src/ipgeo/config.hpp"
#include "src/ipgeo/location.hpp"
#include "src/util/lru/metrics.hpp"

namespace vyn::ipgeo {

template <class T>
struct Found {
  T value;
  bool cached = false;  // answered from the cache without asking the source
};

class LocationLookup {
 public:
  virtual ~LocationLookup() = default;
  // Releases the source.
  virtual errors::Err Close() = 0;
  // The region of the address (the web-service lookup makes it without retries).
  virtual errors::Result<Found<Location>> FindLocation(std::string_view ip) = 0;
  virtual errors::Result<Found<LocationProps>> FindLocationProps(std::string_view ip) = 0;
};

// The shared cache of a lookup ("decoupled" construction: a miss takes the address's own lock).
class LookupCache {
 public:
  using Source = std::function<errors::Result<LocationProps>(const std::string& ip)>;

  // Maximum items EnabledSize(), maximum age MaxAge; either zero or negative: no cache.
  explicit LookupCache(const GeoServiceCacheConfig& conf);
  // Empty address: Invalid error with reason "ip is empty", the source is not asked. A stored record
  // younger than the maximum age comes back with cached true; a source failure is returned and not stored.
  errors::Result<Found<LocationProps>> lookup(std::string_view ip, const Source& source) const;
  util::lru::Metrics CollectMetrics() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Builds the cache, then the lookup of conf.Type: "local" (NewLocalLookup) or "ipstack"
// (NewIpStackLookup). Another type fails with op "read location lookup type"; a failing constructor with
// op "create location lookup" and the failure as cause; both carry the field "config" (access key left out).
errors::Result<std::shared_ptr<LocationLookup>> NewLocationLookup(const GeoServiceConfig& conf);

// The web-service lookup. Fails only for an endpoint that would expose the access key (see
// ipstack::Client); an empty access key is logged as a warning and requests still go out.
errors::Result<std::shared_ptr<LocationLookup>> NewIpStackLookup(const GeoServiceConfig& conf, LookupCache cache);

// The HTTP retry rule: false once the deadline has passed; with a transport error, false for too many
// redirects, an unsupported scheme or an unknown certificate authority, else true; without one, true for a
// status of 0 or of 500 and above except 501.
bool ShouldRetry(std::chrono::steady_clock::time_point deadline, int64_t status, const errors::Err& transportErr);

}  // namespace vyn::ipgeo
