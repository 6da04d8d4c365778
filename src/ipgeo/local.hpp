#pragma once
// The local source of geolocation: a database file on disk, either a MaxMind database (memory-mapped; the
// city layout) or a CSV table of address ranges, optionally gzip-compressed (".gz": decompressed beside
// itself to the path without ".gz"). The extension of the (decompressed) path decides: none or ".mmdb" is
// MaxMind, ".csv" is CSV, anything else is refused.
//
// The database can be replaced while lookups run (Reload): the new one is built outside the lock and
// swapped in; a lookup keeps the database it started with until it returns, and an old database is closed
// only after such lookups end. Records cached from the old database stay until they expire.
//
// CSV layout: a header row naming (in any order, the first column of a name counts) "ip_start", "ip_end",
// "continent", "country", "stateprov", "city", "zipcode", "latitude", "longitude", "connection_type";
// then one inclusive address range per row, IPv4 and IPv6 alike. Rows whose coordinates or addresses do not
// read are left out with a warning.
#include <memory>
#include <shared_mutex>
#include <string>

#include "src/errors/errors.hpp"
#include "src/ipgeo/config.hpp"
#include "src/ipgeo/lookup.hpp"

namespace vyn::ipgeo {

class LocalLookup;

// Loads conf.DBFile and installs the Reload hook for the new lookup. Fails (op "create local lookup") when
// db_file is empty or the first load fails.
errors::Result<std::shared_ptr<LocationLookup>> NewLocalLookup(const LocalGeoConfig& conf, LookupCache cache);

// Reloads the last local lookup made from path; does nothing before one exists. A failed reload is logged
// ("geo_service_local_db_file not updated - invalid db_file") and the lookup keeps its database.
void Reload(const std::string& path);

class LocalLookup final : public LocationLookup, public std::enable_shared_from_this<LocalLookup> {
 public:
  class DB;  // a loaded database; closed when the last user lets go of it

  LocalLookup(LocalGeoConfig conf, LookupCache cache) : conf_(std::move(conf)), cache_(std::move(cache)) {}

  // Drops the database; afterwards lookups fail with ServiceNotAvailable until a reload.
  errors::Err Close() override;
  errors::Result<Found<Location>> FindLocation(std::string_view ip) override;
  errors::Result<Found<LocationProps>> FindLocationProps(std::string_view ip) override;
  bool Ready() const;
  // Loads a database from path and puts it in place of the current one (errors: op "reload local db").
  errors::Err reload(const std::string& path);

 private:
  std::shared_ptr<DB> current() const;

  LocalGeoConfig conf_;
  LookupCache cache_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<DB> db_;
};

// The extension rule of database paths: the text from the last "." of the last path element, dot included;
// "" when that element has no dot (exposed for tests).
std::string DBFileExtension(const std::string& path);

}  // namespace vyn::ipgeo
