/*
 * Binds a handler to one tenant's library on the chain and gives it access to the content node.
 * The factories end in make, which accepts a given library by its metadata or creates and tags a
 * new one, and leaves its ID in targetLibraryId_ for later calls. Chain methods open their own
 * client, bind a contract and send transactions through tm_. Requests to the node go through a new
 * API object from newApi. The handler must be owned by a shared_ptr, as newApi passes it on with
 * shared_from_this.
 */
#include "src/fabric/eth_handler.hpp"

#include <cstdio>

#include "src/contracts/build/BaseContentSpace.hpp"
#include "src/contracts/build/BaseLibrary.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/fabric/handler_util.hpp"
#include "src/log/log.hpp"
#include "src/server/trans/catalogue.hpp"

namespace vyn::fabric {

namespace cb = contracts::build;
namespace id = format::id;
using server::trans::ClientCloser;

// ---- partition keys

std::string makeTargetPartitionKey(std::string_view prefix, uint64_t tsMillis) {
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar), valid for every uint64 input.
  const int64_t z = int64_t(tsMillis / 86'400'000) + 719'468;
  // An era is 400 years or 146097 days, and its years start on 1 March, so that a leap day comes
  // last. Day 11016 after the epoch gives z = 730484, era 4 and doe 146096, the last day of that
  // era. z is never negative here, so plain division is enough.
  const int64_t era = z / 146'097;
  const int64_t doe = z - era * 146'097;
  // The corrections take out the leap days before dividing by 365: (146096 - 100 + 4 - 1) / 365 =
  // 399. Without the last term the final day of an era would count as year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, and 153 days make up each run of five. For doy 365 this
  // gives mp = 1827 / 153 = 11 and day = 365 - 337 + 1 = 29.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so they need one more:
  // 399 + 1600 + 1 = 2000, which makes the example 2000-02-29.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  // Nothing is put between prefix and date, so a separator has to be part of the prefix. The day
  // changes at midnight UTC.
  return std::string(prefix) + buf;
}

id::ID EthLibraryImpl::AsID() const { return id::NewID(id::QLib, addr.view()); }

// ---- construction

FabricEthHandler::FabricEthHandler(server::trans::TransManPtr tm, id::ID spaceId, id::ID kmsId, AuthorizerPtr ta,
                                   std::string fabricUrl)
    : tm_(std::move(tm)),
      currentSpaceId_(std::move(spaceId)),
      kmsId_(std::move(kmsId)),
      fabricUrl_(std::move(fabricUrl)),
      ta_(std::move(ta)) {}

// Logging goes through the transaction manager, so tm_ must not be null even for methods that send
// nothing.
const log::Log& FabricEthHandler::lg() const { return tm_->lg(); }

errors::Result<FabricEthHandler::Ptr> FabricEthHandler::MakeFabricContextHandler(
    server::trans::TransManPtr tm, const id::ID& spaceId, const id::ID& tenantId, const id::ID& maybeCxtLibraryId,
    const id::ID& kmsId, AuthorizerPtr ta, std::string fabricUrl) {
  return make(std::move(tm), spaceId, tenantId, maybeCxtLibraryId, kmsId, std::move(ta), std::move(fabricUrl),
              ContextDataTag);
}

// Opens an existing library and never creates one, so a reader sends no transaction.
errors::Result<FabricEthHandler::Ptr> FabricEthHandler::OpenFabricContextReader(
    server::trans::TransManPtr tm, const id::ID& spaceId, const id::ID& tenantId, const id::ID& cxtLibraryId,
    const id::ID& kmsId, AuthorizerPtr ta, std::string fabricUrl) {
  // make goes straight to creating a library when the ID is empty, without looking at mayCreate.
  // This check is what keeps a reader from getting there.
  if (cxtLibraryId.raw().empty())
    return std::unexpected(errors::Str("tenant has no context library: " + tenantId.String()));
  return make(std::move(tm), spaceId, tenantId, cxtLibraryId, kmsId, std::move(ta), std::move(fabricUrl),
              ContextDataTag, false);
}

