#pragma once
// Write tokens of content nodes (and handles of long-running bitcode operations): a prefix naming the kind
// followed by the Base58 text of a payload that frames the content ID, the node ID and random bytes.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"
#include "src/format/encryption/encryption.hpp"
#include "src/format/id/id.hpp"
#include "src/format/id/text_cache.hpp"

namespace vyn::format::token {

class Token;
using Ref = std::shared_ptr<const Token>;

struct Code {
  uint8_t value = 0;
  constexpr Code() = default;
  constexpr Code(uint8_t v) : value(v) {}  // NOLINT: codes are bytes
  constexpr operator uint8_t() const { return value; }
  // Its prefix ("tqw__" for QWrite; "" when undefined).
  std::string String() const;
  // Its name ("" when undefined).
  std::string Describe() const;
  // Parse, then AssertCode with this code; both errors come with no token.
  errors::Result<Ref> FromString(std::string_view s) const;
};

inline constexpr Code UNKNOWN{0};
inline constexpr Code QWriteV1{1};
inline constexpr Code QWrite{2};
inline constexpr Code QPartWriteV1{3};
inline constexpr Code QPartWrite{4};
inline constexpr Code LRO{5};

inline constexpr size_t prefixLen = 4;
inline constexpr size_t maxFieldLen = 50;

// Part-write flags.
inline constexpr uint8_t NoQPWFlag = 0;
inline constexpr uint8_t PreambleQPWFlag = 1;
inline constexpr uint8_t allQPWFlags = 1;
// Flag names to bits and back.
const std::map<std::string, uint8_t>& QPWFlags();
const std::map<uint8_t, std::string>& QPWFlagNames();

// "[" + names of the set bits, sorted and joined by "," + "]".
std::string DescribeFlags(uint8_t flags, const std::map<uint8_t, std::string>& flagNames);
// Valid when no bit outside allFlags is set.
bool ValidateFlags(uint8_t flags, uint8_t allFlags);

class Token {
 public:
  token::Code Code;
  eth::Bytes Bytes;  // codes 1 and 3: the whole payload; codes 2, 4, 5: the random bytes
  id::ID QID;
  id::ID NID;
  encryption::Scheme Scheme;
  uint8_t Flags = 0;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  // On success the record takes all fields of the parsed token; on failure op "unmarshal token".
  errors::Err UnmarshalText(std::string_view text);
  bool IsValid() const { return Code != UNKNOWN && !Bytes.empty(); }
  errors::Err Validate() const;
  std::string Describe() const;
  bool hasText() const { return text_.get().has_value(); }
  void setText(std::string t) const { text_.set(std::move(t)); }

 private:
  id::TextCache text_;
};

errors::Result<Ref> Parse(std::string_view s);
inline errors::Result<Ref> FromString(std::string_view s) { return Parse(s); }

// Operations that also take "no token".
inline std::string String(const Token* t) { return t ? t->String() : std::string(); }
inline bool IsNil(const Token* t) { return t == nullptr; }
errors::Err AssertCode(const Token* t, Code c);
bool Equal(const Token* a, const Token* b);

// A framed field: unsigned varint length (at most 50) and that many bytes. Reads from the front of b and
// advances it. Errors have op "decode bytes".
errors::Result<eth::Bytes> readFramed(eth::BytesView& b);
void appendFramed(eth::Bytes& out, eth::BytesView field);

}  // namespace vyn::format::token
