#pragma once
// The descriptor tables of access tokens: token types, formats and signature types. A token refers to
// table entries by identity (two entries are equal only when they are the same entry); index 0 of every
// table is the "unknown" entry, which marks an unset token.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/errors/errors.hpp"
#include "src/format/sign/sign.hpp"

namespace vyn::format::authtoken {

struct tokenType {
  std::string_view Prefix;  // 3 characters
  std::string_view Name;
  bool SignatureRequired;
  std::string String() const { return std::string(Name); }
  void toJson(nlohmann::ordered_json& out) const;  // {"prefix":..., "name":...}
};

struct tokenFormat {
  std::string_view Prefix;  // 2 characters
  std::string_view Name;
  std::string String() const { return std::string(Name); }
};

struct TokenSigType {
  std::string_view Prefix;  // 1 character
  std::string_view Name;
  sign::SigCode Code;
  std::string String() const { return std::string(Name); }
};

struct enumType {
  const tokenType* Unknown() const;
  const tokenType* Anonymous() const;
  const tokenType* Tx() const;
  const tokenType* StateChannel() const;
  const tokenType* Client() const;
  const tokenType* Plain() const;
  const tokenType* EditorSigned() const;
  const tokenType* Node() const;
  const tokenType* SignedLink() const;
  const tokenType* ClientSigned() const;
  const tokenType* FromPrefix(std::string_view p) const;  // null when unknown
};

struct enumFormat {
  const tokenFormat* Unknown() const;
  const tokenFormat* Legacy() const;
  const tokenFormat* LegacySigned() const;
  const tokenFormat* Json() const;
  const tokenFormat* JsonCompressed() const;
  const tokenFormat* Cbor() const;
  const tokenFormat* CborCompressed() const;
  const tokenFormat* Custom() const;
  // "__" gives legacy-signed: the legacy entry is reached only by the decoder's fallback.
  const tokenFormat* FromPrefix(std::string_view p) const;
  const tokenFormat* Default() const;  // json-compressed
};

struct enumSigType {
  const TokenSigType* Unknown() const;
  const TokenSigType* Unsigned() const;
  const TokenSigType* ES256K() const;
  const TokenSigType* EIP191Personal() const;
  const TokenSigType* FromPrefix(std::string_view p) const;
};

inline constexpr enumType Types{};
inline constexpr enumFormat Formats{};
inline constexpr enumSigType SigTypes{};

// Errors for an absent entry ("type is nil", ...) or the unknown entry (field "type" = its name, ...).
errors::Err ValidateType(const tokenType* t);
errors::Err ValidateFormat(const tokenFormat* f);
errors::Err ValidateSigType(const TokenSigType* s);
// True unless absent or the unsigned entry.
bool HasSig(const TokenSigType* s);

using Grant = std::string;
struct GrantTexts {
  const char* Create = "create";
  const char* Access = "access";
  const char* Read = "read";
  const char* Update = "update";
  const char* ReadCrypt = "read-crypt";
};
inline constexpr GrantTexts Grants{};

}  // namespace vyn::format::authtoken
