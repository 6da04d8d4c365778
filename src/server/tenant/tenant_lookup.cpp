// The tenant context's lookups and tenant searches. Each table lookup holds the context lock shared and then
// the space's lock shared for one table access; the searches take no context lock themselves (they call the
// lookups) and run under the tenant-info cache's lock, which therefore always comes first.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "eth/common/unit.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "src/server/tenant/tenant_context_detail.hpp"
#include "src/server/trans/call_abort.hpp"

namespace vyn::server::tenant {

namespace id = format::id;
using blockchain::ethmodel::TenantInfo;
using eth::Address;

namespace {

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }

std::unexpected<errors::Err> noMapping(const id::ID& spaceId, const id::ID& libId) {
  return failText("no tenant ID mapping found for space ID, library ID: '" + spaceId.String() + "', '" +
                  libId.String() + "'");
}

}  // namespace

// A waiting writer leaves no mark, since writer_ is set only after the wait. Readers are therefore
// still admitted in the meantime, and the writer gets in once readers_ has dropped to 0.
void ContextLock::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

void ContextLock::unlock() {
  {
    std::lock_guard lk(mu_);
    writer_ = false;
  }
  // Readers and writers wait on the same condition variable, so all are woken and each tests its
  // own condition again; waking a single waiter could leave others asleep that were able to go on.
  cv_.notify_all();
}

void ContextLock::lock_shared() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !writer_; });
  ++readers_;
}

// Gives up at once when a writer holds the lock. On true the caller owes one unlock_shared().
bool ContextLock::try_lock_shared() {
  std::lock_guard lk(mu_);
  if (writer_) return false;
  ++readers_;
  return true;
}

void ContextLock::unlock_shared() {
  bool last;
  {
    std::lock_guard lk(mu_);
    last = --readers_ == 0;
  }
  // Readers wait only on writer_, so a reader leaving matters just to a waiting writer, and only
  // at zero: going from 2 readers to 1 wakes nobody, going from 1 to 0 does.
  if (last) cv_.notify_all();
}

// On true one reader has been counted and must be released with unlock_shared(); on false nothing
// is held. The abort is tested before the lock, so a unit that is already aborted gets false even
// when the lock is free.
bool ContextLock::lockSharedInUnit() {
  std::unique_lock lk(mu_);
  // A wait has no end of its own: each turn is an hour, and the unit's abort ends it.
  while (!eth::unitAbortedNoWait()) {  // mu_ is held
    if (eth::waitInUnit(cv_, lk, std::chrono::steady_clock::now() + std::chrono::hours(1), [&] { return !writer_; })) {
      ++readers_;
      return true;
    }
  }
  return false;
}

// Outside a unit there is no abort flag to watch, so the wait lasts until the writer leaves.
// Inside one, an abort becomes an error that each lookup passes on to its caller.
errors::Result<std::shared_lock<ContextLock>> TenantContext::readLock() const {
  if (!eth::unitAbortFlag()) return std::shared_lock(rw_);
  // The boot may hold the lock for the whole scan of the chain: a call waits only while its unit lasts.
  if (!rw_.lockSharedInUnit()) return std::unexpected(trans::CallAbortedError("tenant context lookup"));
  // lockSharedInUnit() has already counted this reader, so the guard adopts that count. Locking
  // again would raise readers_ by 2 against a single release, and no writer could ever get in.
  return std::shared_lock(rw_, std::adopt_lock);
}

errors::Result<id::ID> TenantContext::MapLibraryIdToTenantId(const id::ID& spaceId, const id::ID& libId) const {
  // The text is copied out so that parsing happens after both locks are released.
  std::string tenant;
  {
    auto g = readLock();
    if (!g) return std::unexpected(g.error());
    const SpaceContext* sc = findSpaceContext(spaceId.String());
    // An unknown space and an unknown library give the same error, so callers can't tell the two
    // apart.
    if (!sc) return noMapping(spaceId, libId);
    // sc points into state guarded by the context lock, so g must outlive every use of sc.
    // Declaring sl after g also makes the space's lock the first to be released.
    std::shared_lock sl(sc->rw);
    auto it = sc->mapLibIdToId.find(libId.String());
    if (it == sc->mapLibIdToId.end()) return noMapping(spaceId, libId);
    tenant = it->second;
  }
  return id::Parse(tenant);
}

