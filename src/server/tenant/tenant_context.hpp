#pragma once
// TenantContext: the node's in-memory answer to "which tenant owns this library", per content space:
//
//   - every known library with its tenant id text (libraries without a usable label: the default tenant
//     "iten11111111111111111111", the tenant id of the zero address);
//   - on a KMS node, each tenant's context library and usage libraries as tagged for this KMS;
//   - the alias addresses (tenant admin groups) that stand for a tenant.
//
// Boot (InitTenantContext, once, in a background task): loads the library labels and aliases stored by
// earlier runs, then scans every library- and tenant-creation event from block 0. The boot holds the context
// lock exclusively; it lets go early, right after the stored data is loaded, when that gave at least one
// content space (lookups are then answered from it while the chain is rescanned), else only when the scan
// has ended. Lookups wait for the lock until it is free or, within a call of the node's API, until the call's
// abort flag rises (they then fail with "execution aborted", see trans/call_abort.hpp).
//
// Updates: the contract-event handlers call AddMapping (a library was created), ProcessLibrary (a library's
// "_tenantId" metadata changed) and ProcessAlias (a group was added to a tenant's admin list).
//
// A library's tenant is its current "_tenantId" metadata on the chain, provided the tenant address holds
// contract code; a label that is not a tenant id text is logged and treated as no label. A library tagged
// "_CONTEXT_DATA"/"_USAGE_DATA" with this KMS's address counts as the tenant's context or usage library only
// when the library is owned by the KMS account or by an admin of the tenant: tags alone are anyone's to write.
//
// Locks: one read/write lock for the context (the space table), one per space (its four tables), and the
// tenant-info cache's own lock, always taken in the order cache -> context -> space. Entries are only ever
// added or replaced, never removed.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eth/common/address.hpp"
#include "src/blockchain/ethmodel/views.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/vyn_db/binding_db.hpp"
#include "src/server/vyn_db/index_db.hpp"
#include "src/util/lru/expiring.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::server::tenant {

// The tenant of libraries without one: the tenant id of the zero address.
inline constexpr std::string_view DefaultTenantId = "iten11111111111111111111";

// Library metadata keys written by the content-node adapter.
inline constexpr std::string_view MetaKeyTenantId = "_tenantId";
inline constexpr std::string_view MetaKeyContextData = "_CONTEXT_DATA";
inline constexpr std::string_view MetaKeyUsageData = "_USAGE_DATA";

// One row of the paged library listing.
struct TenantLibraryMapping {
  std::string LibIdStr;
  std::string TenantIdStr;
  friend bool operator==(const TenantLibraryMapping&, const TenantLibraryMapping&) = default;
};

// The context's read/write lock: readers share it, a writer excludes them, and a reader enters whenever no
// writer holds it. The writers (the boot, the event paths) and readers outside a unit wait without end; a reader
// within a unit waits while its unit lasts and is woken at once when it is aborted (its stop token, no polling).
class ContextLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  // Shared, or false once the current unit is aborted.
  bool lockSharedInUnit();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t readers_ = 0;
  bool writer_ = false;
};

class TenantContext {
 public:
  // maybeKmsAddr: the node's KMS account, present only on a node with a key manager; it switches on the
  // tracking of context and usage libraries. lg: where the context logs (none: the default logger).
  explicit TenantContext(std::optional<eth::Address> maybeKmsAddr, const log::Log* lg = nullptr);
  ~TenantContext();
  TenantContext(const TenantContext&) = delete;
  TenantContext& operator=(const TenantContext&) = delete;

  // ---- boot and updates

  // The boot: stored labels and aliases (either store may be null), then the chain from block 0.
  errors::Result<void> InitTenantContext(std::shared_ptr<vyn_db::IndexDB> idb, std::shared_ptr<vyn_db::MetaDB> mdb,
                                         const trans::ClientMaker& makeClient);
  // Re-reads one library's metadata (its space read from the library) and updates mapping and store.
  errors::Result<void> ProcessLibrary(const trans::ClientMaker& makeClient, const eth::Address& libAddr);
  // A newly created library; no tenant: the default tenant. A library labelled already keeps its tenant; a
  // different tenant for it fails with "invalid duplicate library ID - <lib>: <tenant>".
  errors::Result<void> AddMapping(const format::id::ID& spaceId, const format::id::ID& libId,
                                  const std::optional<format::id::ID>& tenantId);
  // aliasAddr stands for tenantAddr (in the tenant's space, read from the tenant). blockNumber: the event's
  // block, not consulted.
  errors::Result<void> ProcessAlias(const trans::ClientMaker& makeEthClient, const eth::Address& tenantAddr,
                                    const eth::Address& aliasAddr, uint64_t blockNumber);

  // ---- lookups

