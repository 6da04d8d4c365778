#pragma once
// Content links: pointers from structured data into a content object (its metadata, files, representations,
// or data carried inline), optionally limited to a byte range. Text form "/plyx/<hash>/<selector>/<path>#a-b"
// for absolute links and "./<selector>/<path>#a-b" for relative ones; JSON-map form {"/": text, ...props};
// CBOR-map form with typed fields.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/errors/errors.hpp"
#include "src/format/encryption/encryption.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/structured/path.hpp"
#include "src/format/structured/tree.hpp"

namespace vyn::format::link {

using Selector = std::string;

// The selectors.
struct Selectors {
  const char* None = "";
  const char* Meta = "meta";
  const char* File = "files";
  const char* Rep = "rep";
  const char* Blob = "blob";
};
inline constexpr Selectors S{};

struct AutoUpdate {
  std::string Tag;
  structured::MapRef MarshalMap() const;
  // "tag" when it is a text, else the tag stays empty.
  void UnmarshalMap(const structured::Map& m);
  AutoUpdate Clone() const { return *this; }
};

// Resolution settings and results.
struct Extra {
  std::shared_ptr<link::AutoUpdate> AutoUpdate;
  std::string Container;
  errors::Err ResolutionError;
  std::string Authorization;
  bool EnforceAuth = false;

  bool IsEmpty() const;
  // None when empty.
  structured::MapRef MarshalMap() const;
  // Reads "auto_update", "authorization" and "enforce_auth"; values of another kind leave them empty.
  void UnmarshalMap(const structured::Map& m);
};

class BlobLink;

class Link {
 public:
  hash::Ref Target;
  link::Selector Selector;
  structured::Path Path;
  int64_t Off = 0;
  int64_t Len = -1;
  structured::MapRef Props;
  link::Extra Extra;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses a text into this link; it expects a fresh link. Errors have op "unmarshal link".
  errors::Err UnmarshalText(std::string_view text);

  // The properties, then "/" = the text, then the extra map merged into ".".
  structured::MapRef MarshalMap() const;
  errors::Result<std::string> MarshalJSON() const;
  // Consumes the map: "/" and the extra keys are taken out of it.
  errors::Err UnmarshalMap(structured::Map& m);
  errors::Err UnmarshalJSON(std::string_view json);

  // The CBOR-map form: "Target", "Selector", "Path", "Off", "Len", "Extra", "Props" where set.
  structured::MapRef MarshalCBOR() const;
  errors::Err UnmarshalCBOR(const structured::Map& m);

  errors::Err Validate(bool includeProps) const;
  bool IsAbsolute() const { return !hash::IsNil(Target); }
  bool IsRelative() const { return !IsAbsolute(); }
  bool IsSigned() const { return !Extra.Authorization.empty(); }
  // Whether the link carries a byte range.
  bool HasRange() const { return Len != 0 && !(Off == 0 && Len == -1); }
  errors::Result<BlobLink> AsBlob() const;
  Link Clone() const;
};

class BlobLink {
 public:
  std::shared_ptr<const Link> l;
  eth::Bytes Data;
  encryption::Scheme EncryptionScheme;
};

errors::Result<BlobLink> NewBlobLink(const Link& l);

// A link held inside a tree value; its JSON form is the link's JSON map.
struct LinkValue {
  std::shared_ptr<const Link> link;
  std::string String() const { return link ? link->String() : std::string(); }
  void toJson(nlohmann::ordered_json& out) const;
  bool isNil() const { return !link; }
  bool operator==(const LinkValue& o) const { return String() == o.String(); }
};

}  // namespace vyn::format::link
