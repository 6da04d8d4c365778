#pragma once
// Metrics of the daemon: collection switched on for the process and, when asked, every metric exported to
// InfluxDB every 10 s under the prefix "vynhubd.", with process metrics collected every 3 s.
#include <map>
#include <string>

#include "src/server/config/config.hpp"

namespace vyn::server {

inline constexpr const char* kMetricsPrefix = "vynhubd.";

// Comma-separated key=value pairs; items that are not one key and one value are ignored.
std::map<std::string, std::string> parseInfluxTags(const std::string& text);

// Turns collection on or off; with InfluxDB export on, starts the reporter and the process collector, which
// run until the process ends.
void MetricsCollector(const config::VynServerConfig& cfg);

}  // namespace vyn::server
