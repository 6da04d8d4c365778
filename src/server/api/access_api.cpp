/*
 * Answers queries about accounts, tenants and contents by reading the chain, mostly returning JSON
 * text assembled by hand. A typical call opens a client through the configured maker, puts a
 * closer on it, parses its arguments, reads through a view of that client and passes the first
 * error up. GetTenantUsageTarget differs: it authenticates a space node by signature, then uses
 * the KMS transaction manager to provide a usage object the node has rights to.
 */
#include "src/server/api/access_api.hpp"

#include "src/blockchain/ethmodel/views.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/fabric/eth_handler.hpp"
#include "src/server/api/kms_api.hpp"
#include "src/format/id/id.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "src/server/trans/content_methods.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::server::api {

namespace id = format::id;
namespace em = blockchain::ethmodel;
using eth::Address;

namespace {

std::string jsonText(std::string_view s) { return util::jsonutil::quote(s); }

std::string textList(const std::vector<std::string>& v) {
  // An empty list is written as null, not as [], so readers of the JSON must accept both null and
  // an array.
  if (v.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + jsonText(v[i]);
  return out + "]";
}

// A missing maker and a maker that yields a null client give the same error, so a caller that gets
// past the error check holds a usable pointer.
errors::Result<trans::ClientPtr> open(const trans::ClientMaker& makeClient) {
  if (!makeClient) return std::unexpected(errors::Str("chain client not available"));
  auto c = makeClient();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(errors::Str("chain client not available"));
  return c;
}

}  // namespace

errors::Result<bool> DeployedContractHasMethod(const trans::ClientMaker& makeClient, const std::string& addrOrId,
                                               const std::string& selector) {
  auto c = open(makeClient);
  if (!c) return std::unexpected(c.error());
  // Placed directly after the successful open, so that the early returns below are covered as
  // well.
  trans::ClientCloser closer(*c);
  auto a = ethutils::UnkStringToAddress(addrOrId);
  if (!a) return std::unexpected(a.error());
  auto view = trans::ViewClient(*c);
  return em::DeployedContractHasMethod(*view, *a, selector);
}

errors::Result<inspect::AttribMap> ContractInfo(const trans::ClientMaker& makeClient, const Address& space,
                                                const std::string& idOrAddr, const std::string& type) {
  auto c = open(makeClient);
  if (!c) return std::unexpected(c.error());
  trans::ClientCloser closer(*c);
  auto cc = inspect::NewContractConfig(space, idOrAddr, type, *c);
  if (!cc) return std::unexpected(cc.error());
  // The call has to succeed before Result is read further down.
  if (auto r = (*cc)->CallContract(); !r) return std::unexpected(r.error());
  // This opens a second client from the same maker while the first is still held, so the maker
  // must be able to serve two at a time.
  auto has = DeployedContractHasMethod(makeClient, (*cc)->ContractAddr().hex(), "1bf7a912");
  if (!has) return std::unexpected(has.error());
  auto out = (*cc)->Result();
  // The value is JSON text, as for the other attributes, and shows up in the output as the number
  // 3 or 2 without quotes.
  out["auth_version"] = *has ? "3" : "2";
  return out;
}

// Keys are quoted here but values are copied as they are, so each value must already be valid
// JSON. An entry auth_version with the text 3 gives {"auth_version":3}; a string value has to
// bring its own quotes.
std::string AttribJson(const inspect::AttribMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : ",") + jsonText(k) + ":" + v;
    first = false;
  }
  return out + "}";
}

errors::Result<trans::ClientPtr> AccessApi::client() const { return open(env_.makeClient); }

errors::Result<std::string> AccessApi::GetAccountProfile(const std::string& spaceText,
                                                         const std::string& userText) const {
  auto space = id::Parse(spaceText);
  if (!space) return std::unexpected(space.error());
  auto c = client();
  if (!c) return std::unexpected(c.error());
  trans::ClientCloser closer(*c);
  auto user = ethutils::UnkStringToAddress(userText);
  if (!user) return std::unexpected(user.error());
  auto view = trans::ViewClient(*c);
  // Only tenants found for the consumer group are considered; membership of the user is tested for
  // each one below.
  auto tenants = env_.tenants->FindTenantsByGroupsIds(*view, *space, {"tenant_consumer"});
  if (!tenants) return std::unexpected(tenants.error());
  std::vector<std::string> ids;
  std::string nfts;
  for (const auto& t : *tenants) {
    auto it = t.GroupAddrs.find("tenant_consumer");
    // A tenant without such an entry is checked with an empty group list, which leaves the
    // decision to CheckUserGroupsAccess.
    std::vector<Address> groups = it == t.GroupAddrs.end() ? std::vector<Address>{} : it->second;
    auto member = em::CheckUserGroupsAccess(*view, *user, groups);
    // A failed check or NFT lookup for one tenant fails the whole profile, so a returned profile
    // is not silently short of a tenant.
    if (!member) return std::unexpected(member.error());
    if (!*member) continue;
    const std::string tid = t.GetID().String();
    ids.push_back(tid);
    auto [list, err] = em::FindUserNFTs(*view, tid, *user, t.FindNftContracts());
    if (err) return std::unexpected(err);
    // Tenants where the user holds no NFT are left out here but stay in the id list, so TenantIds
    // can name tenants that NFTs does not.
    if (!list.empty()) nfts += (nfts.empty() ? "" : ",") + jsonText(tid) + ":" + em::ToJSON(list);
  }
  // For a user who belongs to no tenant the result is {"TenantIds":null,"NFTs":null}.
  return "{\"TenantIds\":" + textList(ids) + ",\"NFTs\":" + (nfts.empty() ? std::string("null") : "{" + nfts + "}") +
         "}";
}

