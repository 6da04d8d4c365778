#pragma once
// The top-level members of a token's JSON object, found in one pass over the text without building any value.
// The pass accepts exactly what the JSON parser accepts (nlohmann, strict): the grammar of RFC 8259, an
// optional UTF-8 byte order mark, well-formed UTF-8 and escapes in strings (surrogates in pairs), numbers whose
// value fits a double, and a zero byte after the value as the end of the text; it also refuses nesting deeper
// than eth::kMaxNesting anywhere in the text. So a token is refused, or
// not, exactly as when it is parsed whole, while only the member asked for is parsed (the precompiled contract
// runs on every call of a contract, and tokens are tens of kilobytes).
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "eth/common/error.hpp"

namespace vyn::server::precomp {

class TokenView {
 public:
  // Fails when the text is not JSON ("invalid character in token JSON"), nests too deep ("invalid token JSON:
  // nesting deeper than 10000 levels") or is not an object ("json: cannot unmarshal array into a map").
  static eth::Result<TokenView> read(std::string_view text);

  // The value of the member named key; of repeated names the last one counts, as in the parsed object.
  std::optional<nlohmann::json> find(std::string_view key) const;

 private:
  struct Member {
    std::string_view key;    // the bytes between the quotes
    bool escaped = false;    // key holds escapes: it is decoded before comparing
    std::string_view value;  // the value's text
  };
  std::vector<Member> members_;
};

}  // namespace vyn::server::precomp
