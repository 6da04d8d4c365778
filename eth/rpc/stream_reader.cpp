/*
 * Cuts a byte stream into JSON messages by buffering input, finding where the brackets close, and
 * checking that stretch before handing it out.
 */
#include "eth/rpc/stream_reader.hpp"

#include <cctype>
#include <optional>

namespace eth::rpc {

JsonFramer::Step JsonFramer::add(std::string_view chunk, const std::function<void(std::string_view)>& each) {
  in_.append(chunk);
  for (;;) {
    size_t start = 0;
    while (start < in_.size() && std::isspace(static_cast<unsigned char>(in_[start]))) ++start;
    in_.erase(0, start);  // blanks lie only between messages: a message started keeps its bracket first
    if (in_.empty()) return Step::Ok;
    if (in_[0] != '{' && in_[0] != '[') return drop(Step::Invalid);
    const std::optional<size_t> len = extent_.find(in_);
    if (!len) return in_.size() > max_ ? drop(Step::TooLarge) : Step::Ok;
    if (*len > max_) return drop(Step::TooLarge);
    extent_.reset();
    size_t n = 0;
    // Matching brackets are not enough: {"id" 1} has an extent but fails this scan.
    if (scanStream(std::string_view(in_).substr(0, *len), n, kMaxDepth) != ScanState::Complete || n != *len)
      return drop(Step::Invalid);
    // The view points into in_, so it is valid only until the erase below.
    each(std::string_view(in_).substr(0, *len));
    in_.erase(0, *len);
  }
}

JsonFramer::Step JsonFramer::drop(Step why) {
  in_.clear();
  extent_.reset();
  return why;
}

}  // namespace eth::rpc