errors::Result<id::ID> TenantContext::MapLibraryIdToAliasedTenantId(const id::ID& spaceId,
                                                                    const id::ID& libId) const {
  auto g = readLock();
  if (!g) return std::unexpected(g.error());
  const SpaceContext* sc = findSpaceContext(spaceId.String());
  if (!sc) return noMapping(spaceId, libId);
  std::shared_lock sl(sc->rw);
  auto it = sc->mapLibIdToId.find(libId.String());
  if (it == sc->mapLibIdToId.end()) return noMapping(spaceId, libId);
  // Parsing stays under the locks here because the alias table is read next, and both tables must
  // be seen in the same state.
  auto tenantId = id::Parse(it->second);
  if (!tenantId) return tenantId;
  auto addr = ethutils::IdToAddress(*tenantId);
  if (!addr) return std::unexpected(addr.error());
  // The table is keyed by address, so the tenant ID is converted first. One step is followed: if A
  // maps to B, the result is B, even if B has an entry of its own. With no entry the tenant's own
  // ID is returned.
  if (auto alias = sc->mapAliasToId.find(*addr); alias != sc->mapAliasToId.end())
    return id::NewID(id::Tenant, alias->second.view());
  return tenantId;
}

errors::Result<id::ID> TenantContext::MapTenantIdToContextLibId(const id::ID& spaceId, const id::ID& tenantId) const {
  // Tested before any lock is taken and before mapIdToCxtLibId is dereferenced.
  if (!maybeKmsAddr_) return failText("invalid call - non-KMS instance does not track context info");
  std::string lib;
  {
    auto g = readLock();
    if (!g) return std::unexpected(g.error());
    const SpaceContext* sc = findSpaceContext(spaceId.String());
    // Unlike the library lookups, a missing space or tenant is not an error here: the caller gets
    // a nil ID and must test for it.
    if (!sc) return id::ID();
    std::shared_lock sl(sc->rw);
    auto it = sc->mapIdToCxtLibId->find(tenantId.String());
    if (it == sc->mapIdToCxtLibId->end()) return id::ID();
    lib = it->second;
  }
  return id::Parse(lib);
}

errors::Result<id::ID> TenantContext::MapTenantIdToUsageLibId(const id::ID& spaceId, const id::ID& tenantId) const {
  if (!maybeKmsAddr_) return failText("invalid call - non-KMS instance does not track usage info");
  std::string lib;
  {
    auto g = readLock();
    if (!g) return std::unexpected(g.error());
    const SpaceContext* sc = findSpaceContext(spaceId.String());
    if (!sc) return id::ID();
    std::shared_lock sl(sc->rw);
    auto it = sc->mapIdToUsageLibId->find(tenantId.String());
    // A tenant whose list of usage libraries is empty is treated like one with no entry; this test
    // also keeps front() valid. When there are several, the first in the list is returned.
    if (it == sc->mapIdToUsageLibId->end() || it->second.empty()) return id::ID();
    lib = it->second.front();
  }
  return id::Parse(lib);
}

errors::Result<TenantContext::LibraryPage> TenantContext::GetTenantLibraryMappings(const id::ID& spaceId,
                                                                                  uint64_t off, uint64_t max) const {
  auto g = readLock();
  if (!g) return std::unexpected(g.error());
  const SpaceContext* sc = findSpaceContext(spaceId.String());
  if (!sc) return LibraryPage{};
  std::shared_lock sl(sc->rw);
  if (sc->mapLibIdToId.empty()) return LibraryPage{};
  // Sorting pointers avoids copying the whole table. They point into the map, so they hold only
  // while sl is held.
  std::vector<const std::pair<const std::string, std::string>*> rows;
  rows.reserve(sc->mapLibIdToId.size());
  for (const auto& kv : sc->mapLibIdToId) rows.push_back(&kv);
  // Ordering by library ID lets successive pages of an unchanged table join up without gaps or
  // repeats.
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
  LibraryPage out;
  out.total = rows.size();
  // The page is set even when off lies past the end, which tells that case from an empty table,
  // where it stays unset. With 5 rows, off 3 and max 10 give rows 3 and 4 and a total of 5; off 7
  // gives an empty page and the same total.
  out.page.emplace();
  for (uint64_t i = off; i < rows.size(); ++i) {
    out.page->push_back({rows[i]->first, rows[i]->second});
    if (out.page->size() >= max) break;
  }
  return out;
}

// An unset optional means the space is unknown; a known space without libraries gives an empty
// list. Several libraries can share one tenant, so each tenant is listed once, at its first
// appearance.
errors::Result<std::optional<std::vector<std::string>>> TenantContext::GetSpaceTenants(const id::ID& spaceId) const {
  auto g = readLock();
  if (!g) return std::unexpected(g.error());
  const SpaceContext* sc = findSpaceContext(spaceId.String());
  if (!sc) return std::optional<std::vector<std::string>>{};
  std::shared_lock sl(sc->rw);
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [lib, tenant] : sc->mapLibIdToId)
    if (seen.insert(tenant).second) out.push_back(tenant);
  return std::optional<std::vector<std::string>>(std::move(out));
}

