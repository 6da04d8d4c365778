/*
 * Turns a location record into a map or JSON text and derives the serving region from a continent
 * code and coordinates. The two exports list the same keys separately, so a new field must be
 * added to both. The fallback record and the unavailable error are single shared objects.
 */
#include "src/ipgeo/location.hpp"

#include <nlohmann/json.hpp>

namespace vyn::ipgeo {

errors::Result<errors::Map> LocationProps::AsMap() const {
  errors::Map m;
  m["location"] = Location;
  m["country_code"] = CountryCode;
  m["country_name"] = CountryName;
  m["continent_code"] = ContinentCode;
  m["continent_name"] = ContinentName;
  m["region_code"] = RegionCode;
  m["region_name"] = RegionName;
  m["connection_type"] = ConnectionType;
  m["latitude"] = Latitude;
  m["longitude"] = Longitude;
  m["city"] = City;
  m["zip"] = ZIP;
  return m;
}

std::string LocationProps::JSON() const {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json j;
  j["location"] = Location;
  j["country_code"] = CountryCode;
  j["country_name"] = CountryName;
  j["continent_code"] = ContinentCode;
  j["continent_name"] = ContinentName;
  j["region_code"] = RegionCode;
  j["region_name"] = RegionName;
  j["connection_type"] = ConnectionType;
  j["latitude"] = Latitude;
  j["longitude"] = Longitude;
  j["city"] = City;
  j["zip"] = ZIP;
  return j.dump();
}

const LocationProps& UnknownLocationProps() {
  static const LocationProps p{.Location = std::string(kUnknownLocation)};
  return p;
}

// Values on a threshold fall to the east or south: "EU" at latitude 49 and longitude 5 gives
// "eu-east-south".
Location RegionOf(std::string_view cc, double lat, double lon) {
  if (cc == "EU") {
    if (lon < 5) return lat > 49 ? "eu-west-north" : "eu-west-south";
    return lat > 49 ? "eu-east-north" : "eu-east-south";
  }
  if (cc == "AF") return lon < 5 ? "eu-west-south" : "eu-east-south";
  if (cc == "AS") return "as-east";
  if (cc == "NA") {
    if (lon < -98) return lat > 39 ? "na-west-north" : "na-west-south";
    return lat > 39 ? "na-east-north" : "na-east-south";
  }
  if (cc == "OC") return "au-east";
  if (cc == "SA") return "na-east-south";
  return "na-west-north";
}

const errors::Err& ServiceNotAvailable() {
  // Built once, so callers can compare a returned error with this one.
  static const errors::Err e = errors::NoTrace(errors::K::Invalid, errors::Str("Geo Location Lookup service not available"));
  return e;
}

}  // namespace vyn::ipgeo
