#pragma once
// Content hashes: a typed digest with its size and, for a content version, the ID of the content object; for a
// live part an expiration time instead of a size. Written as a four-character type prefix followed by the
// Base58 text of a payload whose layout depends on the type.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/format/id/text_cache.hpp"
#include "src/utc/utc.hpp"

namespace vyn::format::hash {

class Hash;
using Ref = std::shared_ptr<const Hash>;

struct Code {
  uint8_t value = 0;
  constexpr Code() = default;
  constexpr Code(uint8_t v) : value(v) {}  // NOLINT: codes are bytes
  constexpr operator uint8_t() const { return value; }
  constexpr bool IsLive() const { return value == 3 || value == 4; }
  std::string Describe() const;  // "" for undefined codes

  // FromString; its error comes with no hash, else the hash with the result of AssertCode.
  std::pair<Ref, errors::Err> FromString(std::string_view s) const;
  // FromString; throws the error (for texts fixed in the program).
  Ref MustParse(std::string_view s) const;
};

inline constexpr Code UNKNOWN{0};
inline constexpr Code Q{1};
inline constexpr Code QPart{2};
inline constexpr Code QPartLive{3};
inline constexpr Code QPartLiveTransient{4};

struct Format {
  uint8_t value = 0;
  constexpr Format() = default;
  constexpr Format(uint8_t v) : value(v) {}  // NOLINT: formats are bytes
  constexpr operator uint8_t() const { return value; }
  std::string Describe() const;  // "" for undefined formats

  std::pair<Ref, errors::Err> FromString(std::string_view s) const;  // FromString, then AssertFormat
};

inline constexpr Format Unencrypted{0};
inline constexpr Format AES128AFGH{1};

struct Type {
  hash::Code Code;
  hash::Format Format;
  // Its prefix; "" when the type has none.
  std::string String() const;
  // The code's description, ", ", the format's description.
  std::string Describe() const;
  bool operator==(const Type&) const = default;
};

inline constexpr size_t prefixLen = 4;

// A hash. Apart from its cached text it is not changed after it is made; the text is filled once, safely
// from any thread.
class Hash {
 public:
  hash::Type Type;
  eth::Bytes Digest;
  int64_t Size = 0;
  int64_t PreambleSize = 0;
  id::ID ID;
  utc::UTC Expiration;


  // The text form (see the free String); cached on first use.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // On success with a hash this record takes all its fields; the empty text leaves it as it was; on failure
  // the error has op "unmarshal hash" and the record is unchanged.
  errors::Err UnmarshalText(std::string_view text);
  bool IsLive() const { return Type.Code.IsLive(); }
  bool isNil() const { return Type.Code == UNKNOWN; }
  // A multi-line description.
  std::string Describe() const;

  // Used by the parser and by As: sets the cached text.
  void setText(std::string text) const;

 private:
  id::TextCache text_;
};

// The empty text gives no hash and no error.
errors::Result<Ref> FromString(std::string_view s);

// Operations that also take "no hash".
std::string String(const Hash* h);
inline std::string String(const Ref& h) { return String(h.get()); }
bool IsNil(const Hash* h);  // no hash or code 0
inline bool IsNil(const Ref& h) { return IsNil(h.get()); }
eth::Bytes DigestBytes(const Hash* h);
errors::Err AssertCode(const Hash* h, Code c);
errors::Err AssertFormat(const Hash* h, Format f);
errors::Err AssertType(const Hash* h, Type t);
bool Equal(const Hash* a, const Hash* b);
errors::Err AssertEqual(const Hash* expected, const Hash* actual);
// The same digest under code c; a content hash (c = 1) needs a content ID.
errors::Result<Ref> As(const Ref& h, Code c, const id::ID& qid);

// A hash held inside a tree value (a context map, link properties, CBOR data).
struct HashValue {
  Ref h;
  std::string String() const { return hash::String(h); }
  bool isNil() const { return IsNil(h); }
  bool operator==(const HashValue& o) const { return Equal(h.get(), o.h.get()); }
};

}  // namespace vyn::format::hash
