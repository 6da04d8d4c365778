/*
 * Turns paths into text and back, and derives new paths from old ones. Format and ParsePath are
 * FormatEnc and ParsePathDec with the tilde escaping filled in. The deriving methods build a new
 * path and leave their operands alone; UnmarshalText overwrites the path it is called on.
 */
#include "src/format/structured/path.hpp"

namespace vyn::format::structured {

// An unset path yields a shared static empty list, so the returned reference is valid in both
// states.
const std::vector<std::string>& Path::Segments() const {
  static const std::vector<std::string> none;
  return segs_ ? *segs_ : none;
}

Path Path::Prefix(std::size_t n) const {
  const auto& s = Segments();
  return Path(std::vector<std::string>(s.begin(), s.begin() + std::min(n, s.size())));
}

std::string EncodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // One pass from the left: "~01" gives "~1", not "/", because the 0 is consumed with its tilde.
    // Any other tilde stays as it is.
    if (s[i] == '~' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '1')) {
      out += s[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Path::Format(std::string_view sep) const { return FormatEnc(EncodeSegment, sep); }

std::string Path::FormatEnc(const SegmentCodec& enc, std::string_view sep) const {
  if (sep.empty()) sep = "/";
  if (IsEmpty()) return std::string(sep);
  std::string out;
  for (const auto& s : *segs_) {
    out += sep;
    out += enc ? enc(s) : s;
  }
  return out;
}

void Path::UnmarshalText(std::string_view text) { *this = ParsePath(text); }

Path Path::CopyAppend(std::initializer_list<std::string_view> segs) const {
  std::vector<std::string> out = Segments();
  for (auto s : segs) out.emplace_back(s);
  return Path(std::move(out));
}

Path Path::CopyAppend(const std::vector<std::string>& segs) const {
  std::vector<std::string> out = Segments();
  out.insert(out.end(), segs.begin(), segs.end());
  return Path(std::move(out));
}

bool Path::Contains(const Path& other) const {
  // This check also guards the dereference below: an unset path gets past it only when other has
  // no segments.
  if (size() < other.size()) return false;
  for (std::size_t i = 0; i < other.size(); ++i) {
    if ((*segs_)[i] != other[i]) return false;
  }
  return true;
}

Path Path::CommonRoot(const Path& other) const {
  // Unset is neutral here, so a running common root can start from a default Path.
  if (!segs_) return other;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < size() && i < other.size() && (*segs_)[i] == other[i]; ++i) out.push_back(other[i]);
  return Path(std::move(out));
}

Path ParsePath(std::string_view text, std::string_view sep) { return ParsePathDec(DecodeSegment, text, sep); }

Path ParsePathDec(const SegmentCodec& dec, std::string_view text, std::string_view sep) {
  // Empty text gives an unset path, while "/" gives a set one without segments.
  if (text.empty()) return Path();
  if (sep.empty()) sep = "/";
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    auto n = text.find(sep, pos);
    if (n == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      break;
    }
    parts.push_back(text.substr(pos, n - pos));
    pos = n + sep.size();
  }
  // At most one empty part goes at each end: "/a//" keeps "a" and "".
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  std::vector<std::string> segs;
  segs.reserve(parts.size());
  // Decoding follows splitting, so an escaped slash cannot split a segment.
  for (auto p : parts) segs.push_back(dec ? dec(p) : std::string(p));
  return Path(std::move(segs));
}

}  // namespace vyn::format::structured
