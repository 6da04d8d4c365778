#pragma once
// Helpers shared by the code-byte values (IDs, key IDs, signatures): building the raw bytes, printing the
// prefixed Base58 text and parsing it back.
#include <string>
#include <string_view>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/prefix_table.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::id {

inline eth::Bytes codedBytes(uint8_t code, eth::BytesView payload) {
  eth::Bytes b;
  b.reserve(payload.size() + 1);
  b.push_back(code);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// prefix + Base58 of the bytes after the code; "" for fewer than 2 bytes.
inline std::string codedText(std::string_view prefix, const eth::Bytes& raw) {
  if (raw.size() < 2) return {};
  std::string out(prefix);
  out += util::encoding::Base58Encode(eth::BytesView(raw).subspan(1));
  return out;
}

// The longest text of a code-byte value that parseCodedText decodes (signatures and key IDs are a few
// hundred characters at most); longer ones are refused before decoding, which grows faster than the text.
inline constexpr size_t kMaxCodedTextLen = 1024;

// A text as an error shows it: a text past the bound is cut to its first characters and its length.
inline std::string shownText(std::string_view s, size_t bound) {
  if (s.size() <= bound) return std::string(s);
  return std::string(s.substr(0, 32)) + "... (" + std::to_string(s.size()) + " characters)";
}

// Parses prefix + Base58 into the raw bytes (code byte first). Errors carry op: a text no longer than the
// prefix has only the field "string"; an unknown prefix has "reason" = "unknown prefix" and "string"; a Base58
// error has "string" and the codec's error as cause; a text longer than kMaxCodedTextLen has "reason" = "text too
// long" and the start of the text as "string".
template <size_t N>
errors::Result<eth::Bytes> parseCodedText(std::string_view s, const PrefixTable<N>& table, const char* op) {
  if (s.size() > kMaxCodedTextLen)
    return std::unexpected(
        errors::E(op, errors::K::Invalid, "reason", "text too long", "string", shownText(s, kMaxCodedTextLen)));
  if (s.size() <= table.prefixLen) return std::unexpected(errors::E(op, errors::K::Invalid, "string", s));
  auto code = table.code(s.substr(0, table.prefixLen));
  if (!code)
    return std::unexpected(errors::E(op, errors::K::Invalid, "reason", "unknown prefix", "string", s));
  auto dec = util::encoding::Base58Decode(s.substr(table.prefixLen));
  if (!dec) return std::unexpected(errors::E(op, errors::K::Invalid, "string", s, errors::Str(dec.error())));
  return codedBytes(*code, *dec);
}

// One line of a Describe text: the label padded to `width` columns, the value, a line feed.
inline void describeLine(std::string& out, std::string_view label, size_t width, const std::string& value) {
  out += label;
  if (label.size() < width) out.append(width - label.size(), ' ');
  out += value;
  out += '\n';
}

}  // namespace vyn::format::id
