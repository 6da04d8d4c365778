#pragma once
// The access API's reads of the chain apart from the RPC layer: a user's tenants and NFTs, a tenant's view,
// the tenant of a library or content object, and the attributes of a content object with the answers of the
// access and KMS methods asked for. Results are the JSON texts the methods return.
#include <functional>
#include <string>

#include "eth/common/address.hpp"
#include "src/auth/authorizer.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/server/inspect/contract_inspector.hpp"
#include "src/server/trans/client.hpp"
#include "src/server/trans/trans_man.hpp"

namespace vyn::server::tenant {
class TenantContext;
}

namespace vyn::server::api {

// Whether the code at the address (or object id) holds the 4-byte selector.
errors::Result<bool> DeployedContractHasMethod(const trans::ClientMaker& makeClient, const std::string& addrOrId,
                                               const std::string& selector);
// The inspector's attributes of the contract, viewed from the space, with "auth_version" "3" when the
// contract has the newer access method, else "2". The inspection stops with an error once the unit it runs in
// is aborted.
errors::Result<inspect::AttribMap> ContractInfo(const trans::ClientMaker& makeClient, const eth::Address& space,
                                                const std::string& idOrAddr, const std::string& type);
// The attributes as a JSON object; the values are JSON texts already.
std::string AttribJson(const inspect::AttribMap& m);

struct AccessApiEnv {
  trans::ClientMaker makeClient;
  tenant::TenantContext* tenants = nullptr;
  std::function<errors::Result<eth::Address>()> defaultSpace;
  // The usage target's parts: readiness (none: ready), and the KMS's own (no transaction manager: not a KMS).
  std::function<errors::Result<void>()> waitReady;
  trans::TransManPtr kmsTransMan;
  format::id::ID kmsId;
  std::shared_ptr<const auth::SecpAuthorizer> authorizer;
  std::string fabricUrl;
};

class AccessApi {
 public:
  explicit AccessApi(AccessApiEnv env) : env_(std::move(env)) {}
  // {"TenantIds":[..],"NFTs":{tenant id: [..]}}: the tenants of the space whose "tenant_consumer" groups hold
  // the user; null members when there are none.
  errors::Result<std::string> GetAccountProfile(const std::string& space, const std::string& user) const;
  // The tenant's view with its code definitions and NFT summaries.
  errors::Result<std::string> GetTenantInfo(const std::string& tenant) const;
  // The tenant id of a library or content object of the space.
  errors::Result<std::string> GetTenantById(const std::string& space, const std::string& obj) const;
  // The content object's attributes; with a non-empty method request also "methods", their answers.
  errors::Result<std::string> GetContentInfo(const std::string& idOrAddr, const std::string& methods) const;
  // [usage library id, the partition's usage object id] for a registered node of the space, which gets edit
  // rights on the object; the signature covers (space, tenant, partition time) in node packing.
  errors::Result<std::vector<std::string>> GetTenantUsageTarget(const std::string& space, const std::string& tenant,
                                                                uint64_t partitionMillis, eth::BytesView sig) const;

 private:
  errors::Result<trans::ClientPtr> client() const;
  AccessApiEnv env_;
};

}  // namespace vyn::server::api
