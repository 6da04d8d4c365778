#pragma once
// Log levels: a signed integer; a message passes a logger when its level is at least the logger's.
#include <string>
#include <string_view>
#include <utility>

#include "src/errors/value.hpp"

namespace vyn::log::core {

enum Level : int {
  InvalidLevel = -1,
  TraceLevel = 0,
  DebugLevel = 1,
  InfoLevel = 2,
  WarnLevel = 3,
  ErrorLevel = 4,
  FatalLevel = 5,
};

// The name of a level ("trace" ... "fatal"); empty for a level without a name.
std::string String(Level l);
// Reads a level name without regard to case ("warning" is warn); an unknown name gives InvalidLevel and
// ErrInvalidLevel.
std::pair<Level, errors::Err> ParseLevel(std::string_view text);
// The error for an unknown level name: "invalid level".
const errors::Err& ErrInvalidLevel();

// JSON form: the name in double quotes.
std::string MarshalLevelJSON(Level l);
// Strips every leading and trailing double quote and reads the rest as a name; on an unknown name returns
// ErrInvalidLevel and leaves l unchanged.
errors::Err UnmarshalLevelJSON(Level& l, std::string_view data);

}  // namespace vyn::log::core
