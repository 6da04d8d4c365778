#pragma once
// The geolocation record of an IP address and the coarse serving region derived from it.
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"

namespace vyn::ipgeo {

// The name of a serving region ("eu-west-north", "as-east", ...) or "unknown".
using Location = std::string;

inline constexpr std::string_view kUnknownLocation = "unknown";

struct LocationProps {
  ipgeo::Location Location;    // "location"
  std::string CountryCode;     // "country_code"
  std::string CountryName;     // "country_name"
  std::string ContinentCode;   // "continent_code"
  std::string ContinentName;   // "continent_name"
  std::string RegionCode;      // "region_code"
  std::string RegionName;      // "region_name"
  std::string ConnectionType;  // "connection_type"
  double Latitude = 0;         // "latitude"
  double Longitude = 0;        // "longitude"
  std::string City;            // "city"
  std::string ZIP;             // "zip"

  // The record as a map under the keys above (texts and 64-bit floats).
  errors::Result<errors::Map> AsMap() const;
  // The JSON object, keys in field order.
  std::string JSON() const;
  friend bool operator==(const LocationProps&, const LocationProps&) = default;
};

// Location "unknown", every other field empty or zero: what a failed lookup stands for.
const LocationProps& UnknownLocationProps();

// The serving region of a continent code (exact, upper case) and coordinates; thresholds are strict and a
// coordinate that is not a number fails every comparison. Unknown codes give "na-west-north".
Location RegionOf(std::string_view continentCode, double latitude, double longitude);

// Kind Invalid, no stack: "Geo Location Lookup service not available".
const errors::Err& ServiceNotAvailable();

}  // namespace vyn::ipgeo
