// The "clique" JSON-RPC namespace: snapshots and signers at a block, this node's proposals, and sealing
// activity over the last blocks.
#include "eth/consensus/header_at.hpp"
#include "src/consensus/clique/clique.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::consensus::clique {

using eth::consensus::ChainHeaderReader;

namespace {

// The header a block parameter names: absent is the current head; "pending" has no header; a hash names a
// stored block (a side branch's too) and is refused when the chain does not hold it.
Result<std::optional<Header>> headerAt(ChainHeaderReader& chain, const std::optional<eth::rpc::BlockRef>& block) {
  return eth::consensus::storedHeader(chain, block.value_or(eth::rpc::BlockRef{}));
}

std::string addressMap(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  for (const auto& [k, v] : values) {
    if (out.size() > 1) out += ',';
    out += util::jsonutil::quote(k) + ":" + v;
  }
  return out + "}";
}

}  // namespace

Result<Status> Clique::GetStatus(ChainHeaderReader& chain) {
  Header head = chain.currentHeader();
  auto snap = snapshot(chain, head.number, head.hash());
  if (!snap) return std::unexpected(snap.error());
  uint64_t end = head.number;
  // The last 64 blocks before the head; the genesis block carries no seal, so the window never reaches it.
  uint64_t start = end > 64 ? end - 64 : 1;
  Status st;
  for (const auto& s : (*snap)->Signers) st.SigningStatus[s] = 0;
  uint64_t inturn = 0;
  for (uint64_t n = start; n < end; ++n) {
    auto h = chain.getHeaderByNumber(n);
    if (!h) return eth::fail("missing block " + std::to_string(n));
    if (h->difficulty == eth::uint256(diffInTurn)) ++inturn;
    auto signer = ecrecover(*h, signatures_.get());
    if (!signer) return std::unexpected(signer.error());
    st.SigningStatus[*signer]++;
  }
  // At heads 0 and 1 the window holds no block: nothing was sealed in turn.
  st.NumBlocks = end > start ? end - start : 0;
  st.InturnPercent = st.NumBlocks ? 100.0 * static_cast<double>(inturn) / static_cast<double>(st.NumBlocks) : 0.0;
  return st;
}

std::vector<eth::rpc::API> Clique::apis(ChainHeaderReader& chain) {
  using eth::rpc::CallContext;
  using eth::rpc::RawJson;
  eth::rpc::API api("clique", "1.0", false);
  // Snapshots and the status walk the chain's headers: on the RPC workers.
  auto snapAt = [this, &chain](const std::optional<Header>& h) -> Result<std::shared_ptr<const Snapshot>> {
    if (!h) return eth::fail(errUnknownBlock);
    return snapshot(chain, h->number, h->hash());
  };
  api.reads("getSnapshot", [&chain, snapAt](CallContext&, std::optional<eth::rpc::BlockRef> number) -> Result<RawJson> {
    auto h = headerAt(chain, number);
    if (!h) return std::unexpected(h.error());
    auto s = snapAt(*h);
    if (!s) return std::unexpected(s.error());
    return RawJson{(*s)->toJson().dump()};
  });
  api.reads("getSnapshotAtHash", [&chain, snapAt](CallContext&, eth::Hash hash) -> Result<RawJson> {
    auto s = snapAt(chain.getHeaderByHash(hash));
    if (!s) return std::unexpected(s.error());
    return RawJson{(*s)->toJson().dump()};
  });
  api.reads("getSigners",
             [&chain, snapAt](CallContext&, std::optional<eth::rpc::BlockRef> number) -> Result<std::vector<eth::Address>> {
               auto h = headerAt(chain, number);
               if (!h) return std::unexpected(h.error());
               auto s = snapAt(*h);
               if (!s) return std::unexpected(s.error());
               return (*s)->signers();
             });
  api.reads("getSignersAtHash", [&chain, snapAt](CallContext&, eth::Hash hash) -> Result<std::vector<eth::Address>> {
    auto s = snapAt(chain.getHeaderByHash(hash));
    if (!s) return std::unexpected(s.error());
    return (*s)->signers();
  });
  api.method("proposals", [this](CallContext&) -> RawJson {
    std::map<std::string, std::string> m;
    for (const auto& [a, auth] : Proposals()) m[a.lowerHex()] = auth ? "true" : "false";
    return RawJson{addressMap(m)};
  });
  api.method("propose", [this](CallContext&, eth::Address address, bool auth) { Propose(address, auth); });
  api.method("discard", [this](CallContext&, eth::Address address) { Discard(address); });
  api.reads("status", [this, &chain](CallContext&) -> Result<RawJson> {
    auto st = GetStatus(chain);
    if (!st) return std::unexpected(st.error());
    std::string out = "{\"inturnPercent\":";
    util::jsonutil::appendFloatJSON(out, st->InturnPercent);
    std::map<std::string, std::string> activity;
    for (const auto& [a, n] : st->SigningStatus) activity[a.lowerHex()] = std::to_string(n);
    out += ",\"sealerActivity\":" + addressMap(activity);
    out += ",\"numBlocks\":" + std::to_string(st->NumBlocks) + "}";
    return RawJson{out};
  });
  return {std::move(api)};
}

}  // namespace vyn::consensus::clique
