#pragma once
// Counters and settings of a cache. Added counts every store, Removed every value that leaves the cache,
// so Added - Removed is the number of entries held; Hits and Misses count lookups, Errors failed
// constructions.
#include <cstdint>
#include <string>

#include "src/format/duration/duration.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::util::lru {

using ConstructionMode = std::string;

// The construction modes of GetOrCreate.
inline const struct {
  ConstructionMode Blocking{"blocking"};      // the constructor runs under the cache's write lock
  ConstructionMode Concurrent{"concurrent"};  // the constructor runs without lock; the last store stays
  ConstructionMode Decoupled{"decoupled"};    // the constructor runs under the key's own lock only
} Modes;

struct CacheConfig {
  int MaxItems = 0;
  format::duration::Spec MaxAge;
  std::string Mode;
};

struct Metrics : public jsonutil::GenericMarshaler {
  std::string Name;  // used only as the span attribute "cache"
  CacheConfig Config;
  int64_t Hits = 0;
  int64_t Misses = 0;
  int64_t Errors = 0;
  int64_t Added = 0;
  int64_t Removed = 0;

  void Hit() { ++Hits; }
  void Miss() { ++Misses; }
  void UnMiss() { --Misses; }
  void Error() { ++Errors; }
  void Add() { ++Added; }
  void Remove() { ++Removed; }

  // {"added":0,"config":{"max_items":100,"mode":"blocking"},"errors":0,"hits":0,"max_age":"10m","misses":0,
  // "removed":0}: keys in alphabetical order, "mode" only when set, "max_age" only when not zero.
  jsonutil::Json MarshalGeneric() const override;
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
};

}  // namespace vyn::util::lru
