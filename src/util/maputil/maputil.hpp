#pragma once
// Copies of text-keyed maps of dynamic values.
#include <memory>

#include "src/errors/value.hpp"

namespace vyn::util::maputil {

using errors::Map;
using errors::MapPtr;

// A new map with the same entries (values shared, not copied); an absent map gives an empty map.
inline MapPtr Copy(const MapPtr& m) { return m ? std::make_shared<Map>(*m) : std::make_shared<Map>(); }

}  // namespace vyn::util::maputil
