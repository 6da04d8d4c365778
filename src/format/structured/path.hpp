#pragma once
// Path: the address of a node in a tree, one text segment per step (a map key, or a list index in decimal).
// The text form escapes each segment as in RFC 6901 ("~" -> "~0", "/" -> "~1") and puts the separator in
// front of it. A path may be unset (no list at all): it then acts as the empty path except in CommonRoot.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::format::structured {

using SegmentCodec = std::function<std::string(std::string_view)>;

class Path {
 public:
  Path() = default;  // unset
  Path(std::vector<std::string> segs) : segs_(std::move(segs)) {}
  Path(std::initializer_list<std::string> segs) : segs_(std::vector<std::string>(segs)) {}

  static Path Empty() { return Path(std::vector<std::string>{}); }

  bool IsSet() const { return segs_.has_value(); }
  bool IsEmpty() const { return !segs_ || segs_->empty(); }
  std::size_t size() const { return segs_ ? segs_->size() : 0; }
  const std::string& operator[](std::size_t i) const { return (*segs_)[i]; }
  const std::vector<std::string>& Segments() const;

  // The first n segments (a set path).
  Path Prefix(std::size_t n) const;

  std::string Format(std::string_view sep = "/") const;
  std::string FormatEnc(const SegmentCodec& enc, std::string_view sep = "/") const;
  std::string String() const { return Format(); }
  std::string MarshalText() const { return Format(); }
  void UnmarshalText(std::string_view text);

  Path CopyAppend(std::initializer_list<std::string_view> segs) const;
  Path CopyAppend(const std::vector<std::string>& segs) const;
  bool Contains(const Path& other) const;
  bool StartsWith(const Path& other) const { return Contains(other); }
  bool Equals(const Path& other) const { return size() == other.size() && Contains(other); }
  Path CommonRoot(const Path& other) const;
  Path Clone() const { return *this; }
  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::optional<std::vector<std::string>> segs_;
};

// The RFC 6901 segment encoder and decoder.
std::string EncodeSegment(std::string_view s);
std::string DecodeSegment(std::string_view s);

Path ParsePath(std::string_view text, std::string_view sep = "/");
Path ParsePathDec(const SegmentCodec& dec, std::string_view text, std::string_view sep = "/");

}  // namespace vyn::format::structured
