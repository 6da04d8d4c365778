#pragma once
// The message reader of the clients that read a byte stream (IPC, standard streams): the stream carries JSON
// values one after the other, and the reader cuts it into messages. Kept apart from the clients so that the
// reader can be tried alone, with hostile streams.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "eth/rpc/json_scan.hpp"

namespace eth::rpc {

// Concatenated JSON values: a message is an object or an array (a response or a batch of them), found by its
// brackets as it arrives, in one pass however it is cut, and bounded in size and in nesting (values nested at
// most kMaxDepth deep within it, as scanStream counts). Blanks may stand between messages; anything else there
// is invalid.
class JsonFramer {
 public:
  static constexpr int kMaxDepth = 128;
  enum class Step { Ok, Invalid, TooLarge };
  explicit JsonFramer(size_t maxMessage) : max_(maxMessage) {}

  // Adds input and hands out every complete message, in order. On Invalid or TooLarge what was held is let go
  // (the messages handed out before it stand) and the next input is read as the start of a message.
  Step add(std::string_view chunk, const std::function<void(std::string_view)>& each);
  size_t max() const { return max_; }
  // The bytes held of a message not yet complete.
  size_t held() const { return in_.size(); }

 private:
  Step drop(Step why);

  size_t max_;
  std::string in_;
  BracketExtent extent_;
};

}  // namespace eth::rpc