errors::Result<std::string> AccessApi::GetTenantInfo(const std::string& tenantText) const {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  trans::ClientCloser closer(*c);
  auto tenant = ethutils::UnkStringToAddress(tenantText);
  if (!tenant) return std::unexpected(tenant.error());
  auto view = trans::ViewClient(*c);
  auto [info, err] = em::GetTenantInfo(*view, *tenant, true, true);
  // The error half of the pair decides; the info is used only when it is unset.
  if (err) return std::unexpected(err);
  return em::ToJSON(info);
}

errors::Result<std::string> AccessApi::GetTenantById(const std::string& spaceText, const std::string& objText) const {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  trans::ClientCloser closer(*c);
  auto obj = id::Parse(objText);
  if (!obj) return std::unexpected(obj.error());
  // The space text must be an id of the space kind, while the object text above is parsed without
  // naming a kind.
  auto space = id::FromStringValidate(spaceText, id::QSpace);
  if (!space) return std::unexpected(space.error());
  auto view = trans::ViewClient(*c);
  auto t = em::GetTenantIdByObjId(*view, *space, *obj, env_.tenants->AliasedLibraryMapper());
  if (!t) return std::unexpected(t.error());
  return t->String();
}

errors::Result<std::string> AccessApi::GetContentInfo(const std::string& idOrAddr, const std::string& methods) const {
  if (!env_.defaultSpace) return std::unexpected(errors::Str("no content space"));
  auto space = env_.defaultSpace();
  if (!space) return std::unexpected(space.error());
  // No client is opened in this method; the helpers receive the maker and open their own.
  auto m = ContractInfo(env_.makeClient, *space, idOrAddr, "basecontentinfo");
  if (!m) return std::unexpected(m.error());
  if (!methods.empty()) {
    auto r = trans::HandleGetAccessInfoAndKmsInfoForContent(env_.makeClient, idOrAddr, methods);
    if (!r) return std::unexpected(r.error());
    // The lookup can succeed without a result, in which case the "methods" key is absent from the
    // JSON. The key is also absent when no methods were asked for.
    if (*r) (*m)["methods"] = trans::MethodResultsJSON(**r);
  }
  return AttribJson(*m);
}

errors::Result<std::vector<std::string>> AccessApi::GetTenantUsageTarget(const std::string& spaceText,
                                                                         const std::string& tenantText,
                                                                         uint64_t partitionMillis,
                                                                         eth::BytesView sig) const {
  // Gives failures the method's name while keeping the original error as the cause.
  auto wrap = [](const errors::Err& e) { return std::unexpected(errors::Err(errors::E("GetTenantUsageTarget", "cause", e))); };
  auto space = id::Parse(spaceText);
  if (!space) return wrap(space.error());
  auto tenant = id::Parse(tenantText);
  if (!tenant) return wrap(tenant.error());
  // The signature is checked against these values in this order, with both ids as the texts
  // received and not in parsed form. A caller that signs another spelling of an id or another
  // order covers different data.
  const std::vector<ethutils::Param> covered = {spaceText, tenantText, partitionMillis};
  auto node = checkRegisteredNode(env_.makeClient, *space, sig, covered);
  if (!node) return wrap(node.error());
  // A caller that is not registered is turned away before the wait and before a usage object is
  // touched. The error carries the signer's address so that the caller can see which key was
  // recognised.
  if (!node->registered)
    return std::unexpected(errors::Err(errors::E("GetTenantUsageTarget", "reason", "caller is not a registered space node",
                                                 "address", node->signer.hex())));
  // The wait is optional, and its error is returned as it is, without the method's name.
  if (env_.waitReady) {
    if (auto r = env_.waitReady(); !r) return std::unexpected(r.error());
  }
  // Only an instance with a KMS transaction manager can go on, since the usage handler is built on
  // it.
  if (!env_.kmsTransMan) return wrap(errors::Str("invalid call - non-KMS instance does not track usage info"));
  auto lib = env_.tenants->MapTenantIdToUsageLibId(*space, *tenant);
  if (!lib) return wrap(lib.error());
  auto h = fabric::FabricEthHandler::MakeFabricUsageHandler(env_.kmsTransMan, *space, *tenant, *lib, env_.kmsId,
                                                            env_.authorizer, env_.fabricUrl);
  if (!h) return wrap(h.error());
  // Rights go to the address taken from the signature, not to one named in the request.
  auto obj = (*h)->EnsureTargetObjectWithRights((*h)->GetTargetLibraryID(), partitionMillis, {node->signer});
  if (!obj) return wrap(obj.error());
  // The order is fixed: library id first, then object id.
  return std::vector<std::string>{(*h)->GetTargetLibraryID().String(), obj->String()};
}

}  // namespace vyn::server::api
