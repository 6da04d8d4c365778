/*
 * Builds the JSON form of a cache's counters; the size limit and mode are nested under "config",
 * while the maximum age stands beside the counters.
 */
#include "src/util/lru/metrics.hpp"

namespace vyn::util::lru {

jsonutil::Json Metrics::MarshalGeneric() const {
  jsonutil::Json cfg = jsonutil::Json::object();
  cfg["max_items"] = Config.MaxItems;
  if (!Config.Mode.empty()) cfg["mode"] = Config.Mode;
  jsonutil::Json j = jsonutil::Json::object();
  j["added"] = Added;
  j["config"] = std::move(cfg);
  j["errors"] = Errors;
  j["hits"] = Hits;
  if (Config.MaxAge.count() != 0) j["max_age"] = Config.MaxAge.String();
  j["misses"] = Misses;
  j["removed"] = Removed;
  return j;
}

std::string Metrics::MarshalJSON() const {
  auto r = jsonutil::Marshal(MarshalGeneric());
  // An encoding error gives an empty string.
  return r ? *r : std::string();
}

}  // namespace vyn::util::lru
