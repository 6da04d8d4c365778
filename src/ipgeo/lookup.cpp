/*
 * Builds the configured kind of location lookup, supplies the cache it works through and decides
 * whether a failed request may be repeated. NewLocationLookup creates one cache and hands it to
 * the chosen source, whose queries run inside LookupCache::lookup when the cache needs a value.
 */
#include "src/ipgeo/lookup.hpp"

#include <regex>

#include "src/ipgeo/ipstack/client.hpp"
#include "src/ipgeo/local.hpp"
#include "src/util/httputil/httputil.hpp"
#include "src/util/lru/expiring.hpp"

namespace vyn::ipgeo {

// Held through a shared pointer, so copies of a LookupCache work on the same entries and metrics.
struct LookupCache::Impl {
  util::lru::ExpiringCache<std::string, LocationProps> cache;
};

LookupCache::LookupCache(const GeoServiceCacheConfig& conf) : impl_(std::make_shared<Impl>()) {
  impl_->cache = util::lru::ExpiringCache<std::string, LocationProps>::NewExpiringCache(conf.EnabledSize(),
                                                                                       conf.MaxAge.duration());
  impl_->cache.WithMode(util::lru::Modes.Decoupled).WithName("geo-service");
}

errors::Result<Found<LocationProps>> LookupCache::lookup(std::string_view ip, const Source& source) const {
  if (ip.empty())
    return std::unexpected(errors::E("ipgeo.FindLocation", errors::K::Invalid, "reason", "ip is empty"));
  const std::string key(ip);
  // Set only when the callback runs, so a result with built still false came from the cache and is
  // marked as cached.
  bool built = false;
  auto got = impl_->cache.GetOrCreate(key, [&]() -> errors::Result<LocationProps> {
    built = true;
    return source(key);
  });
  if (!got) return std::unexpected(got.error());
  return Found<LocationProps>{std::move(got->value), !built};
}

util::lru::Metrics LookupCache::CollectMetrics() const { return impl_->cache.CollectMetrics(); }

errors::Result<std::shared_ptr<LocationLookup>> NewLocationLookup(const GeoServiceConfig& conf) {
  LookupCache cache(conf.Cache);
  errors::Result<std::shared_ptr<LocationLookup>> made;
  if (conf.Type == "local") {
    made = NewLocalLookup(conf.Local, cache);
  } else if (conf.Type == "ipstack") {
    made = NewIpStackLookup(conf, cache);
  } else {
    return std::unexpected(errors::E("read location lookup type", errors::K::Invalid, "config", conf.Redacted()));
  }
  if (!made) return std::unexpected(errors::E("create location lookup", made.error(), "config", conf.Redacted()));
  return made;
}

bool ShouldRetry(std::chrono::steady_clock::time_point deadline, int64_t status, const errors::Err& transportErr) {
  // The deadline comes first: once it has passed, no kind of failure is retried.
  if (std::chrono::steady_clock::now() >= deadline) return false;
  if (transportErr) {
    errors::Err root = transportErr;
    // Follows the causes down to the first error that is not a record, since the checks below need
    // the concrete transport error and not its wrappers.
    while (auto rec = errors::asError(root)) {
      if (!rec->Cause()) return true;  // a record without cause: its root is the empty error
      root = rec->Cause();
    }
    // Only a UrlError can rule out a retry, by its text or its reason; any other root error is
    // retried.
    if (auto* u = dynamic_cast<const ipstack::UrlError*>(root.get())) {
      const std::string text = u->Message();
      if (std::regex_search(text, util::httputil::redirectsErrorRe())) return false;
      if (std::regex_search(text, util::httputil::schemeErrorRe())) return false;
      if (u->reason() == ipstack::UrlError::Reason::UnknownAuthority) return false;
    }
    return true;
  }
  // Without a transport error the status decides: 0, 500 and 503 are retried, 404 and 501 are not.
  return status == 0 || (status >= 500 && status != 501);
}

}  // namespace vyn::ipgeo