// A nil ID means that no alias is recorded, which is not an error. The address is converted before
// locking, so an ID that can't be converted fails without waiting for the lock.
errors::Result<id::ID> TenantContext::CheckAlias(const id::ID& spaceId, const id::ID& aliasTenantId) const {
  auto addr = ethutils::IdToAddress(aliasTenantId);
  if (!addr) return std::unexpected(addr.error());
  auto g = readLock();
  if (!g) return std::unexpected(g.error());
  const SpaceContext* sc = findSpaceContext(spaceId.String());
  if (!sc) return id::ID();
  std::shared_lock sl(sc->rw);
  auto it = sc->mapAliasToId.find(*addr);
  if (it == sc->mapAliasToId.end()) return id::ID();
  return id::NewID(id::Tenant, it->second.view());
}

// Works on a copy of the tenant list, and each lookup drops its locks before returning, so neither
// lock is held during the chain reads or while fi runs. The first failure ends the walk, but
// tenants already passed to fi stay delivered.
errors::Result<void> TenantContext::iterateTenantInfo(blockchain::ethmodel::ChainClient& ec, const id::ID& spaceId,
                                                      const std::function<void(TenantInfo)>& fi) const {
  auto tenants = GetSpaceTenants(spaceId);
  if (!tenants) return std::unexpected(tenants.error());
  if (!*tenants) return {};
  for (const auto& text : **tenants) {
    auto tenantId = id::Parse(text);
    if (!tenantId) return std::unexpected(tenantId.error());
    auto resolved = CheckAlias(spaceId, *tenantId);
    if (!resolved) return std::unexpected(resolved.error());
    auto addr = ethutils::IdToAddress(resolved->IsNil() ? *tenantId : *resolved);
    if (!addr) return std::unexpected(addr.error());
    auto [info, err] = blockchain::ethmodel::GetTenantInfo(ec, *addr, false, false);
    if (err) return std::unexpected(err);
    fi(std::move(info));
  }
  return {};
}

errors::Result<std::vector<TenantInfo>> TenantContext::FindTenantsByGroupsIds(blockchain::ethmodel::ChainClient& ec,
                                                                             const id::ID& spaceId,
                                                                             const std::vector<std::string>& groupIds) {
  // The key keeps the groups in the order given: space S with groups a and b gives "S:GIDS:a:b",
  // while b and a make a separate entry.
  std::string key = spaceId.String() + ":GIDS:";
  for (size_t i = 0; i < groupIds.size(); ++i) key += (i ? ":" : "") + groupIds[i];
  auto got = tiLru_.GetOrCreate(key, [&]() -> errors::Result<TenantInfos> {
    TenantInfos out;
    auto walked = iterateTenantInfo(ec, spaceId, [&](TenantInfo ti) {
      for (const auto& g : groupIds)
        if (ti.GroupAddrs.contains(g)) {
          out.push_back(std::move(ti));
          // One match is enough: ti has been moved from, and a tenant in two of the groups must
          // appear only once.
          break;
        }
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
  });
  if (!got) return std::unexpected(got.error());
  return got->value;
}

errors::Result<std::vector<TenantInfo>> TenantContext::FindTenantsByGroups(blockchain::ethmodel::ChainClient& ec,
                                                                          const id::ID& spaceId,
                                                                          const std::vector<Address>& groupAddrs) {
  // Both searches share tiLru_, so the ":GRPS:" tag keeps address keys apart from the ":GIDS:"
  // ones.
  std::string key = spaceId.String() + ":GRPS:";
  for (size_t i = 0; i < groupAddrs.size(); ++i) key += (i ? ":" : "") + groupAddrs[i].hex();
  auto got = tiLru_.GetOrCreate(key, [&]() -> errors::Result<TenantInfos> {
    TenantInfos out;
    auto walked = iterateTenantInfo(ec, spaceId, [&](TenantInfo ti) {
      for (const auto& g : groupAddrs)
        if (ti.HasGroup(g)) {
          out.push_back(std::move(ti));
          break;
        }
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
  });
  if (!got) return std::unexpected(got.error());
  return got->value;
}

// The returned function captures this, so the context must outlive it. The locks are taken at each
// call, not when the function is made.
blockchain::ethmodel::LibraryTenantMapper TenantContext::LibraryMapper() const {
  return [this](const id::ID& space, const id::ID& lib) { return MapLibraryIdToTenantId(space, lib); };
}

blockchain::ethmodel::LibraryTenantMapper TenantContext::AliasedLibraryMapper() const {
  return [this](const id::ID& space, const id::ID& lib) { return MapLibraryIdToAliasedTenantId(space, lib); };
}

}  // namespace vyn::server::tenant
