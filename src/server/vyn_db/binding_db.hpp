#pragma once
// ActiveBindingDB: the active OAuth group bindings in "vyn-data".
//
//   "BIXX" space(20) issuer(n bytes, no zero byte) 0x00 group(20)   45+n bytes   the claims as compact JSON with
//                                                                               members in ascending key order
//
// MetaDB: typed metadata records "METX" type(1) key...; type 1 is the address alias:
//
//   "METX" 0x01 alias(20)   25 bytes   space(20) tenant(20)
#include <functional>
#include <string>

#include "eth/common/address.hpp"
#include "src/server/vyn_db/store.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::server::vyn_db {

inline constexpr std::string_view bindingIndexPrefix = "BIXX";
inline constexpr std::string_view metaPrefix = "METX";
inline constexpr uint8_t MetaTypeAddressAlias = 1;

class ActiveBindingDB : public Store {
 public:
  using Store::Store;
  using Claims = util::jsonutil::Json;

  // Writes the binding unless the same claims are stored; answers whether it wrote.
  errors::Result<bool> PutActiveBinding(const eth::Address& space, const eth::Address& group, const std::string& issuer,
                                        const Claims& rawClaims);
  errors::Result<bool> DeleteActiveBinding(const eth::Address& space, const eth::Address& group,
                                           const std::string& issuer);
  // Every binding in key order (space, issuer, group); one with an empty issuer is logged and skipped.
  using Handler = std::function<errors::Result<void>(const eth::Address& space, const eth::Address& group,
                                                     const std::string& issuer, const Claims& claims)>;
  errors::Result<void> IterateActiveBindings(const Handler& h);

  static eth::Bytes makeBindingIndexKey(const eth::Address& space, const eth::Address& group, const std::string& issuer);
  struct KeyParts {
    std::string issuer;
    eth::Address space, group;
  };
  static errors::Result<KeyParts> crackBindingKey(eth::BytesView key);
};

class MetaDB : public Store {
 public:
  using Store::Store;

  // Stores addrAlias as an alias of the tenant addr of the space (overwriting an earlier record of the alias).
  errors::Result<void> PutAddressAlias(const eth::Address& space, const eth::Address& addr,
                                       const eth::Address& addrAlias);
  using AliasVisitor = std::function<errors::Result<bool>(const eth::Address& space, const eth::Address& addr,
                                                          const eth::Address& addrAlias)>;
  errors::Result<void> VisitAllAliases(const AliasVisitor& visit);

  static eth::Bytes makeTypePrefix(uint8_t type);
  static eth::Bytes makeMetaKey(uint8_t type, eth::BytesView key);
  errors::Result<void> putInternal(uint8_t type, eth::BytesView key, eth::BytesView value);
};

}  // namespace vyn::server::vyn_db