errors::Result<FabricEthHandler::Ptr> FabricEthHandler::MakeFabricUsageHandler(
    server::trans::TransManPtr tm, const id::ID& spaceId, const id::ID& tenantId, const id::ID& maybeUsageLibraryId,
    const id::ID& kmsId, AuthorizerPtr ta, std::string fabricUrl) {
  return make(std::move(tm), spaceId, tenantId, maybeUsageLibraryId, kmsId, std::move(ta), std::move(fabricUrl),
              UsageDataTag);
}

// An ID that passes the check is used as it is. One that fails it is an error for a reader and for
// a usage library, while a context library is replaced by a new one after a warning. An empty ID
// leads directly to a new library.
errors::Result<FabricEthHandler::Ptr> FabricEthHandler::make(server::trans::TransManPtr tm, const id::ID& spaceId,
                                                             const id::ID& tenantId, const id::ID& maybeLibraryId,
                                                             const id::ID& kmsId, AuthorizerPtr ta,
                                                             std::string fabricUrl, std::string_view tag,
                                                             bool mayCreate) {
  auto h = std::make_shared<FabricEthHandler>(std::move(tm), spaceId, kmsId, std::move(ta), std::move(fabricUrl));
  const bool usage = tag == UsageDataTag;
  auto client = h->MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);

  if (!maybeLibraryId.raw().empty()) {
    auto tagged = checkIsTaggedTenantLibrary(*client, maybeLibraryId, tenantId, kmsId, tag);
    // A chain error ends the call and is not taken for "not tagged"; otherwise an unreachable node
    // could lead to a second library for the same tenant.
    if (!tagged) return std::unexpected(tagged.error());
    if (*tagged) {
      h->targetLibraryId_ = maybeLibraryId;
      return h;
    }
    if (!mayCreate)
      return std::unexpected(errors::Str("provided context library ID does not exist or is not a context library: " +
                                         maybeLibraryId.String()));
    if (usage) {
      h->lg().Warn("usage library ID provided is invalid - SHOULD NOT HAPPEN", "lib ID", maybeLibraryId.String());
      return std::unexpected(errors::Str("provided usage library ID does not exist or is not a usage library: " +
                                         maybeLibraryId.String()));
    }
    h->lg().Warn("context library ID provided is invalid - SHOULD NOT HAPPEN", "lib ID", maybeLibraryId.String());
  }

  auto lib = h->CreateLibrary(kmsId);
  if (!lib) return std::unexpected(lib.error());
  // Must be set before the tags are written, because SetLibraryTenantTagMeta takes its library
  // from this field.
  h->targetLibraryId_ = (*lib)->AsID();
  if (auto err = h->SetLibraryTenantTagMeta(tenantId, tag)) return std::unexpected(err);
  if (usage)
    h->lg().Info("created new TENANT USAGE library", "space ID", spaceId.String(), "tenant ID", tenantId.String(),
                 "usage library ID", h->targetLibraryId_.String());
  return h;
}

// A library counts as the tenant's when its tag entry holds the bytes of kmsId and its tenant
// entry holds the tenant ID's text. An absent entry that reads as empty gives false, not an error.
errors::Result<bool> FabricEthHandler::checkIsTaggedTenantLibrary(const server::trans::ClientPtr& ec, const id::ID& libId,
                                                                  const id::ID& tenantId, const id::ID& kmsId,
                                                                  std::string_view tag) {
  auto lib = cb::NewBaseLibrary(addrOf(libId), ec);
  if (!lib) return chainFail(lib.error());
  auto tagValue = lib->GetMeta(nullptr, bytesOf(tag));
  if (tagValue.err) return chainFail(*tagValue.err);
  auto tenantValue = lib->GetMeta(nullptr, bytesOf(TenantIdKey));
  if (tenantValue.err) return chainFail(*tenantValue.err);
  const auto kmsAddr = kmsId.Bytes();
  const std::string tenantText = tenantId.String();
  // SetLibraryTenantTagMeta stores the account's address under the tag, so a library made here is
  // recognised later only if kmsId carries that same address. The size test keeps std::equal
  // within the stored value.
  return eth::BytesView(tagValue.value).size() == kmsAddr.size() &&
         std::equal(kmsAddr.begin(), kmsAddr.end(), tagValue.value.begin()) &&
         tenantValue.value == eth::Bytes(tenantText.begin(), tenantText.end());
}

// ---- tenant libraries

