/*
 * Builds a BlobLink from the "data" and "encryption" properties of a link, each accepted as text
 * or as an already decoded value. Link::Validate(true) runs it for its errors alone, so whatever
 * is refused here also fails the reading of a blob link from a JSON map.
 */
#include "src/format/link/link.hpp"
#include "src/format/link/values.hpp"
#include "src/util/encoding/encoding.hpp"

namespace vyn::format::link {

errors::Result<BlobLink> NewBlobLink(const Link& l) {
  static const auto fail = errors::Template("blob link", errors::K::Invalid);
  if (l.Selector != S.Blob) return std::unexpected(fail("reason", "not a blob", "selector", l.Selector));
  BlobLink b;
  const structured::Tree* data = nullptr;
  const structured::Tree* enc = nullptr;
  if (l.Props) {
    if (auto it = l.Props->find("data"); it != l.Props->end()) data = &it->second;
    if (auto it = l.Props->find("encryption"); it != l.Props->end()) enc = &it->second;
  }
  // A missing "data" leaves the pointer null, falls through both branches and is reported as an
  // invalid data type.
  if (auto* bs = data ? data->as<ByteString>() : nullptr) {
    b.Data = bs->data;
  } else if (auto* s = data ? data->getIf<std::string>() : nullptr) {
    auto d = util::encoding::Base64Decode(*s);
    if (!d) return std::unexpected(fail("reason", "invalid base64 encoding of data", errors::Str(d.error())));
    b.Data = std::move(*d);
  } else {
    return std::unexpected(fail("reason", "invalid data type"));
  }
  // No property at all means unencrypted, which is different from a property that names an unknown
  // scheme.
  if (!enc) {
    b.EncryptionScheme = encryption::None;
  } else if (auto* s = enc->getIf<std::string>()) {
    auto sc = encryption::FromString(*s);
    if (!sc) return std::unexpected(fail(sc.error()));
    b.EncryptionScheme = *sc;
  } else if (auto* sc = enc->as<encryption::Scheme>()) {
    b.EncryptionScheme = *sc;
  } else {
    return std::unexpected(fail("reason", "invalid encryption scheme", "encryption", *enc));
  }
  // Placed after the branches because either form of the property can carry UNKNOWN.
  if (b.EncryptionScheme == encryption::UNKNOWN)
    return std::unexpected(fail("reason", "invalid encryption scheme", "encryption", b.EncryptionScheme.String()));
  return b;
}

}  // namespace vyn::format::link
