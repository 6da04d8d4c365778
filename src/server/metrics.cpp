/*
 * Applies the metrics settings of the server configuration. The process-wide switch is set on each
 * call; the exporter configuration is built only when both collection and InfluxDB export are on.
 * A once flag guards the start of the reporter and the process collector, so a later call can
 * still turn collection on or off but does not start them again.
 */
#include "src/server/metrics.hpp"

#include <memory>
#include <mutex>

#include "eth/metrics/influx.hpp"
#include "eth/metrics/process.hpp"
#include "src/log/log.hpp"

namespace vyn::server {

std::map<std::string, std::string> parseInfluxTags(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t c = text.find(',', start);
    std::string item = text.substr(start, c == std::string::npos ? std::string::npos : c - start);
    size_t eq = item.find('=');
    // Exactly one "=" is required: "host=a,b,c=d=e" yields only host=a. The empty item left by an
    // empty text or a trailing comma is dropped here too, and a repeated key keeps its last value.
    if (eq != std::string::npos && item.find('=', eq + 1) == std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

void MetricsCollector(const config::VynServerConfig& cfg) {
  eth::metrics::setEnabled(cfg.MetricsEnable);
  if (!cfg.MetricsEnable) return;
  auto& lg = log::Default();
  lg.Info("Enabling metrics collection");
  if (!cfg.InfluxdbEnabled) return;
  eth::metrics::InfluxConfig ic;
  ic.tags = parseInfluxTags(cfg.InfluxdbTags.empty() ? "host=localhost" : cfg.InfluxdbTags);
  lg.Info("Enabling metrics export to InfluxDB");
  ic.endpoint = cfg.InfluxdbEndpoint.empty() ? "http://localhost:8086" : cfg.InfluxdbEndpoint;
  ic.database = cfg.InfluxdbDatabaseName.empty() ? "metrics" : cfg.InfluxdbDatabaseName;
  ic.username = cfg.InfluxdbUserName;
  ic.password = cfg.InfluxdbPassword;
  ic.prefix = kMetricsPrefix;
  ic.interval = std::chrono::seconds(10);
  // Both run for the life of the process.
  static std::once_flag once;
  std::call_once(once, [&] {
    // Held through static pointers and not deleted, so no destructor runs for either object at
    // exit.
    static auto* reporter = new eth::metrics::InfluxReporter(eth::metrics::defaultRegistry(), ic, [](const std::string& e) {
      log::Default().Warn("InfluxDB export failed", "error", e);
    });
    reporter->start();
    static auto* process = new eth::metrics::ProcessCollector(eth::metrics::defaultRegistry());
    process->start(std::chrono::seconds(3));
  });
}

}  // namespace vyn::server
