/*
 * Carries out the administrative transactions on a tenant contract. Each operation starts from
 * tenantPreamble, which turns the tenant id into an address, opens a client and binds the
 * contract, and then hands that client to a ClientCloser for the rest of the call. Group lists are
 * read with plain calls through ReadGroupList, while changes go one by one through the caller's
 * TransactionManager. Errors are returned as values, and a failure leaves the transactions already
 * made in place.
 */
#include "src/blockchain/tenant.hpp"

#include <ostream>

#include "eth/common/hex.hpp"
#include "src/contracts/build/BaseTenantConsumerGroup.hpp"
#include "src/contracts/build/tradable/VynTokenHelper.hpp"
#include "src/contracts/build/tradable/VynTradable.hpp"
#include "src/ethutils/conversions.hpp"

namespace vyn::blockchain {

namespace cb = contracts::build;
namespace tr = contracts::build::tradable;

namespace {

std::unexpected<errors::Err> failEth(const eth::Error& e) { return std::unexpected(errors::Str(e.message)); }

// Override hold of the mint helper, in seconds.
constexpr uint64_t kHelperHoldSecs = 10;

}  // namespace

GroupListId GroupListIdFromText(std::string_view text) {
  // The braces zero the array, so a short text leaves zeros behind it: "tenant_consumer" fills 15
  // bytes and 17 stay zero. Texts that share their first 32 bytes name the same list.
  GroupListId id{};
  std::copy_n(text.begin(), std::min(text.size(), id.size()), id.begin());
  return id;
}

// Built by a function call at program start, so a static object in another source file cannot rely
// on them during its own initialization.
const GroupListId TenantGroupIdConsumer = GroupListIdFromText("tenant_consumer");
const GroupListId TenantGroupIdNfts = GroupListIdFromText("tenant_nfts");

errors::Result<std::vector<eth::Address>> ReadGroupList(const cb::BaseTenantSpace& tenant, const GroupListId& list) {
  std::vector<eth::Address> out;
  for (uint64_t i = 0;; ++i) {
    if (i == kMaxGroupListMembers)
      return std::unexpected(errors::Str("group list has more than " + std::to_string(kMaxGroupListMembers) + " members"));
    auto m = tenant.GroupsMapping(nullptr, list, eth::BigInt(i));
    if (!m) break;
    out.push_back(*m);
  }
  return out;
}

Tenant Tenant::MakeTenant(std::string ethUrl, format::id::ID tid) {
  return Tenant(server::trans::DialMaker(std::move(ethUrl)), std::move(tid));
}

// The id is converted before the client is opened, so a malformed id costs no connection. On
// success the caller takes over the open client; when binding fails no ClientCloser exists yet, so
// the client is closed here.
errors::Result<Tenant::Preamble> Tenant::tenantPreamble() const {
  auto addr = ethutils::IdToAddress(tid_);
  if (!addr) return std::unexpected(addr.error());
  auto c = makeClient_();
  if (!c) return std::unexpected(c.error());
  auto t = cb::NewBaseTenantSpace(*addr, *c);
  if (!t) {
    (*c)->close();
    return failEth(t.error());
  }
  return Preamble{*c, std::move(*t), *addr};
}

errors::Result<void> Tenant::RemoveGroupsTM(server::trans::TransactionManager& tm, std::string_view groupsIdText) {
  auto p = tenantPreamble();
  if (!p) return std::unexpected(p.error());
  server::trans::ClientCloser closer(p->client);
  const GroupListId list = GroupListIdFromText(groupsIdText);
  auto members = ReadGroupList(p->tenant, list);
  if (!members) return std::unexpected(members.error());
  // Walks a copy of the list, so removals cannot shift the indexes being read. If the second of
  // three removals fails, the first stays removed and the third is not sent.
  for (const auto& m : *members) {
    auto r = tm.ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return p->tenant.RemoveGroup(o, list, m); }, true);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

errors::Result<void> Tenant::AddConsumerGroupTM(server::trans::TransactionManager& tm) {
  auto p = tenantPreamble();
  if (!p) return std::unexpected(p.error());
  server::trans::ClientCloser closer(p->client);
  auto group = tm.ExecWaitDeploy<cb::BaseTenantConsumerGroup>([&](const eth::bind::TransactOpts& o) {
    return cb::DeployBaseTenantConsumerGroup(o, p->client, p->address);
  });
  if (!group) return std::unexpected(group.error());
  // Listing is a separate transaction after the deployment. If it fails, the new group exists on
  // the chain but is not in the list, and another run deploys another one.
  auto r = tm.ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) { return p->tenant.AddGroup(o, TenantGroupIdConsumer, group->first); }, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

errors::Result<void> Tenant::DeployMintHelper(server::trans::TransactionManager& tm, std::ostream& lines) {
  auto p = tenantPreamble();
  if (!p) return std::unexpected(p.error());
  server::trans::ClientCloser closer(p->client);
  auto helper = tm.ExecWaitDeploy<tr::VynTokenHelper>(
      [&](const eth::bind::TransactOpts& o) { return tr::DeployVynTokenHelper(o, p->client); });
  if (!helper) return std::unexpected(helper.error());
  const eth::Address helperAddr = helper->first;
  // Written and flushed before the remaining steps, so the address of the deployed helper is known
  // even when one of them fails.
  lines << eth::toChecksumHex(helperAddr) << "\n" << std::flush;
  auto hold = tm.ExecWaitTrans(
      [&](const eth::bind::TransactOpts& o) { return helper->second.SetOverrideHoldSecs(o, eth::BigInt(kHelperHoldSecs)); },
      false);
  if (!hold) return std::unexpected(hold.error());
  auto nfts = ReadGroupList(p->tenant, TenantGroupIdNfts);
  if (!nfts) return std::unexpected(nfts.error());
  for (const auto& a : *nfts) {
    // Written before the minter check, so a line means the contract was reached, not that it was
    // changed. After a failure on a contract, the last line names it.
    lines << eth::toChecksumHex(a) << "\n" << std::flush;
    auto nft = tr::NewVynTradable(a, p->client);
    if (!nft) return failEth(nft.error());
    auto isMinter = nft->IsMinter(nullptr, helperAddr);
    // Only a successful answer of true skips the contract; a failed query goes on to AddMinter.
    if (isMinter && *isMinter) continue;
    auto r = tm.ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return nft->AddMinter(o, helperAddr); }, true);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace vyn::blockchain