errors::Result<std::shared_ptr<client::api::EthLibrary>> FabricEthHandler::CreateLibrary(const id::ID& kmsId) {
  auto client = MakeClient();
  if (!client) return std::unexpected(client.error());
  ClientCloser closer(*client);
  auto space = cb::NewBaseContentSpace(addrOf(currentSpaceId_), *client);
  if (!space) return chainFail(space.error());
  const eth::Address kms = addrOf(kmsId);
  auto r = tm_->ExecWaitTrans([&](const eth::bind::TransactOpts& o) { return space->CreateLibrary(o, kms); }, true);
  if (!r) return std::unexpected(r.error());
  // The new library's address is known only from the event in the receipt's logs.
  auto ev = server::trans::FindAndUnpackCreateLibrary(r->logs);
  if (!ev) return std::unexpected(ev.error());
  return std::make_shared<EthLibraryImpl>(ev->LibraryAddress);
}

errors::Err FabricEthHandler::SetLibraryTenantTagMeta(const id::ID& tenantId, std::string_view tag) {
  auto client = MakeClient();
  if (!client) return client.error();
  ClientCloser closer(*client);
  auto lib = cb::NewBaseLibrary(addrOf(targetLibraryId_), *client);
  if (!lib) return ethutils::FromChain(lib.error());
  const eth::Bytes account = GetAddress().toBytes();
  // Both transactions are sent before either is waited for, and the tag goes first; the waiting
  // below depends on this order.
  auto tagTx = tm_->ExecTrans([&](const eth::bind::TransactOpts& o) { return lib->PutMeta(o, bytesOf(tag), account); });
  if (!tagTx) return tagTx.error();
  auto tenantTx = tm_->ExecTrans(
      [&](const eth::bind::TransactOpts& o) { return lib->PutMeta(o, bytesOf(TenantIdKey), bytesOf(tenantId.String())); });
  if (!tenantTx) return tenantTx.error();
  auto r = tm_->WaitMined(*tenantTx);
  if (!r) return r.error();
  // The tag has the lower nonce, so it is mined by now: a tag that did not take would leave a library that
  // never counts as the tenant's.
  if (auto t = tm_->WaitMined(*tagTx); !t) return t.error();
  // A receipt without logs is only worth a warning, so the handler is still made.
  if (r->logs.empty())
    lg().Warn("setting tenantID on context library did not emit events - might be older library contract?");
  return nullptr;
}

// ---- small EthHandler operations

errors::Result<eth::Address> FabricEthHandler::AccountAddress() { return GetAddress(); }

errors::Result<eth::Bytes> FabricEthHandler::SignFunc(eth::BytesView hash) {
  // The authority is optional in the constructor, so signing has to check for it.
  if (!ta_) return std::unexpected(errors::Str("no KMS authority to sign with"));
  return ta_->Sign(hash);
}

errors::Err FabricEthHandler::SetSpace(const id::ID& space) {
  // Later tokens, library creation and new API objects use this space; targetLibraryId_ is left as
  // it was.
  currentSpaceId_ = space;
  return nullptr;
}

errors::Result<std::shared_ptr<client::api::EthSpace>> FabricEthHandler::CreateSpace(const std::string&) {
  return std::unexpected(errors::Str("implement me"));
}

errors::Result<std::shared_ptr<client::api::KmsInfo>> FabricEthHandler::GetContentKMSInfo(const id::ID&,
                                                                                          const std::string&) {
  return std::unexpected(errors::Str("implement me"));
}

errors::Result<client::concrypt::DecryptionKey> FabricEthHandler::GetContentDecryptionKeys(const id::ID&,
                                                                                          const std::string&) {
  return std::unexpected(errors::Str("implement me"));
}

// Builds the API anew for each call, so it picks up the space that SetSpace last stored.
std::shared_ptr<client::api::AuthenticatedApi> FabricEthHandler::newApi() {
  auto rest = std::make_shared<client::api::RestApi>(client::api::RestApi{fabricUrl_, ""});
  auto fabric = std::make_shared<const client::api::FabricApi>(client::api::FabricApi{rest});
  return std::make_shared<client::api::AuthenticatedApi>(fabric, shared_from_this(), currentSpaceId_, false);
}

}  // namespace vyn::fabric
