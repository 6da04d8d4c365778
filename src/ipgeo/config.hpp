#pragma once
// Settings of a geolocation lookup. Callers make a config, apply InitDefaults, then overlay what the user
// gave (Overlay: JSON keys matched exactly, else without regard to letter case; durations as duration texts
// such as "2s" or "500ms", or numbers of seconds).
//
//   {"type": "ipstack", "ipstack": {"api_key": "...", "timeout": "2s"}, "cache": {"size": 10000}}
//   {"type": "local", "local": {"db_file": "/var/lib/geo/city.mmdb"}}
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "src/errors/errors.hpp"
#include "src/format/duration/duration.hpp"

namespace vyn::ipgeo {

using format::duration::Spec;

struct LocalGeoConfig {
  std::string DBFile;  // "db_file": path of the database file (.mmdb, .csv, optionally .gz)
  void InitDefaults() {}
};

struct IPStackGeoConfig {
  std::string APIKey;        // "api_key": access key of the web service
  Spec Timeout;              // "timeout": deadline of a lookup without retries (2 s)
  Spec RetryTimeout;         // "retry_timeout": deadline of a lookup with retries, all attempts (5 s)
  Spec WaitBetweenRetries;   // "wait_between_retries" (500 ms)
  std::string Endpoint;      // "endpoint": scheme and host of the service (https://api.ipstack.com)
  void InitDefaults();
};

struct GeoServiceCacheConfig {
  bool Enabled = false;  // "enabled" (true)
  int Size = 0;          // "size": entries (10000)
  Spec MaxAge;           // "max_age" (24 h)
  void InitDefaults();
  // Size when enabled, else 0.
  int EnabledSize() const { return Enabled ? Size : 0; }
};

struct GeoServiceConfig {
  std::string Type;  // "type": "ipstack" or "local" ("ipstack")
  LocalGeoConfig Local;
  IPStackGeoConfig IPStack;
  GeoServiceCacheConfig Cache;

  // Type, the ipstack durations and endpoint, and the cache values; api_key and local stay as they are.
  void InitDefaults();
  // Sets the members present in a JSON object. Fails (Invalid, op "decode geo service config") on a
  // member of the wrong type or a duration that does not read.
  errors::Err Overlay(const nlohmann::json& j);
  // The settings as JSON, the access key left out: the form shown in errors and logs.
  std::string Redacted() const;
};

}  // namespace vyn::ipgeo
