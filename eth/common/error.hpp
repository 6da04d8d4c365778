#pragma once
// The chain library's error: the exact text callers match (the texts standard clients parse, where they do), an
// optional JSON-RPC code, optional data (revert data of a failed call), and a kind for code that branches on
// what went wrong. Code tests the kind, never the text: the text is for people and for outside clients.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "eth/common/bytes.hpp"

namespace eth {

enum class ErrorKind : uint8_t {
  None,             // nothing a caller branches on
  Timeout,          // a deadline passed ("i/o timeout")
  Stopped,          // the component has been stopped ("blockchain is stopped")
  FutureBlock,      // a block's time lies ahead of the clock ("block in the future")
  UnknownAncestor,  // a block's parent is not known ("unknown ancestor")
  GasLimitReached,  // the block has no gas left for a transaction ("gas limit reached")
  NonceTooHigh,     // a transaction's nonce is ahead of its sender's ("nonce too high")
  ValueTooLarge,    // an RLP value runs past the end of its input
  InvalidResponse,  // a JSON-RPC answer that is not a response object
  NotFound,         // a file that does not exist ("no such file or directory")
  MachineFault,     // this machine failed (out of memory): no verdict on the input, the work may be retried
  Underway,         // a call ended before the work it started (a sent transaction): the error says what goes on
};

// What became of a request to another process that failed, where its transport can tell.
enum class Delivery : uint8_t {
  Unknown,     // not told: no request failed, or its transport does not say (an answer that came is one)
  NotSent,     // nothing of the request left this process: no connection was made, nothing was written
  Unanswered,  // written, and no complete answer came (a time limit, a closed connection, an abort): the other
               // side may act on it all the same, and later than the caller stopped waiting
};

struct Error {
  std::string message;
  int code = 0;  // JSON-RPC error code where one applies, else 0
  Bytes data;    // e.g. the revert data of "execution reverted"
  ErrorKind kind = ErrorKind::None;
  Delivery delivery = Delivery::Unknown;

  Error() = default;
  Error(std::string m, int c = 0, Bytes d = {}) : message(std::move(m)), code(c), data(std::move(d)) {}
  Error(ErrorKind k, std::string m) : message(std::move(m)), kind(k) {}
  const std::string& what() const { return message; }
  bool is(ErrorKind k) const { return kind == k; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

}  // namespace eth
