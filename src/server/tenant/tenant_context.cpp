// The tenant context: its model, the boot and the event updates.
#include "src/server/tenant/tenant_context.hpp"

#include <mutex>

#include "src/contracts/build/BaseTenantSpace.hpp"
#include "src/contracts/build/MetaObject.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/tenant/tenant_context_detail.hpp"
#include "src/server/trans/block_logs.hpp"

namespace vyn::server::tenant {

namespace cb = contracts::build;
namespace id = format::id;
using eth::Address;

namespace {

std::unexpected<errors::Err> failText(std::string s) { return std::unexpected(errors::Str(std::move(s))); }
std::unexpected<errors::Err> failEth(const eth::Error& e) { return std::unexpected(errors::Str(e.message)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

eth::Bytes bytesOf(std::string_view s) { return eth::Bytes(s.begin(), s.end()); }

}  // namespace

// The boot's hold on the context lock: exclusive from the start until released early (or the boot ends).
// While it is held the boot's steps run under it; afterwards each step takes the lock as the event paths do.
class TenantContext::BootLock {
 public:
  // Locks at once, and the destructor of held_ unlocks if release was not called, so every return
  // from the boot, also on an error, frees the context.
  explicit BootLock(ContextLock& m) : m_(m), held_(m) {}
  void release() {
    if (held_.owns_lock()) held_.unlock();
  }
  bool held() const { return held_.owns_lock(); }
  // While the boot holds the lock, f runs directly, since locking again from the same thread could
  // block forever. After release the lock is taken just for this one call.
  template <class F>
  auto exclusive(F&& f) {
    if (held()) return f();
    std::unique_lock g(m_);
    return f();
  }
  // The boot's exclusive hold covers reading as well, so no shared lock is taken on top of it.
  template <class F>
  auto shared(F&& f) {
    if (held()) return f();
    std::shared_lock g(m_);
    return f();
  }

 private:
  ContextLock& m_;
  std::unique_lock<ContextLock> held_;
};

// Without a KMS address kmsHex_ is empty, so code that compares tags with it first checks
// maybeKmsAddr_. The tenant info cache is limited to 1000 entries and ten minutes.
TenantContext::TenantContext(std::optional<Address> maybeKmsAddr, const log::Log* lg)
    : maybeKmsAddr_(maybeKmsAddr),
      kmsHex_(maybeKmsAddr ? maybeKmsAddr->hex() : std::string()),
      log_(lg ? lg : &log::Default()),
      tiLru_(util::lru::ExpiringCache<std::string, TenantInfos>::NewExpiringCache(1000, std::chrono::minutes(10))) {}

TenantContext::~TenantContext() = default;

// Adds the context on first use, so the caller must hold rw_ exclusively. Contexts sit behind
// unique_ptr, which keeps a returned reference valid when the map later grows.
TenantContext::SpaceContext& TenantContext::getSpaceContext(const std::string& spaceIdText) {
  auto& slot = spaceContexts_[spaceIdText];
  if (!slot) slot = std::make_unique<SpaceContext>(maybeKmsAddr_.has_value());
  return *slot;
}

// Returns null for an unknown space and adds nothing, so a shared hold on rw_ is enough, unlike
// for getSpaceContext.
const TenantContext::SpaceContext* TenantContext::findSpaceContext(const std::string& spaceIdText) const {
  auto it = spaceContexts_.find(spaceIdText);
  return it == spaceContexts_.end() ? nullptr : it->second.get();
}

TenantContext::SpaceContext* TenantContext::findSpaceContext(const std::string& spaceIdText) {
  auto it = spaceContexts_.find(spaceIdText);
  return it == spaceContexts_.end() ? nullptr : it->second.get();
}

// Has three outcomes: an error, when the chain could not be read; no value, when the library has
// no usable tenant label; or an extract. The extract lacks the tenant key when the tenant contract
// is gone, and processMetaExtract then assigns the library to the default tenant.
errors::Result<std::optional<TenantContext::Extract>> TenantContext::extractMetaObj(const trans::ClientPtr& ec,
                                                                                    TenantGoneTable* maybeTenantGoneMap,
                                                                                    const id::ID& libId,
                                                                                    const Address& libAddr) {
  const log::Log& lg = *log_;
  const trans::ClientPtr& backend = ec;
  auto meta = cb::NewMetaObject(libAddr, backend);
  if (!meta) return failEth(meta.error());

  auto label = meta->GetMeta(nullptr, bytesOf(MetaKeyTenantId));
  if (label.err) {
    const auto& m = label.err->message;
    // An ABI error or missing code means that this address has no such metadata, which counts as
    // no label. Other errors, such as a lost connection, say nothing about the label and are
    // returned, since treating them as "no label" would move the library to the default tenant.
    if (!contains(m, "abi:") && !contains(m, eth::bind::kErrNoCode)) return failEth(*label.err);
    return std::optional<Extract>{};
  }
  if (label.value.empty()) return std::optional<Extract>{};
  const std::string text(label.value.begin(), label.value.end());

  // Anyone who may write the library's metadata may write any text: a label that does not name a tenant
  // address is no label, and one bad library never stops the boot.
  auto tenantId = id::Parse(text);
  std::optional<Address> tenantAddr;
  if (tenantId) {
    if (auto a = ethutils::IdToAddress(*tenantId)) tenantAddr = *a;
  }
  if (!tenantAddr) {
    lg.Warn("library has an invalid tenant ID label - assigning to default tenant", "library ID", libId.String(),
            "label", text);
    return std::optional<Extract>{};
  }

  Extract x;
  bool gone;
  // The table is keyed by the label text, so 500 libraries of one tenant cost one code lookup
  // during the boot. ProcessLibrary passes no table and asks the chain each time, as a tenant's
  // state may have changed since.
  if (maybeTenantGoneMap && maybeTenantGoneMap->contains(text)) {
    gone = maybeTenantGoneMap->at(text);
  } else {
    auto code = ec->codeAt(*tenantAddr, std::nullopt);
    gone = !code || code->empty();
    if (gone)
      lg.Warn("found no code at expected tenant address - assigning to default tenant", "tenant ID", text,
              "library ID", libId.String());
    if (maybeTenantGoneMap) (*maybeTenantGoneMap)[text] = gone;
  }
  if (!gone) x[std::string(MetaKeyTenantId)] = text;

  if (maybeKmsAddr_) {
    const eth::Bytes kmsBytes = maybeKmsAddr_->toBytes();
    std::vector<std::string_view> tagged;
    for (std::string_view key : {MetaKeyContextData, MetaKeyUsageData}) {
      auto v = meta->GetMeta(nullptr, bytesOf(key));
      // The stored value must be exactly the raw address bytes; a tag written for another KMS
      // address is not taken.
      if (!v.err && v.value == kmsBytes) tagged.push_back(key);
    }
    // The owner and admin calls are made only when a tag matched, which spares most chain reads
    // for untagged libraries.
    if (!tagged.empty()) {
      // The tags are only believed of a library that the KMS account (which creates these libraries) or an
      // admin of the tenant owns.
      bool trusted = false;
      auto owner = meta->Owner(nullptr);
      if (!owner.err) {
        trusted = owner.value == *maybeKmsAddr_;
        if (!trusted) {
          auto tenant = cb::NewBaseTenantSpace(*tenantAddr, backend);
          if (tenant) {
            auto admin = tenant->IsAdmin(nullptr, owner.value);
            // Any failed call on this path leaves trusted false, so a tag that cannot be checked
            // is dropped while the tenant label is kept.
            trusted = !admin.err && admin.value;
          }
        }
      }
      if (trusted) {
        // The tag is kept as the hex text of the KMS address, the form processMetaExtract compares
        // with. Extracts stored under one KMS address are therefore not taken as tags by a node
        // that runs with another.
        for (auto key : tagged) x[std::string(key)] = kmsHex_;
      } else {
        lg.Warn("ignoring KMS tag of library not owned by the KMS or a tenant admin", "library ID", libId.String(),
                "tenant ID", text, "owner", owner.err ? std::string() : owner.value.hex());
      }
    }
  }
  return std::optional<Extract>(std::move(x));
}

// Replaces the library's mapping with what the extract says and returns whether it names a tenant.
// Both the stored metadata and the chain scan come through here, so the same library may be
// processed twice in one boot. It takes the space's own lock; the caller must not hold it.
bool TenantContext::processMetaExtract(SpaceContext& sc, const std::string& libIdText, const Extract& extract) {
  std::unique_lock sl(sc.rw);
  sc.mapLibIdToId.erase(libIdText);
  auto t = extract.find(std::string(MetaKeyTenantId));
  if (t == extract.end()) {
    sc.mapLibIdToId[libIdText] = std::string(DefaultTenantId);
    return false;
  }
  const std::string& tenant = t->second;
  sc.mapLibIdToId[libIdText] = tenant;
  // The two KMS maps are dereferenced below without a null test, which relies on this return when
  // no KMS address is set.
  if (!maybeKmsAddr_) return true;

  if (auto c = extract.find(std::string(MetaKeyContextData)); c != extract.end() && c->second == kmsHex_) {
    // The first context library found for a tenant stays. If A is mapped and B also carries the
    // tag, B is reported and ignored, while seeing A again is silent.
    auto [it, added] = sc.mapIdToCxtLibId->try_emplace(tenant, libIdText);
    if (!added && it->second != libIdText)
      log_->Warn("found MULTIPLE CONTEXT libraries for tenant and KMS - ignoring", "tenant ID", tenant, "library ID",
                 libIdText, "KMS addr", kmsHex_);
  }
  if (auto u = extract.find(std::string(MetaKeyUsageData)); u != extract.end() && u->second == kmsHex_) {
    auto& list = (*sc.mapIdToUsageLibId)[tenant];
    // The library at the front is not added again, so a tenant with the single library A still has
    // the list [A] after the chain scan repeats what the stored metadata gave. The front entry is
    // the one checkInitWarnings names as the default.
    if (list.empty() || list.front() != libIdText) {
      log_->Debug("found TENANT USAGE library", "tenant ID", tenant, "usage lib ID", libIdText);
      list.push_back(libIdText);
    }
  }
  return true;
}

// The caller must hold rw_ exclusively, because the space's context may be created here. Returns
// true when the library was mapped to a tenant, and false when it fell to the default or no longer
// exists; the boot counts the false ones as unlabelled.
errors::Result<bool> TenantContext::procLibInternal(const trans::ClientPtr& ec, TenantGoneTable* cacheTenantGone,
                                                    const Address& spaceAddr, const Address& libAddr) {
  Address space = spaceAddr;
  // A zero space means the caller does not know it, as in ProcessLibrary, and it is then read from
  // the library contract.
  if (space.isZero()) {
    const trans::ClientPtr& backend = ec;
    auto meta = cb::NewMetaObject(libAddr, backend);
    if (!meta) return failEth(meta.error());
    auto s = meta->ContentSpace(nullptr);
    if (s.err) {
      // The library is gone: nothing to map.
      if (contains(s.err->message, eth::bind::kErrNoCode)) return false;
      return failEth(*s.err);
    }
    space = s.value;
  }
  const id::ID spaceId = id::NewID(id::QSpace, space.view());
  const id::ID libId = id::NewID(id::QLib, libAddr.view());
  SpaceContext& sc = getSpaceContext(spaceId.String());
  auto extract = extractMetaObj(ec, cacheTenantGone, libId, libAddr);
  if (!extract) return std::unexpected(extract.error());
  const Extract x = extract->value_or(Extract{});
  const bool mapped = processMetaExtract(sc, libId.String(), x);
  // Memory is updated first and the index second, so if the write fails the new mapping is already
  // in effect although an error is returned. An empty extract is not written.
  if (!x.empty() && idb_) {
    if (auto put = idb_->PutLibraryMeta(spaceId, libId, x); !put) return std::unexpected(put.error());
  }
  return mapped;
}

// The client is made before the lock is taken, so a slow connect does not hold up lookups. The
// chain reads of the library itself do run under the exclusive lock.
errors::Result<void> TenantContext::ProcessLibrary(const trans::ClientMaker& makeClient, const Address& libAddr) {
  auto client = makeClient();
  if (!client) return std::unexpected(client.error());
  trans::ClientCloser closer(*client);
  std::unique_lock g(rw_);
  auto mapped = procLibInternal(*client, nullptr, Address(), libAddr);
  if (!mapped) return std::unexpected(mapped.error());
  return {};
}

// Records a library's tenant without reading the chain; no tenant ID means the default tenant. A
// default entry may be replaced by a real tenant, but not one tenant by another: after default and
// then T1, T1 again is accepted, while T2 or no tenant gives an error and leaves T1 in place.
errors::Result<void> TenantContext::AddMapping(const id::ID& spaceId, const id::ID& libId,
                                               const std::optional<id::ID>& tenantId) {
  std::unique_lock g(rw_);
  SpaceContext& sc = getSpaceContext(spaceId.String());
  std::unique_lock sl(sc.rw);
  const std::string tenant = tenantId ? tenantId->String() : std::string(DefaultTenantId);
  auto [it, added] = sc.mapLibIdToId.try_emplace(libId.String(), tenant);
  if (added || it->second == DefaultTenantId) {
    it->second = tenant;
    return {};
  }
  if (it->second != tenant) return failText("invalid duplicate library ID - " + libId.String() + ": " + tenant);
  return {};
}

// The chain is read before any lock is taken. A shared hold on rw_ is enough, as this looks up the
// space but does not create it; the alias map itself is guarded by the space's own lock.
errors::Result<void> TenantContext::ProcessAlias(const trans::ClientMaker& makeEthClient, const Address& tenantAddr,
                                                 const Address& aliasAddr, uint64_t /*blockNumber*/) {
  auto client = makeEthClient();
  if (!client) return std::unexpected(client.error());
  trans::ClientCloser closer(*client);
  auto tenant = cb::NewBaseTenantSpace(tenantAddr, *client);
  if (!tenant) return failEth(tenant.error());
  auto space = tenant->ContentSpace(nullptr);
  if (space.err) return failEth(*space.err);

  std::shared_lock g(rw_);
  SpaceContext* sc = findSpaceContext(id::NewID(id::QSpace, space.value.view()).String());
  // Declared outside the block so that the space's lock lasts through the database write. Two
  // alias events for one known space then reach memory and the database in the same order. For an
  // unknown space only the database is written.
  std::unique_lock<std::shared_mutex> sl;
  if (sc) {
    sl = std::unique_lock(sc->rw);
    sc->mapAliasToId[aliasAddr] = tenantAddr;
  }
  if (mdb_) {
    if (auto put = mdb_->PutAddressAlias(space.value, tenantAddr, aliasAddr); !put) return std::unexpected(put.error());
  }
  return {};
}

// Reads spaceContexts_ without locking it, so the caller must hold rw_, at least shared. Each
// space's own lock is taken in turn while its lists are read.
void TenantContext::checkInitWarnings() const {
  if (!maybeKmsAddr_) return;
  for (const auto& [spaceText, sc] : spaceContexts_) {
    std::shared_lock sl(sc->rw);
    for (const auto& [tenant, libs] : *sc->mapIdToUsageLibId) {
      if (libs.size() == 1) continue;
      log_->Warn("found MULTIPLE CONTEXT libraries for tenant and KMS - defaulting to first found", "space ID",
                 spaceText, "tenant ID", tenant, "default library ID", libs.empty() ? std::string() : libs.front(),
                 "KMS addr", kmsHex_, "total libs", libs.size());
    }
  }
}

// Goes over the tenants found on the chain and records each admin address as an alias of its
// tenant. It must run after the libraries, because a tenant whose space has no context yet is
// skipped.
errors::Result<void> TenantContext::bootTenants(BootLock& lock, const trans::ClientPtr& ec,
                                                const trans::ClientMaker& makeClient) {
  const trans::ClientPtr& backend = ec;
  return trans::FindAndProcessAllTenants(
      makeClient,
      [&](const Address& space, const Address& tenant, const std::optional<Address>& admin) -> errors::Result<void> {
        const id::ID tenantId = id::NewID(id::Tenant, tenant.view());
        if (space.isZero()) {
          log_->Warn("TENANT has UNSET (null) space address", "tenant ID", tenantId.String());
          return {};
        }
        const std::string spaceText = id::NewID(id::QSpace, space.view()).String();
        // Space contexts are never removed: once found, it stays.
        const bool known = lock.shared([&] { return findSpaceContext(spaceText) != nullptr; });
        if (!known) {
          // A tenant of a space without any library (or a forged creation log): nothing of it can be mapped.
          log_->Warn("TENANT space has no known libraries - skipping", "tenant ID", tenantId.String(), "space ID",
                     spaceText);
          return {};
        }
        // The name is read just for the log, so a failure here does not keep the admin alias from
        // being recorded. These chain calls run outside the lock helpers, so they hold up no
        // lookup once the boot lock has been released.
        auto bound = cb::NewBaseTenantSpace(tenant, backend);
        if (!bound) {
          log_->Warn("could not create contract for tenant address", "tenant addr", tenant.hex());
        } else if (auto name = bound->Name(nullptr); !name.err && !name.value.empty()) {
          log_->Info("found tenant contract with name", "tenant name", name.value, "tenant ID", tenantId.String());
        }
        if (!admin) return {};
        // A shared hold is enough because the space map does not change here; the alias map is
        // changed under the space's own lock.
        return lock.shared([&]() -> errors::Result<void> {
          SpaceContext* sc = findSpaceContext(spaceText);
          {
            std::unique_lock sl(sc->rw);
            sc->mapAliasToId[*admin] = tenant;
            // A legacy ID is the tenant code put on the admin's address instead of the tenant's.
            // Finding one in the KMS maps is only logged; the entry stays under its old key.
            const std::string legacy = id::NewID(id::Tenant, admin->view()).String();
            if (sc->mapIdToUsageLibId && sc->mapIdToUsageLibId->contains(legacy))
              log_->Info("found LEGACY tenant id in USAGE mapping", "space ID", spaceText, "tenant ID",
                         tenantId.String(), "legacy tenant ID", legacy);
            if (sc->mapIdToCxtLibId && sc->mapIdToCxtLibId->contains(legacy))
              log_->Info("found LEGACY tenant id in CONTEXT mapping", "space ID", spaceText, "tenant ID",
                         tenantId.String(), "legacy tenant ID", legacy);
          }
          // The space's lock is already released here, but the hold on rw_ lasts through the
          // write. A failed write ends the boot with an error.
          if (mdb_) {
            if (auto put = mdb_->PutAddressAlias(space, tenant, *admin); !put) return std::unexpected(put.error());
          }
          return {};
        });
      });
}

errors::Result<void> TenantContext::InitTenantContext(std::shared_ptr<vyn_db::IndexDB> idb,
                                                      std::shared_ptr<vyn_db::MetaDB> mdb,
                                                      const trans::ClientMaker& makeClient) {
  const log::Log& lg = *log_;
  lg.Info("started processing libraries for TENANT MAPPING");
  const auto start = std::chrono::steady_clock::now();

  // Wrapped in a lambda so that each early return, with or without an error, still reaches the one
  // closing log line with the elapsed time.
  auto boot = [&]() -> errors::Result<void> {
    BootLock lock(rw_);
    // The stores are set under the exclusive lock, since the event paths read idb_ and mdb_ while
    // they hold rw_.
    idb_ = std::move(idb);
    mdb_ = std::move(mdb);

    if (idb_) {
      lg.Info("booting tenant context from stored metadata");
      auto visited = idb_->VisitAllLibraries(
          [&](const id::ID& space, const id::ID& lib, const vyn_db::Meta& meta) -> errors::Result<bool> {
            if (!meta.empty()) processMetaExtract(getSpaceContext(space.String()), lib.String(), meta);
            return true;
          });
      if (!visited) return std::unexpected(visited.error());
    }
    if (mdb_) {
      auto visited = mdb_->VisitAllAliases(
          [&](const Address& space, const Address& tenant, const Address& alias) -> errors::Result<bool> {
            SpaceContext& sc = getSpaceContext(id::NewID(id::QSpace, space.view()).String());
            std::unique_lock sl(sc.rw);
            sc.mapAliasToId[alias] = tenant;
            return true;
          });
      if (!visited) return std::unexpected(visited.error());
    }
    // If nothing was stored, the lock is kept until the boot ends, so lookups wait for the chain
    // scan instead of finding empty maps.
    lg.Info("DONE booting tenant context from stored metadata", "num contexts", spaceContexts_.size());
    // With stored spaces, lookups are answered from them while the chain is rescanned.
    if (!spaceContexts_.empty()) lock.release();

    auto client = makeClient();
    if (!client) return std::unexpected(client.error());
    trans::ClientCloser closer(*client);

    // Shared by all libraries of this scan and dropped with it, so a tenant's state is looked up
    // anew at the next boot.
    TenantGoneTable tenantGone;
    uint64_t cntLibs = 0, cntUnlabelled = 0;
    auto libs = trans::FindAndProcessAllLibraries(
        makeClient, [&](const Address& space, const Address& lib) -> errors::Result<void> {
          // After an early release the lock is taken separately for each library, which lets
          // lookups and events in between two libraries.
          auto mapped = lock.exclusive([&] { return procLibInternal(*client, &tenantGone, space, lib); });
          if (!mapped) return std::unexpected(mapped.error());
          ++cntLibs;
          if (!*mapped) ++cntUnlabelled;
          return {};
        });
    if (!libs) return libs;
    size_t gone = 0;
    // Each flag adds 0 or 1, so three tenants with one gone give a sum of 1 beside a table size of
    // 3.
    for (const auto& [t, flag] : tenantGone) gone += flag;
    lg.Info("finished processing libraries for TENANT MAPPING", "cnt libs", cntLibs, "cnt tenants", tenantGone.size(),
            "cnt tenant gone", gone);
    if (cntUnlabelled > 0)
      lg.Warn("libraries were not labelled with tenant ID and assigned to default", "CNT libs", cntUnlabelled);
    // Runs after the library scan, when the usage lists hold both the stored and the scanned
    // libraries.
    lock.shared([&] { checkInitWarnings(); });
    return bootTenants(lock, *client, makeClient);
  };

  auto res = boot();
  lg.Debug("tenant context initialized", "after", std::chrono::steady_clock::now() - start, "error",
           res ? errors::Err() : res.error());
  return res;
}

}  // namespace vyn::server::tenant
