/*
 * Maps bindings and address aliases onto prefixed database keys and reads them back by walking a
 * prefix. On the binding side, PutActiveBinding and DeleteActiveBinding build the same key from
 * space, issuer and group, and IterateActiveBindings takes it apart again with crackBindingKey, so
 * builder and cracker must change together. On the alias side, the alias is the key and its space
 * and tenant are the value, which VisitAllAliases splits by fixed lengths. Database failures come
 * back as errors, and a failing callback ends its walk.
 */
#include "src/server/vyn_db/binding_db.hpp"

#include "src/log/log.hpp"

namespace vyn::server::vyn_db {

using eth::Address;
using eth::Bytes;
using eth::BytesView;

namespace {

// Sorted member names give equal claims equal bytes, which the comparison in PutActiveBinding
// depends on.
std::expected<std::string, std::string> canonical(const util::jsonutil::Json& claims) {
  util::jsonutil::WriteOptions o;
  o.sortKeys = true;
  return util::jsonutil::Marshal(claims, o);
}

}  // namespace

// The zero byte ends the issuer, whose length varies. It also fixes the order: issuer "a" sorts
// before "ab" whatever the groups are, because 0x00 is below 'b'.
Bytes ActiveBindingDB::makeBindingIndexKey(const Address& space, const Address& group, const std::string& issuer) {
  static const uint8_t zero = 0;
  return concat(bindingIndexPrefix, space.view(), bytesOf(issuer), concat("", BytesView(&zero, 1), group.view()));
}

// Works from both ends: the space sits at a fixed offset from the front and the group is the last
// 20 bytes, so zero bytes inside a group do no harm. With issuer "iss" the key has 48 bytes:
// issuer at 24 to 26, the zero at 27, the group from 28.
errors::Result<ActiveBindingDB::KeyParts> ActiveBindingDB::crackBindingKey(BytesView key) {
  // 45 is 4 + 20 + 1 + 20, a key with an empty issuer. The length is tested first because the
  // comparison and the copies below read without bounds checks.
  if (key.size() < 45 || !std::equal(bindingIndexPrefix.begin(), bindingIndexPrefix.end(), key.begin()))
    return failText("invalid binding key - bad prefix or minimum length");
  KeyParts p;
  std::copy_n(key.begin() + 4, 20, p.space.begin());
  std::copy_n(key.end() - 20, 20, p.group.begin());
  auto rest = key.subspan(24);
  auto z = std::find(rest.begin(), rest.end(), uint8_t(0));
  if (z != rest.end()) p.issuer.assign(rest.begin(), z);
  return p;
}

errors::Result<bool> ActiveBindingDB::PutActiveBinding(const Address& space, const Address& group,
                                                       const std::string& issuer, const Claims& rawClaims) {
  // crackBindingKey ends the issuer at the first zero byte, so such an issuer would be read back
  // shortened.
  if (issuer.find('\0') != std::string::npos) return failText("invalid binding issuer - contains a zero byte");
  auto d = db();
  if (!d) return std::unexpected(d.error());
  const Bytes key = makeBindingIndexKey(space, group, issuer);
  auto js = canonical(rawClaims);
  if (!js) return failText(js.error());
  auto cur = (*d)->get(key);
  if (!cur) return failEth(cur.error());
  // An absent record leaves the inner optional empty and goes on to the write.
  if (*cur && **cur == Bytes(js->begin(), js->end())) return false;
  if (auto ok = (*d)->put(key, bytesOf(*js)); !ok) return failEth(ok.error());
  return true;
}

errors::Result<bool> ActiveBindingDB::DeleteActiveBinding(const Address& space, const Address& group,
                                                          const std::string& issuer) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  const Bytes key = makeBindingIndexKey(space, group, issuer);
  // The probe supplies the answer, since a LevelDB delete does not tell whether the key existed.
  auto has = (*d)->has(key);
  if (!has) return failEth(has.error());
  if (!*has) return false;
  if (auto ok = (*d)->del(key); !ok) return failEth(ok.error());
  return true;
}

// Only an empty issuer is skipped. A malformed key, unparsable claims or claims that are not a
// JSON object end the walk with an error, after the handler has already seen the earlier bindings.
errors::Result<void> ActiveBindingDB::IterateActiveBindings(const Handler& h) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  auto it = (*d)->newIterator(bytesOf(bindingIndexPrefix));
  while (it->next()) {
    auto p = crackBindingKey(it->key());
    if (!p) return std::unexpected(p.error());
    if (p->issuer.empty()) {
      lg().Warn("found INVALID BINDING - empty issuer - continuing", "space ADDR", p->space.hex(), "group ADDR",
                p->group.hex());
      continue;
    }
    auto v = it->value();
    auto claims = util::jsonutil::Parse(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    if (!claims) return failText(claims.error());
    if (!claims->is_object()) return failText("json: cannot unmarshal " + std::string(claims->type_name()) + " into map");
    if (auto ok = h(p->space, p->group, p->issuer, *claims); !ok) return std::unexpected(ok.error());
  }
  return {};
}

Bytes MetaDB::makeTypePrefix(uint8_t type) { return concat(metaPrefix, BytesView(&type, 1)); }

Bytes MetaDB::makeMetaKey(uint8_t type, BytesView key) { return concat(metaPrefix, BytesView(&type, 1), key); }

errors::Result<void> MetaDB::putInternal(uint8_t type, BytesView key, BytesView value) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  if (auto ok = (*d)->put(makeMetaKey(type, key), value); !ok) return failEth(ok.error());
  return {};
}

errors::Result<void> MetaDB::PutAddressAlias(const Address& space, const Address& addr, const Address& addrAlias) {
  return putInternal(MetaTypeAddressAlias, addrAlias.view(), concat("", space.view(), addr.view()));
}

// A visitor that answers false ends the walk early, and that still counts as success.
errors::Result<void> MetaDB::VisitAllAliases(const AliasVisitor& visit) {
  auto d = db();
  if (!d) return std::unexpected(d.error());
  const Bytes prefix = makeTypePrefix(MetaTypeAddressAlias);
  auto it = (*d)->newIterator(prefix);
  while (it->next()) {
    // The prefix is 5 bytes, so a 25-byte key leaves the 20-byte alias.
    auto k = it->key().subspan(prefix.size());
    auto v = it->value();
    // The fixed-length copies below rely on this check.
    if (v.size() != 40 || k.size() != 20)
      return failText("should not happen - expected data lengths of 40, 20, got " + std::to_string(v.size()) + ", " +
                      std::to_string(k.size()));
    Address space, tenant, alias;
    std::copy_n(v.begin(), 20, space.begin());
    std::copy_n(v.begin() + 20, 20, tenant.begin());
    std::copy_n(k.begin(), 20, alias.begin());
    auto more = visit(space, tenant, alias);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return {};
}

}  // namespace vyn::server::vyn_db
