#pragma once
// FabricEthHandler: the content-node adapter through which a tenant's data is kept on content nodes. One
// handler serves one tenant of one content space and joins the transaction manager of one account (which
// sends every chain transaction), a content node at a base URL, and the node's KMS authority (which signs
// the tokens the content node demands). It implements the content-node client's EthHandler: the chain
// steps behind the client's read and write tokens.
//
// A tenant keeps its data in libraries of its own: a context library (access context data) and a usage
// library (usage records). A library is the tenant's library of a kind when its chain metadata holds, under
// the kind's tag ("_CONTEXT_DATA" or "_USAGE_DATA"), the 20 raw bytes of the KMS address, and under
// "_tenantId" the tenant ID's text, both byte for byte. The tag is written with the handler's account
// address, so the account must be the KMS account. Building a handler finds that library, or creates and
// tags one, and makes it the handler's target library.
//
// Inside the target library, one content object per UTC day and kind holds the day's data (partition
// objects): the library's metadata maps "_CXT_DATA_<yyyy-mm-dd>" or "_USAGE_DATA_<yyyy-mm-dd>" to the
// object's 20-byte address. Each context write adds one gzip part of newline-delimited JSON to the day's
// context object and returns the part's 32-byte digest; content nodes write usage parts themselves into the
// day's usage object, which this handler creates and grants them rights on.
//
// Every operation opens its own chain client through the manager's client maker and closes it on every
// way out; sends go through the manager (its mutex and nonces), waits through its bounded waits. A handler
// is built for one use and used by one task at a time; it owns nothing long-lived (the manager is shared).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "eth/common/address.hpp"
#include "src/auth/authorizer.hpp"
#include "src/client/api/content_api.hpp"
#include "src/client/api/types.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/errors/errors.hpp"
#include "src/fabric/fabric_reads.hpp"
#include "src/fabric/usage_reader.hpp"
#include "src/format/encryption/encryption.hpp"
#include "src/format/hash/hash.hpp"
#include "src/format/id/id.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::log {
class Log;
}

