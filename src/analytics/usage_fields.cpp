/*
 * Adds geolocation and user-agent fields to a usage row. Both Add functions take the same path:
 * they use the input field only when it holds text, derive named values from it, and copy into the
 * row those the caller listed. Geolocation values come from the lookup's record and get an "ip_"
 * prefix, while user-agent values are worked out by UserAgentFields from the parser's result and
 * keep their names. An absent input, a failed lookup or an unknown output name just leaves fields
 * out and is not an error.
 */
#include "src/analytics/usage_fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "src/log/log.hpp"

namespace vyn::analytics {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool containsFold(std::string_view s, std::string_view part) {
  // The casts matter: std::tolower is undefined for negative arguments, which bytes from 0x80 up
  // would become where char is signed.
  auto it = std::search(s.begin(), s.end(), part.begin(), part.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  return it != s.end();
}

// Reads the leading digits and ignores what follows them. Empty, non-numeric and overflowing texts
// all give 0.
int64_t number(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

// Going through integers fills in absent parts: "13" with an empty minor gives "13.0", and two
// empty texts give "0.0".
std::string majorMinor(const std::string& major, const std::string& minor) {
  return std::to_string(number(major)) + "." + std::to_string(number(minor));
}

}  // namespace

const std::vector<std::string>& DefaultIpOutputFields() {
  // Built on the first call and kept for the life of the process, so callers may hold on to the
  // reference.
  static const std::vector<std::string> f = {"continent_code", "continent_name", "country_code", "country_name", "region_code",
                                             "region_name",    "city",           "zip",          "latitude",     "longitude"};
  return f;
}

const std::vector<std::string>& DefaultUaOutputFields() {
  static const std::vector<std::string> f = {"ua_device_type", "ua_browser_name", "ua_browser_version", "ua_os_name",
                                             "ua_os_version",  "ua_os_platform",  "ua_is_bot"};
  return f;
}

double TruncateDecimals(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  // In fixed notation the largest double has 309 integer digits and the tiniest ones need fewer
  // than 350 characters, so every finite value fits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);  // shortest digits, no exponent
  if (ec != std::errc()) return v;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t dot = text.find('.');
  // A value with no more decimals than allowed is returned as it came, so 0.3 and 1e21 keep their
  // exact bits.
  if (dot == std::string_view::npos || text.size() - dot - 1 <= static_cast<size_t>(decimals)) return v;
  text = text.substr(0, dot + 1 + static_cast<size_t>(decimals));
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  // -1e-12 is cut to "-0.000000000", which parses as negative zero; that compares equal to 0 and
  // is replaced by plain zero.
  return out == 0 ? 0.0 : out;  // no negative zero
}

errors::Err AddGeoFields(Row& row, ipgeo::LocationLookup& lookup, const std::string& inputField,
                         const std::vector<std::string>& outputFields) {
  auto in = row.find(inputField);
  if (in == row.end() || !in->second.text()) return nullptr;
  auto found = lookup.FindLocationProps(*in->second.text());
  if (!found) {
    log::Get("/tamrin/analytics").Warn("failed to find ip address", "error", errors::NoTraceText(found.error()));
    return nullptr;
  }
  auto m = found->value.AsMap();
  // The only error this function returns: the lookup succeeded but its record cannot be read as a
  // map.
  if (!m) return errors::E("add geo fields", errors::K::Internal, errors::Str("internal error - should not happen: " + errors::message(m.error())));
  for (const auto& f : outputFields) {
    auto it = m->find(f);
    if (it == m->end()) continue;
    // A value that is neither a double nor a text is left out. A row field that already has the
    // prefixed name is overwritten.
    if (const double* d = it->second.getIf<double>()) row["ip_" + f] = Value(TruncateDecimals(*d, 9));
    else if (const std::string* s = it->second.getIf<std::string>()) row["ip_" + f] = Value(*s);
  }
  return nullptr;
}

std::map<std::string, std::string> UserAgentFields(const useragent::Parser& parser, std::string_view ua) {
  const useragent::Client c = parser.Parse(ua);
  const std::string& dev = c.device.family;
  const std::string& os = c.os.family;
  // The bot test comes first and overrides both platform and kind, so a crawler that imitates a
  // phone is still reported as a bot.
  const bool bot = dev == "Spider" || containsFold(c.agent.family, "bot") || containsFold(c.agent.family, "crawler") ||
                   containsFold(c.agent.family, "spider");

  // The first match wins, so narrow names precede wide ones: "Windows Phone" also contains
  // "Windows" and would otherwise end up there. The iOS branch serves device families other than
  // the three exact names above it, and looks for "iPad" in the raw text.
  std::string platform = "Unknown";
  if (bot) platform = "Bot";
  else if (dev == "iPhone" || dev == "iPad" || dev == "iPod") platform = dev;
  else if (contains(os, "Windows Phone")) platform = "WindowsPhone";
  else if (contains(os, "Windows")) platform = "Windows";
  else if (os == "Mac OS X" || os == "Mac OS") platform = "Mac";
  else if (os == "iOS") platform = contains(ua, "iPad") ? "iPad" : "iPhone";
  else if (os == "Android") platform = "Android";
  else if (os == "Chrome OS") platform = "ChromeOS";
  else if (contains(os, "BlackBerry")) platform = "BlackBerry";
  else if (contains(dev, "PlayStation") || contains(os, "PlayStation")) platform = "PlayStation";
  else if (contains(dev, "Xbox") || contains(os, "Xbox")) platform = "Xbox";
  else if (contains(dev, "Nintendo") || contains(os, "Nintendo")) platform = "Nintendo";
  else if (os == "Linux" || os == "Ubuntu" || os == "Debian" || os == "Fedora" || os == "FreeBSD" || os == "OpenBSD" ||
           os == "NetBSD" || os == "Solaris" || os == "Red Hat" || os == "SUSE" || os == "Mint" || os == "CentOS")
    platform = "Linux";

  // Order matters here too. The tv tests run before the tablet test, because an Android text
  // without "Mobile" counts as a tablet and would claim Android televisions.
  std::string kind = "unknown";
  if (bot) kind = "bot";
  else if (platform == "PlayStation" || platform == "Xbox" || platform == "Nintendo") kind = "console";
  else if (containsFold(dev, "TV") || containsFold(ua, "SmartTV") || containsFold(ua, "SMART-TV") || contains(ua, "CrKey") ||
           contains(ua, "Roku") || contains(ua, "AppleTV") || (os == "Tizen" && containsFold(ua, "TV")))
    kind = "tv";
  else if (platform == "iPad" || containsFold(dev, "Tablet") || contains(dev, "Kindle") || (platform == "Android" && !contains(ua, "Mobile")))
    kind = "tablet";
  else if (platform == "iPhone" || platform == "iPod" || platform == "Android" || platform == "WindowsPhone" ||
           platform == "BlackBerry" || contains(dev, "Smartphone") || contains(dev, "Feature Phone"))
    kind = "phone";
  else if (platform == "Windows" || platform == "Mac" || platform == "Linux" || platform == "ChromeOS")
    kind = "computer";

  return {{"ua_device_type", kind},
          {"ua_browser_name", c.agent.family},
          {"ua_browser_version", majorMinor(c.agent.major, c.agent.minor)},
          {"ua_os_name", os},
          {"ua_os_version", majorMinor(c.os.major, c.os.minor)},
          {"ua_os_platform", platform},
          {"ua_is_bot", bot ? "true" : "false"}};
}

void AddUserAgentFields(Row& row, const useragent::Parser& parser, const std::string& inputField,
                        const std::vector<std::string>& outputFields) {
  auto in = row.find(inputField);
  if (in == row.end() || !in->second.text()) return;
  const auto fields = UserAgentFields(parser, *in->second.text());
  // Names that UserAgentFields does not produce are skipped. The bot flag arrives as the text
  // "true" or "false", not as a boolean Value.
  for (const auto& f : outputFields)
    if (auto it = fields.find(f); it != fields.end()) row[f] = Value(it->second);
}

}  // namespace vyn::analytics
