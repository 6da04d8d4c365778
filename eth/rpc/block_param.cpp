#include "eth/rpc/block_param.hpp"

#include <nlohmann/json.hpp>

#include "eth/rpc/json_scan.hpp"

namespace eth::rpc {

namespace {

// The length of a bare block hash: "0x" and 64 hex digits. No block number is written with as many digits
// (a number has no leading zeros and fits in 63 bits).
constexpr size_t kHashTextLength = 66;

Result<BlockRef> blockTag(std::string_view s) {
  if (s == "latest") return BlockRef{BlockRef::Kind::Latest};
  if (s == "pending") return BlockRef{BlockRef::Kind::Pending};
  if (s == "earliest") return BlockRef{BlockRef::Kind::Earliest};
  // The chain keeps no safe or finalized block apart from its head: the tags are refused by name, never read
  // as a number.
  if (s == "safe" || s == "finalized")
    return fail("block tag \"" + std::string(s) + "\" is not supported: use \"latest\" or a block number or hash");
  auto v = parseQuantity(s);
  if (!v) return std::unexpected(v.error());
  if (v->bitLength() > 63) return fail("block number larger than int64");
  return BlockRef{BlockRef::Kind::Number, v->w[0]};
}

Result<BlockRef> byHash(std::string_view quoted, const nlohmann::json* canonical) {
  auto h = Param<Hash>::decode(quoted);
  if (!h) return std::unexpected(h.error());
  BlockRef r{BlockRef::Kind::Hash};
  r.hash = *h;
  if (canonical) {
    if (!canonical->is_boolean()) return fail("json: cannot unmarshal non-bool into requireCanonical");
    r.requireCanonical = canonical->get<bool>();
  }
  return r;
}

// {"blockHash": h, "requireCanonical": bool} or {"blockNumber": n}.
Result<BlockRef> blockObject(std::string_view raw) {
  auto j = Param<nlohmann::json>::decode(raw);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return fail("invalid block parameter");
  const nlohmann::json *hash = nullptr, *number = nullptr, *canonical = nullptr;
  for (const auto& [k, v] : j->items()) {
    if (k == "blockHash") hash = &v;
    else if (k == "blockNumber") number = &v;
    else if (k == "requireCanonical") canonical = &v;
    else return fail("unknown field \"" + std::string(k.substr(0, 64)) + "\" in block parameter");
  }
  if (hash && number) return fail("cannot specify both BlockHash and BlockNumber, choose one or the other");
  if (number) {
    if (canonical) return fail("requireCanonical is only allowed with blockHash");
    if (!number->is_string()) return fail("json: cannot unmarshal non-string into block number");
    return blockTag(number->get_ref<const std::string&>());
  }
  if (!hash) return fail("block parameter has neither blockHash nor blockNumber");
  if (!hash->is_string()) return fail("json: cannot unmarshal non-string into hash");
  return byHash(hash->dump(), canonical);
}

}  // namespace

Result<BlockRef> parseBlockRef(std::string_view raw) {
  raw = trim(raw);
  if (!raw.empty() && raw.front() == '{') return blockObject(raw);
  auto s = unquote(raw);
  if (!s) return fail("json: cannot unmarshal non-string into block number");
  if (s->size() == kHashTextLength && (s->starts_with("0x") || s->starts_with("0X"))) return byHash(raw, nullptr);
  return blockTag(*s);
}

}  // namespace eth::rpc
