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

// Parses prefix + Base58 into the raw bytes (code byte first). Errors carry op: a text no longer than the
// prefix has only the field "string"; an unknown prefix has "reason" = "unknown prefix" and "string"; a Base58
// error has "string" and the codec's error as cause.
template <size_t N>
errors::Result<eth::Bytes> parseCodedText(std::string_view s, const PrefixTable<N>& table, const char* op) {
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
