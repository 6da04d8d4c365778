// The access decision on a content object and the auth context of the tokens.
#include <set>

#include <nlohmann/json.hpp>

#include "src/blockchain/ethmodel/views.hpp"
#include "eth/common/nesting.hpp"
#include "src/channel/content_request.hpp"
#include "src/channel/detail.hpp"
#include "src/contracts/build/AccessIndexor.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/log/log.hpp"

namespace vyn::channel {

namespace id = format::id;
namespace cb = contracts::build;
using eth::Address;
using detail::fail;
using detail::failEth;
using server::trans::ClientPtr;

namespace {

// Tells an answer that could not be decoded from other failures by the text of the message, so it
// depends on the wording of the library's errors. Callers use it to recognise an address that does
// not hold the expected kind of contract.
bool abiError(const eth::Error& e) { return e.message.find("abi:") != std::string::npos; }

// Selector of getMeta(bytes).
constexpr std::string_view kGetMetaSelector = "ac55c906";
constexpr std::string_view kAuthContextKey = "_AUTH_CONTEXT";
// A length no access index reaches; a contract that answers more is not one.
constexpr uint64_t kMaxIndexLength = 1'000'000;

// The access groups reachable from the wallet's access index, following each group's own index, each group
// once, in the order first met. The walk stops once more than stopAfter groups are found (the caller then
// knows there are too many). An index whose length cannot be decoded (a deleted or foreign contract) is
// logged and passed over.
errors::Result<std::vector<Address>> walletGroups(const ClientPtr& client, const Address& wallet, size_t stopAfter,
                                                  const eth::bind::CallOpts* opts, const log::Log& lg) {
  std::vector<Address> found;
  std::set<Address> visited;
  std::vector<Address> pending{wallet};
  while (!pending.empty()) {
    // Takes the newest entry, so the walk goes deep first. If the wallet lists A and B, A lists D
    // and B lists C, then B is expanded before A and the result is A, B, C, D.
    const Address at = pending.back();
    pending.pop_back();
    auto index = cb::NewAccessIndexor(at, client);
    if (!index) return failEth(index.error());
    auto n = index->GetAccessGroupsLength(opts);
    if (n.err) {
      // Any other failure ends the walk with an error, so a broken connection does not pass for a
      // shorter group list.
      if (!abiError(*n.err)) return failEth(*n.err);
      lg.Info("got error accessing access index - likely deleted?", "group addr", at.hex());
      continue;
    }
    auto count = n.value.toUint256();
    // The bound is checked on the full 256-bit value, before it is cut to 64 bits, so a huge
    // length cannot turn into a small one. It also keeps the index within range of the cast to
    // long below.
    if (!count || *count > eth::uint256(kMaxIndexLength)) return fail("invalid access index length at " + at.hex());
    const uint64_t len = count->low64();
    for (uint64_t i = 0; i < len; ++i) {
      auto g = index->GetAccessGroup(opts, eth::BigInt(long(i)));
      if (g.err) return failEth(*g.err);
      // Skipping known groups is what ends the walk on a cycle: if A lists B and B lists A, the
      // second sight of A is not queued again.
      if (!visited.insert(g.value).second) continue;
      found.push_back(g.value);
      // Returns one group more than the limit: with stopAfter 2 the third group ends the walk, and
      // the caller sees 3 > 2.
      if (found.size() > stopAfter) return found;
      pending.push_back(g.value);
    }
  }
  return found;
}

}  // namespace

// Matches the two bare names exactly and the prefix only with its colon: "vyn:groupIds" is
// reserved, "vynx" is not. Case matters.
bool IsReservedContextKey(std::string_view key) { return key == "usr" || key == "vyn" || key.starts_with("vyn:"); }

// Tries three grounds in turn: the content's visibility, the given access indexes, and the
// content's own check made in the user's name. A denial is a normal result with allowed unset; an
// error means that the question could not be answered.
errors::Result<AccessDecision> CheckContentAccessRights(const ClientPtr& client, const cb::BaseContent& content,
                                                        const Address& contentAddress,
                                                        const std::vector<Address>& indexorAddresses,
                                                        const std::string& userId,
                                                        const std::optional<Address>& maybeUserAddr,
                                                        const eth::bind::CallOpts* opts, const log::Log* lg) {
  const log::Log& log = lg ? *lg : log::Default();
  AccessDecision d;
  auto vis = content.Visibility(opts);
  // An unreadable visibility counts as 1, below the threshold of 10, so it grants nothing and the
  // other checks decide.
  const uint8_t visibility = vis.err ? 1 : vis.value;
  if (visibility >= 10) {
    d.allowed = true;
    // The indexes are not consulted on this path, so matched names none of them even if some would
    // have granted access.
    return d;
  }
  if (indexorAddresses.empty()) {
    log.Warn("AUTH: found no access index available for user", "user ID", userId);
  } else {
    // Goes on after the first match because matched must hold each index that grants access;
    // validateContentGroupAccess turns them into group ids. A failed call on a later index fails
    // the whole decision, even after a match.
    for (const auto& a : indexorAddresses) {
      auto index = cb::NewAccessIndexor(a, client);
      if (!index) return failEth(index.error());
      auto ok = index->CheckRights(opts, 1, contentAddress, 1);
      if (ok.err) return failEth(*ok.err);
      if (ok.value) {
        d.matched.push_back(a);
        d.allowed = true;
      }
    }
  }
  if (!d.allowed && maybeUserAddr) {
    eth::bind::CallOpts as;
    // Copies the caller's options so that the query keeps their other settings, and replaces only
    // the sender, because the contract is to answer for the user. Without a user address this step
    // is skipped.
    if (opts) as = *opts;
    as.from = *maybeUserAddr;
    auto info = content.GetAccessInfo(&as, 0, {}, {});
    if (info.err) {
      if (abiError(*info.err))
        return fail("GetAccessInfo call failed - all other auth checks failed and target likely not a content object");
      return failEth(*info.err);
    }
    // Zero in the second field of the answer means access is granted; any other value is a denial.
    d.allowed = std::get<1>(info.value) == 0;
  }
  return d;
}

// A contract without the method, an empty value and a JSON null each give an empty map, not a null
// pointer, so callers can write into the result directly. Text that is not a JSON object is an
// error.
errors::Result<AuthContext> checkAuthContextMeta(const ClientPtr& client, const Address& metaAddr,
                                                 const eth::bind::CallOpts* opts) {
  auto view = server::trans::ViewClient(client);
  auto has = blockchain::ethmodel::DeployedContractHasMethod(*view, metaAddr, kGetMetaSelector);
  if (!has) return std::unexpected(has.error());
  auto out = std::make_shared<errors::Map>();
  if (!*has) return out;
  auto meta = cb::NewMetaObject(metaAddr, client);
  if (!meta) return failEth(meta.error());
  auto v = meta->GetMeta(opts, eth::Bytes(kAuthContextKey.begin(), kAuthContextKey.end()));
  if (v.err) return failEth(*v.err);
  if (v.value.empty()) return out;
  // Nesting is limited on the raw text, before a tree is built from it.
  if (!eth::jsonDepthWithin(eth::asString(v.value)))
    return fail("invalid " + std::string(kAuthContextKey) + " metadata: " + eth::nestingError());
  // The last argument turns parser exceptions off; malformed text comes back as a discarded value,
  // tested next.
  auto j = nlohmann::ordered_json::parse(v.value.begin(), v.value.end(), nullptr, false);
  if (j.is_discarded()) return fail("invalid " + std::string(kAuthContextKey) + " metadata: not a JSON text");
  if (j.is_null()) return out;
  if (!j.is_object()) return fail("invalid " + std::string(kAuthContextKey) + " metadata: not a JSON object");
  auto m = errors::FromJson(j);
  if (auto* p = m.getIf<errors::MapPtr>(); p && *p) return *p;
  return out;
}

// Builds a new map and leaves both inputs as they were. On a shared key the right side wins: {a:1,
// b:2} with {b:3} gives {a:1, b:3}. The result is null only when both inputs are.
AuthContext mergeAuthContext(const AuthContext& ctxl, const AuthContext& ctxr) {
  if (!ctxl && !ctxr) return nullptr;
  auto out = std::make_shared<errors::Map>();
  if (ctxl)
    for (const auto& [k, v] : *ctxl) (*out)[k] = v;
  if (ctxr)
    for (const auto& [k, v] : *ctxr) (*out)[k] = v;
  return out;
}

// Turns a denial into an error and reads the content's auth context only once access is granted.
// The matching indexes are passed on for callers that report them.
errors::Result<ContentRequest::BaseAccess> ContentRequest::validateContentBaseAccess(
    const ClientPtr& client, const Address& spaceAddress, const Address& contentAddress,
    const std::vector<Address>& indexorAddrs, const std::string& userId, const std::optional<Address>& maybeUserAddr,
    const eth::bind::CallOpts* opts) const {
  auto content = cb::NewBaseContent(contentAddress, client);
  if (!content) return failEth(content.error());
  auto d = CheckContentAccessRights(client, *content, contentAddress, indexorAddrs, userId, maybeUserAddr, opts, log_);
  if (!d) return std::unexpected(d.error());
  if (!d->allowed) {
    lg().Warn("AUTH: access DENIED for user", "user ID", userId, "space ADDR", spaceAddress.hex(), "content ADDR",
              contentAddress.hex());
    return fail("access denied for user " + userId + ", content address " + contentAddress.hex() +
                ", space address " + spaceAddress.hex());
  }
  lg().Info("AUTH: validated access for ALLOWED user", "user ID", userId, "space ADDR", spaceAddress.hex(),
            "content ADDR", contentAddress.hex());
  auto ctx = checkAuthContextMeta(client, contentAddress, opts);
  if (!ctx) return std::unexpected(ctx.error());
  return BaseAccess{std::move(*ctx), std::move(d->matched)};
}

errors::Result<AuthContext> ContentRequest::validateContentGroupAccess(const ClientPtr& client,
                                                                       const Address& spaceAddress,
                                                                       const Address& contentAddress,
                                                                       const std::vector<Address>& groupAddrs,
                                                                       const std::string& userId,
                                                                       const eth::bind::CallOpts* opts) const {
  // No user address is passed, so the content's own check is not made: only visibility or one of
  // the groups can grant access.
  auto base = validateContentBaseAccess(client, spaceAddress, contentAddress, groupAddrs, userId, std::nullopt, opts);
  if (!base) return std::unexpected(base.error());
  // When visibility alone granted access, nothing matched and the key is not written. Otherwise
  // the ids replace a value the content's metadata may hold under that key.
  if (!base->matched.empty()) {
    errors::List ids;
    for (const auto& g : base->matched) ids.emplace_back(id::NewID(id::Group, g.view()).String());
    (*base->ctx)["vyn:groupIds"] = errors::Value(std::move(ids));
  }
  return base->ctx;
}

errors::Result<AuthContext> ContentRequest::validateContentUserAccess(const ClientPtr& client,
                                                                      const Address& spaceAddress,
                                                                      const Address& userAddress,
                                                                      const Address& contentAddress,
                                                                      const Address& signerAddress,
                                                                      const eth::bind::CallOpts* opts) const {
  // Checked before the first contract call. From here on the two addresses are equal, so the
  // wallet looked up for the signer is the user's.
  if (userAddress != signerAddress) return fail("invalid access request - user and signer address do not match");
  auto space = cb::NewBaseContentSpace(spaceAddress, client);
  if (!space) return failEth(space.error());
  auto wallet = space->UserWallets(opts, signerAddress);
  if (wallet.err) return failEth(*wallet.err);
  const std::string userId = userAddress.hex();
  // A user without a wallet has no access index: only visibility and the content's own check decide.
  std::vector<Address> indexors;
  if (!wallet.value.isZero()) indexors.push_back(wallet.value);
  auto content = validateContentBaseAccess(client, spaceAddress, contentAddress, indexors, userId, userAddress, opts);
  if (!content) return std::unexpected(content.error());

  AuthContext walletCtx = std::make_shared<errors::Map>();
  if (!wallet.value.isZero()) {
    auto meta = checkAuthContextMeta(client, wallet.value, opts);
    if (!meta) return std::unexpected(meta.error());
    walletCtx = *meta;
    // The wallet's metadata is the user's to write: it cannot stand in for what the KMS asserts.
    for (auto it = walletCtx->begin(); it != walletCtx->end();) {
      if (IsReservedContextKey(it->first)) {
        lg().Warn("AUTH: wallet context key reserved for the KMS ignored", "user ID", userId, "key", it->first);
        // Erasing invalidates the iterator, so the loop continues from the one returned and
        // advances by itself only in the other branch.
        it = walletCtx->erase(it);
      } else {
        ++it;
      }
    }
    // Must follow the removal of reserved keys, which would otherwise delete the group ids written
    // below.
    auto groups = walletGroups(client, wallet.value, maxCtxGroups, opts, lg());
    if (!groups) return std::unexpected(groups.error());
    // Too many groups means that no list is written from the wallet, rather than a shortened one
    // that looks complete. With a limit of 2, two groups are both listed and three give no list.
    if (groups->size() <= maxCtxGroups) {
      errors::List ids;
      for (const auto& g : *groups) ids.emplace_back(id::NewID(id::Group, g.view()).String());
      (*walletCtx)["vyn:groupIds"] = errors::Value(std::move(ids));
    }
  } else {
    (*walletCtx)["vyn:groupIds"] = errors::Value(errors::List{});
  }
  // The wallet side is on the right, so its values win over the content's, and a group list
  // computed here replaces one found in the content's metadata.
  return mergeAuthContext(content->ctx, walletCtx);
}

}  // namespace vyn::channel
