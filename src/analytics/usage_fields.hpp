#pragma once
// Fields a usage row gains from its client: geolocation ("ip_" + field of the geolocation record) and
// user-agent details ("ua_device_type", "ua_browser_name", "ua_browser_version", "ua_os_name",
// "ua_os_version", "ua_os_platform", "ua_is_bot").
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/analytics/useragent/parser.hpp"
#include "src/analytics/value.hpp"
#include "src/errors/errors.hpp"
#include "src/ipgeo/lookup.hpp"

namespace vyn::analytics {

// The defaults of a usage definition.
const std::vector<std::string>& DefaultIpOutputFields();  // continent_code ... longitude
const std::vector<std::string>& DefaultUaOutputFields();  // the seven "ua_" fields, in the order above

// The value with its decimal digits after the `decimals`-th cut off (toward zero), reading the value as
// its shortest decimal text: 37.7510000004 gives 37.751, -0.1234567891 gives -0.123456789.
double TruncateDecimals(double v, int decimals = 9);

// When the input field holds a text, looks it up and adds "ip_" + name for each output field the record
// has, floats truncated to 9 decimals. A failed lookup is logged ("failed to find ip address") and adds
// nothing.
errors::Err AddGeoFields(Row& row, ipgeo::LocationLookup& lookup, const std::string& inputField,
                         const std::vector<std::string>& outputFields);

// The seven user-agent fields of a user-agent text: device kind ("computer", "phone", "tablet", "tv",
// "console", "bot", "unknown"), browser name and "major.minor" version, operating system name and version,
// platform ("Windows", "Mac", "Linux", "ChromeOS", "Android", "iPhone", "iPad", "iPod", "WindowsPhone",
// "BlackBerry", "PlayStation", "Xbox", "Nintendo", "Bot", "Unknown") and "true"/"false" for known crawlers.
std::map<std::string, std::string> UserAgentFields(const useragent::Parser& parser, std::string_view userAgent);

// When the input field holds a text, adds those of the output fields that are user-agent fields.
void AddUserAgentFields(Row& row, const useragent::Parser& parser, const std::string& inputField,
                        const std::vector<std::string>& outputFields);

}  // namespace vyn::analytics
