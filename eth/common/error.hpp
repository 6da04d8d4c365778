#pragma once
// The chain library's error: the exact text callers match (the texts standard clients parse, where they do), an
// optional JSON-RPC code and optional data (revert data of a failed call).
#include <expected>
#include <string>
#include <utility>

#include "eth/common/bytes.hpp"

namespace eth {

struct Error {
  std::string message;
  int code = 0;  // JSON-RPC error code where one applies, else 0
  Bytes data;    // e.g. the revert data of "execution reverted"

  Error() = default;
  Error(std::string m, int c = 0, Bytes d = {}) : message(std::move(m)), code(c), data(std::move(d)) {}
  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error(std::move(message), code));
}

}  // namespace eth
