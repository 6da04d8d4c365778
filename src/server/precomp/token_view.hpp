#pragma once
// The top-level members of a token's JSON object, found in one pass over the text without building any value.
// The view refers to the text, which must outlive it.
// The pass accepts exactly what the JSON parser accepts (nlohmann, strict): the grammar of RFC 8259, an
// optional UTF-8 byte order mark, well-formed UTF-8 and escapes in strings (surrogates in pairs), numbers whose
// value fits a double, and a zero byte after the value as the end of the text; it also refuses nesting deeper
// than eth::kMaxNesting anywhere in the text. So a token is refused, or
// not, exactly as when it is parsed whole, while only the member asked for is parsed (the precompiled contract
// runs on every call of a contract, and tokens are tens of kilobytes).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/error.hpp"

namespace vyn::server::precomp {

// The zero bytes a padded text has after its end: the reader looks past a byte without checking the end first.
inline constexpr size_t kTokenPadding = 64;

// The bytes of a token's Base64 text (standard alphabet, padded, line breaks skipped), decoded exactly as
// util::encoding::Base64Decode decodes it, with its errors ("illegal base64 data at input byte N"). The bytes
// are written into out, which grows as needed and is kept by the caller, so that token after token is decoded
// without allocating; the answer views them. Sixteen characters are decoded at a time while they are all of
// the alphabet; the end of the text, and anything but the alphabet, goes the character-by-character way. The
// bytes are followed by kTokenPadding zero bytes, so the answer can be read by TokenView::readPadded.
std::expected<std::string_view, std::string> decodeTokenText(std::string_view text, std::vector<uint8_t>& out);

class TokenView {
 public:
  // Fails when the text is not JSON ("invalid character in token JSON"), nests too deep ("invalid token JSON:
  // nesting deeper than 10000 levels") or is not an object ("json: cannot unmarshal array into a map").
  static eth::Result<TokenView> read(std::string_view text);
  // The same check of the text, keeping only the members named by keys (the view answers no other): no
  // memory per member, so the cost is that of the pass alone. The keys are compared as they stand decoded.
  static eth::Result<TokenView> read(std::string_view text, std::span<const std::string_view> keys);
  // The same for a text followed by kTokenPadding zero bytes, which is read where it stands (the others read a
  // padded copy).
  static eth::Result<TokenView> readPadded(std::string_view text, std::span<const std::string_view> keys);

  // The value of the member named key; of repeated names the last one counts, as in the parsed object.
  std::optional<nlohmann::json> find(std::string_view key) const;

 private:
  static eth::Result<TokenView> read(std::string_view text, std::span<const std::string_view> keys, bool all);
  static eth::Result<TokenView> scan(std::string_view text, std::span<const std::string_view> keys, bool all);

  // Where a kept member's key starts (its opening quote) and its value ends, in the text read; its value
  // starts after the key's colon.
  struct Member {
    size_t keyAt;
    size_t valueEnd;
  };
  std::string_view text_;
  std::vector<Member> members_;
};

}  // namespace vyn::server::precomp