namespace vyn::fabric {

// Tenant library tags and the tenant key of its metadata.
inline constexpr std::string_view ContextDataTag = "_CONTEXT_DATA";
inline constexpr std::string_view UsageDataTag = "_USAGE_DATA";
inline constexpr std::string_view TenantIdKey = "_tenantId";

// Prefixes of the daily partition keys.
inline constexpr std::string_view ContextPartitionPrefix = "_CXT_DATA_";
inline constexpr std::string_view UsagePartitionPrefix = "_USAGE_DATA_";

// Grant of the node wallets on a usage object: index type 1 (content object), access type 2, access level 2.
inline constexpr uint8_t PartitionAccessType = 2;
inline constexpr uint8_t PartitionAccessLevel = 2;

// prefix + the UTC calendar date of the millisecond time stamp as YYYY-MM-DD, whatever the machine's zone.
std::string makeTargetPartitionKey(std::string_view prefix, uint64_t tsMillis);

// A library by its chain address; its ID is code 3 followed by the address.
class EthLibraryImpl final : public client::api::EthLibrary {
 public:
  explicit EthLibraryImpl(const eth::Address& a) : addr(a) {}
  format::id::ID AsID() const override;
  eth::Address addr;
};

class FabricEthHandler final : public client::api::EthHandler,
                               public std::enable_shared_from_this<FabricEthHandler> {
 public:
  using Ptr = std::shared_ptr<FabricEthHandler>;
  using AuthorizerPtr = std::shared_ptr<const auth::SecpAuthorizer>;
  using TokenSource = TokenMaker;
  using PartVisitor = std::function<errors::Err(const format::hash::Ref&)>;
  using RowCallback = std::function<errors::Err(errors::Map& row)>;
  using UpdateFunc = std::function<errors::Err(client::api::ContentApi&)>;

  // ---- construction and tenant libraries

  // The context handler of a tenant: the given library when it is tagged for the KMS and the tenant, else
  // (none given, or a warning "context library ID provided is invalid - SHOULD NOT HAPPEN") a new library,
  // created in the space and tagged "_CONTEXT_DATA".
  static errors::Result<Ptr> MakeFabricContextHandler(server::trans::TransManPtr tm, const format::id::ID& spaceId,
                                                      const format::id::ID& tenantId,
                                                      const format::id::ID& maybeCxtLibraryId,
                                                      const format::id::ID& kmsId, AuthorizerPtr ta,
                                                      std::string fabricUrl);
  // The usage handler: as the context handler with "_USAGE_DATA", except that a given library that fails
  // the check fails the construction ("provided usage library ID does not exist or is not a usage library:
  // <id>") and nothing is sent.
  static errors::Result<Ptr> MakeFabricUsageHandler(server::trans::TransManPtr tm, const format::id::ID& spaceId,
                                                    const format::id::ID& tenantId,
                                                    const format::id::ID& maybeUsageLibraryId,
                                                    const format::id::ID& kmsId, AuthorizerPtr ta,
                                                    std::string fabricUrl);

  // The context handler of a tenant for reading only (the export): the given library must be tagged for the
  // KMS and the tenant. None given fails with "tenant has no context library: <tenant>", one that fails the
  // check with "provided context library ID does not exist or is not a context library: <id>"; nothing is
  // ever sent.
  static errors::Result<Ptr> OpenFabricContextReader(server::trans::TransManPtr tm, const format::id::ID& spaceId,
                                                     const format::id::ID& tenantId, const format::id::ID& cxtLibraryId,
                                                     const format::id::ID& kmsId, AuthorizerPtr ta,
                                                     std::string fabricUrl);

  // Writes the tag (the account address) and then the tenant ID's text on the target library, and waits
  // for the second write.
  errors::Err SetLibraryTenantTagMeta(const format::id::ID& tenantId, std::string_view tag);
  const format::id::ID& GetTargetLibraryID() const { return targetLibraryId_; }
  void SetTrustProvider(AuthorizerPtr ta) { ta_ = std::move(ta); }

  // ---- the transaction manager, passed through

  server::trans::TransactionManager& TransMan() const { return *tm_; }
  const server::trans::TransManPtr& TransManPtr() const { return tm_; }
  eth::Address GetAddress() const { return tm_->GetAddress(); }
  errors::Result<server::trans::ClientPtr> MakeClient() { return tm_->MakeClient(); }
  errors::Result<eth::Transaction> ExecTrans(const server::trans::SendFn& send) { return tm_->ExecTrans(send); }
  errors::Result<eth::Receipt> ExecWaitTrans(const server::trans::SendFn& send, bool expectLogs) {
    return tm_->ExecWaitTrans(send, expectLogs);
  }
  // Closes the manager's kept client, which its other users share.
  void Close() { tm_->Close(); }

  // ---- EthHandler

  // The hash of an accessRequest on the content object (level 0, gas limit 4,000,000), waited for with
  // logs required. Re-encryption is refused: "access request with re-encryption not currently supported".
  errors::Result<eth::Hash> AccessContent(const format::id::ID& qid, bool reencrypt) override;
  // The account address (the manager's sender); never fails.
  errors::Result<eth::Address> AccountAddress() override;
  // Sends commit(<hash text>) on the editable object and waits for it. A committer that may not commit, or
  // a pending commit, is only warned about; a receipt that failed or has no logs fails with
  // "commit transaction failed. address '<addr>', gas used <n>".
  errors::Result<eth::Transaction> CommitContent(const format::id::ID& qid, const format::hash::Ref& h) override;
  // Creates a content object in the library: getAccessWallet() on the space, then createContent(type) on
  // the library, each waited for with logs required; the object from the ContentObjectCreated event.
  errors::Result<client::api::EthTransaction> CreateContent(const format::id::ID& lib,
                                                            const eth::Address& contentType) override;
  // Sends createLibrary(<KMS address>) on the space and returns the library of its CreateLibrary event.
  errors::Result<std::shared_ptr<client::api::EthLibrary>> CreateLibrary(const format::id::ID& kmsId) override;
  // Not supported: "implement me".
  errors::Result<std::shared_ptr<client::api::EthSpace>> CreateSpace(const std::string& name) override;
  errors::Result<std::shared_ptr<client::api::KmsInfo>> GetContentKMSInfo(const format::id::ID& qid,
                                                                          const std::string& prefix) override;
  errors::Result<client::concrypt::DecryptionKey> GetContentDecryptionKeys(const format::id::ID& qid,
                                                                           const std::string& conk);
  errors::Err SetSpace(const format::id::ID& space) override;
  // The authority's signature of the hash; fails without an authority.
  errors::Result<eth::Bytes> SignFunc(eth::BytesView hash) override;
  // The hash of an updateRequest() on the editable object, waited for with logs required.
  errors::Result<eth::Hash> UpdateContent(const format::id::ID& qid) override;

  // ---- object writes: one edit cycle each (update request, token, draft, update step, finalize, commit)

  // Opens the object for editing on the content node, runs the update step on the draft and finalizes it,
  // committing the version on the chain with doPublish. The version hash text.
  errors::Result<std::string> doObjectUpdate(const eth::Address& libAddr, const eth::Address& objAddr,
                                             const UpdateFunc& updateFunc, bool doPublish);
  // Merges metaMap (a JSON object) into the object's metadata at metaPath ("/" or "" is the top); published.
  errors::Result<std::string> WriteObjectMeta(const eth::Address& libAddr, const eth::Address& objAddr,
                                              std::string_view metaPath, const nlohmann::ordered_json& metaMap);
  // The same by IDs, whose payloads must be 20 bytes ("invalid address ID: <id>").
  errors::Result<std::string> WriteObjectIDMeta(const format::id::ID& libId, const format::id::ID& objId,
                                                std::string_view metaPath, const nlohmann::ordered_json& metaMap,
                                                bool doPublish);
  // Adds the reader's bytes as a new part under the scheme; published.
  errors::Result<std::string> WriteObjectPart(const eth::Address& libAddr, const eth::Address& objAddr,
                                              format::encryption::Scheme scheme, const client::api::Reader& partReader);

  // ---- daily partition objects

  // The day's object of the key in the target library, created when the library has none. `created` is
  // true when the entry was empty at the start of the call.
  struct TargetObject {
    eth::Address addr;
    bool created = false;
  };
  errors::Result<TargetObject> ensureTargetObject(std::string_view typeName, std::string_view key);
  // The content ID of the day's usage object, with rights for the nodes: when the first address cannot edit
  // the object, every address's wallet is granted access type 2, level 2 on it. `libId` names the library
  // in the log line only. At least one address is needed.
  errors::Result<format::id::ID> EnsureTargetObjectWithRights(const format::id::ID& libId, uint64_t tsMillis,
                                                               const std::vector<eth::Address>& addrs);
  // Writes the data as one new gzip part of the day's context object (published) and returns the part's
  // 32-byte digest. The data source is read by a compressing task beside the caller until its end; the
  // caller must not touch it before this returns.
  errors::Result<eth::Hash> WriteContextData(std::string_view key, const client::api::Reader& data);
  // The decompressed bytes of the context part with this digest in the day's object of the key.
  errors::Result<client::api::Reader> ReadContextData(std::string_view key, eth::BytesView digest);
  // Lists the parts of the object's current version and passes each part hash to the visitor.
  errors::Err IterateParts(const eth::Address& libAddr, const eth::Address& objAddr, const TokenSource& token,
                           const PartVisitor& visitor);
  // One value per key (the node's JSON text; empty where the read failed) and the last error met.
  std::pair<std::vector<eth::Bytes>, errors::Err> ReadMetaData(const format::id::ID& libId, const format::id::ID& qid,
                                                               std::string_view versionHash,
                                                               const std::vector<std::string>& keys);

  // ---- usage data

  // Reads every part of the usage object's version and passes each row to the callback, in order: the
  // previous form of a logged record, or the decoded pairs of a row without one. Errors: op "ReadUsageData",
  // kind invalid, fields "address" and "qhash".
  errors::Err ReadUsageData(const eth::Address& objAddr, std::string_view versionHash, const RowCallback& callback);
  void SetUsageReadLimits(const UsageReadLimits& lim) { usageLimits_ = lim; }

  // ---- fields

  const format::id::ID& SpaceId() const { return currentSpaceId_; }
  const format::id::ID& KmsId() const { return kmsId_; }
  const std::string& FabricUrl() const { return fabricUrl_; }
  const AuthorizerPtr& TrustProvider() const { return ta_; }
  // The logger of the handler's lines (the manager's).
  const log::Log& lg() const;

  // Used by the constructors and the tests; MakeFabric*Handler are the normal way to get a handler.
  FabricEthHandler(server::trans::TransManPtr tm, format::id::ID spaceId, format::id::ID kmsId, AuthorizerPtr ta,
                   std::string fabricUrl);

  // Whether the library's metadata tags it as the tenant's library of the kind (on the given client).
  static errors::Result<bool> checkIsTaggedTenantLibrary(const server::trans::ClientPtr& ec, const format::id::ID& libId,
                                                         const format::id::ID& tenantId, const format::id::ID& kmsId,
                                                         std::string_view tag);

 private:
  static errors::Result<Ptr> make(server::trans::TransManPtr tm, const format::id::ID& spaceId,
                                  const format::id::ID& tenantId, const format::id::ID& maybeLibraryId,
                                  const format::id::ID& kmsId, AuthorizerPtr ta, std::string fabricUrl,
                                  std::string_view tag, bool mayCreate = true);
  errors::Result<eth::Address> makeTargetPartition(std::string_view typeName, const server::trans::ClientPtr& ec,
                                                   std::string_view key);
  errors::Err setCObjRights(const server::trans::ClientPtr& ec, const std::vector<eth::Address>& addrs,
                            const eth::Address& obj, uint8_t accessType, uint8_t accessLevel);
  // The object's content handle after listing its parts.
  errors::Result<client::api::ContentApi> doIterateParts(const eth::Address& libAddr, const eth::Address& objAddr,
                                                         const TokenSource& token, const PartVisitor& visitor);
  errors::Result<client::api::ContentApi> makeReadApi(const format::id::ID& libId, const format::id::ID& qid,
                                                      std::string_view versionHash);
  std::shared_ptr<client::api::AuthenticatedApi> newApi();
  // The bytes of a part, read whole (at most `limit` bytes).
  errors::Result<eth::Bytes> readWholePart(client::api::ContentApi& api, const std::string& partHash, int64_t declared,
                                           size_t limit);

  server::trans::TransManPtr tm_;
  format::id::ID currentSpaceId_;
  format::id::ID targetLibraryId_;
  format::id::ID kmsId_;
  std::string fabricUrl_;
  AuthorizerPtr ta_;
  UsageReadLimits usageLimits_;
};

}  // namespace vyn::fabric