  // The library's tenant ("no tenant ID mapping found for space ID, library ID: '<space>', '<lib>'" when the
  // space or the library is unknown).
  errors::Result<format::id::ID> MapLibraryIdToTenantId(const format::id::ID& spaceId,
                                                        const format::id::ID& libId) const;
  // The same, an alias resolved to the tenant it stands for.
  errors::Result<format::id::ID> MapLibraryIdToAliasedTenantId(const format::id::ID& spaceId,
                                                               const format::id::ID& libId) const;
  // The tenant's context library, or an empty id. Fails on a node without a KMS address.
  errors::Result<format::id::ID> MapTenantIdToContextLibId(const format::id::ID& spaceId,
                                                           const format::id::ID& tenantId) const;
  // The tenant's first usage library, or an empty id. Fails on a node without a KMS address.
  errors::Result<format::id::ID> MapTenantIdToUsageLibId(const format::id::ID& spaceId,
                                                         const format::id::ID& tenantId) const;
  struct LibraryPage {
    std::optional<std::vector<TenantLibraryMapping>> page;  // none for an unknown space
    uint64_t total = 0;
  };
  // Rows from position off in library id text order; the page ends once it holds max rows or more.
  errors::Result<LibraryPage> GetTenantLibraryMappings(const format::id::ID& spaceId, uint64_t off,
                                                       uint64_t max) const;
  // Each distinct tenant id text of the space's libraries once; none for an unknown space.
  errors::Result<std::optional<std::vector<std::string>>> GetSpaceTenants(const format::id::ID& spaceId) const;
  // The tenant for which the id's address is an alias, or an empty id.
  errors::Result<format::id::ID> CheckAlias(const format::id::ID& spaceId, const format::id::ID& aliasTenantId) const;

  // ---- tenant searches (chain reads of every tenant of the space, cached 10 minutes per exact key)

  // Tenants whose group lists include any of the group-list ids.
  errors::Result<std::vector<blockchain::ethmodel::TenantInfo>> FindTenantsByGroupsIds(
      blockchain::ethmodel::ChainClient& ec, const format::id::ID& spaceId, const std::vector<std::string>& groupIds);
  // Tenants with any of the addresses as a member of one of their group lists.
  errors::Result<std::vector<blockchain::ethmodel::TenantInfo>> FindTenantsByGroups(
      blockchain::ethmodel::ChainClient& ec, const format::id::ID& spaceId,
      const std::vector<eth::Address>& groupAddrs);

  // The two library mappings bound to this context, for callers that take a mapper.
  blockchain::ethmodel::LibraryTenantMapper LibraryMapper() const;
  blockchain::ethmodel::LibraryTenantMapper AliasedLibraryMapper() const;

  bool IsKms() const { return maybeKmsAddr_.has_value(); }

 private:
  struct SpaceContext;
  using Extract = vyn_db::Meta;
  using TenantGoneTable = std::map<std::string, bool>;
  using TenantInfos = std::vector<blockchain::ethmodel::TenantInfo>;
  class BootLock;

  // The context lock held exclusively.
  SpaceContext& getSpaceContext(const std::string& spaceIdText);
  // The context lock held at least shared; null when the space has none.
  const SpaceContext* findSpaceContext(const std::string& spaceIdText) const;
  SpaceContext* findSpaceContext(const std::string& spaceIdText);
  // Context lock held exclusively (by the caller or the boot).
  errors::Result<bool> procLibInternal(const trans::ClientPtr& ec, TenantGoneTable* cacheTenantGone,
                                       const eth::Address& spaceAddr, const eth::Address& libAddr);
  errors::Result<std::optional<Extract>> extractMetaObj(const trans::ClientPtr& ec, TenantGoneTable* maybeTenantGoneMap,
                                                        const format::id::ID& libId, const eth::Address& libAddr);
  bool processMetaExtract(SpaceContext& sc, const std::string& libIdText, const Extract& extract);
  // Context lock held at least shared.
  void checkInitWarnings() const;
  errors::Result<void> iterateTenantInfo(blockchain::ethmodel::ChainClient& ec, const format::id::ID& spaceId,
                                         const std::function<void(blockchain::ethmodel::TenantInfo)>& fi) const;
  errors::Result<void> bootTenants(BootLock& lock, const trans::ClientPtr& ec, const trans::ClientMaker& makeClient);

  std::optional<eth::Address> maybeKmsAddr_;
  std::string kmsHex_;  // checksummed text of the KMS address, when there is one
  const log::Log* log_;

  mutable ContextLock rw_;
  // The context lock shared, for a lookup: within a unit it waits only while the unit lasts.
  errors::Result<std::shared_lock<ContextLock>> readLock() const;
  std::map<std::string, std::unique_ptr<SpaceContext>> spaceContexts_;
  std::shared_ptr<vyn_db::IndexDB> idb_;
  std::shared_ptr<vyn_db::MetaDB> mdb_;

  util::lru::ExpiringCache<std::string, TenantInfos> tiLru_;
};

}  // namespace vyn::server::tenant
