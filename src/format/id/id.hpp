#pragma once
// Typed identifiers: a one-byte kind code followed by a payload, written as a four-character prefix naming
// the kind followed by the Base58 text of the payload ("iq__2Ntu...").
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::format::id {

class ID;

// The kind of an identifier.
struct Code {
  uint8_t value = 0;
  constexpr Code() = default;
  constexpr Code(uint8_t v) : value(v) {}  // NOLINT: codes are bytes
  constexpr operator uint8_t() const { return value; }

  // Parse, then AssertCode with this code. A parse error comes with an empty ID; a code mismatch with the
  // parsed ID and the check's error.
  std::pair<ID, errors::Err> FromString(std::string_view s) const;
  // FromString; throws the error (for texts fixed in the program).
  ID MustParse(std::string_view s) const;
  // The four-character prefix ("" when the code has none) and the descriptive name ("" when none).
  std::string_view Prefix() const;
  std::string_view Name() const;
};

inline constexpr Code UNKNOWN{0};
inline constexpr Code Account{1};
inline constexpr Code User{2};
inline constexpr Code QLib{3};
inline constexpr Code Q{4};
inline constexpr Code QStateStore{5};
inline constexpr Code QSpace{6};
inline constexpr Code QFileUpload{7};
inline constexpr Code QFilesJob{8};
inline constexpr Code QNode{9};
inline constexpr Code Network{10};
inline constexpr Code KMS{11};
inline constexpr Code CachedResultSet{12};
inline constexpr Code Tenant{13};
inline constexpr Code Group{14};
inline constexpr Code Key{15};
inline constexpr Code Ed25519{16};

inline constexpr size_t prefixLen = 4;
inline constexpr size_t codeLen = 1;
// The longest ID text Parse reads: the prefix and the Base58 text of a payload far longer than any kind's
// (a 64-byte key takes 88 characters). Longer texts are refused before they are decoded.
inline constexpr size_t kMaxTextLen = 512;

// An identifier. The empty byte string means no ID. A value: never changed after it is made.
class ID {
 public:
  ID() = default;
  explicit ID(eth::Bytes raw) : b_(std::move(raw)) {}

  // The text form; "" for fewer than 2 bytes; an undefined code prints with "iukn".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses the text into this ID; on failure the ID is unchanged (op "unmarshal ID").
  errors::Err UnmarshalText(std::string_view text);

  Code code() const { return b_.empty() ? Code{0} : Code{b_[0]}; }
  // The payload (bytes after the code).
  eth::BytesView Bytes() const {
    return b_.empty() ? eth::BytesView{} : eth::BytesView(b_).subspan(codeLen);
  }
  // All bytes, code included.
  const eth::Bytes& raw() const { return b_; }
  bool IsNil() const { return b_.empty(); }
  bool isNil() const { return IsNil(); }
  bool IsValid() const { return b_.size() >= 2; }
  // No error when the ID is not empty and has code c (op "ID code check").
  errors::Err AssertCode(Code c) const;
  // The same payload under code c. The ID must not be empty.
  ID As(Code c) const;
  // True when s parses to exactly this ID.
  bool Is(std::string_view s) const;
  bool Equal(const ID& o) const { return b_ == o.b_; }
  // Same payload, whatever the codes.
  bool Equivalent(const ID& o) const;
  bool operator==(const ID& o) const = default;

 private:
  eth::Bytes b_;
};

errors::Result<ID> Parse(std::string_view s);
inline errors::Result<ID> FromString(std::string_view s) { return Parse(s); }
// Parse; throws the error (for texts fixed in the program).
ID MustParse(std::string_view s);
ID NewID(Code code, eth::BytesView codeBytes);
// Parse, then require code valCode (op "invalid code" with "expect" and "actual").
errors::Result<ID> FromStringValidate(std::string_view s, Code valCode);

// The prefix of a code for printing: its own, else that of code 0.
std::string_view printPrefix(Code c);

}  // namespace vyn::format::id
