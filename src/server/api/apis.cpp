#include "src/server/api/apis.hpp"

#include <ctime>

#include "eth/rpc/params.hpp"
#include "src/contracts/build/BaseContent.hpp"
#include "src/ethutils/conversions.hpp"
#include "src/log/log.hpp"
#include "src/server/api/access_api.hpp"
#include "src/server/api/batch_worker.hpp"
#include "src/server/api/checks.hpp"
#include "src/server/api/content_api.hpp"
#include "src/server/api/kms_api.hpp"
#include "src/server/api/otp_api.hpp"
#include "src/server/api/extensions.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "src/server/trans/wallet_walk.hpp"
#include "src/util/jsonutil/gofmt.hpp"
#include "src/util/settings/settings.hpp"

namespace vyn::server::api {

namespace rpc = eth::rpc;
namespace id = format::id;
using eth::Address;
using eth::Bytes;
using rpc::CallContext;

namespace {

// An error of the service as the RPC layer returns it: the text of the error without a stack.
eth::Error rpcErr(const errors::Err& e) { return eth::Error(errors::NoTraceText(e), rpc::kServerError); }
eth::Error rpcErr(std::string text) { return eth::Error(std::move(text), rpc::kServerError); }

template <class T>
eth::Result<T> lift(errors::Result<T> r) {
  if (!r) return std::unexpected(rpcErr(r.error()));
  return std::move(*r);
}


std::string jsonText(std::string_view s) { return util::jsonutil::quote(s); }

rpc::RawJson textList(const std::vector<std::string>& v, bool nullWhenEmpty) {
  if (v.empty() && nullWhenEmpty) return {"null"};
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + jsonText(v[i]);
  return {out + "]"};
}

// ---- shared checks that talk to the chain

// The caller as the admin password's guard counts it: its address, or its transport when that has none.
std::string clientOf(const CallContext& c) {
  if (!c.remote.empty()) return c.remote;
  switch (c.transport) {
    case rpc::Transport::Ipc: return "ipc";
    case rpc::Transport::Http: return "http";
    case rpc::Transport::WebSocket: return "websocket";
    case rpc::Transport::InProc: break;
  }
  return "in-process";
}

struct Base {
  svc::VynService* s;
  std::shared_ptr<AdminAuth> adminAuth;  // one for every admin method of the service
  const log::Log& lg() const { return s->lg(); }

  errors::Result<trans::ClientPtr> client() const {
    auto c = s->MakeEthClient();
    if (!c) return std::unexpected(errors::Str("chain client not available"));
    return c;
  }

  errors::Result<void> admin(const CallContext& ctx, const std::string& password, std::string_view method) const {
    return adminAuth->Check(s->Config().NodePassphrase, password, clientOf(ctx), method);
  }

  errors::Result<bool> deployedContractHasMethod(const std::string& addrOrId, const std::string& selector) const {
    return DeployedContractHasMethod(s->EthClientMaker(), addrOrId, selector);
  }

  errors::Result<inspect::AttribMap> getContractInfo(const std::string& idOrAddr, const std::string& type,
                                                     const std::atomic<bool>* stop) const {
    auto space = s->GetDefaultSpaceAddr(false);
    if (!space) return std::unexpected(space.error());
    return ContractInfo(s->EthClientMaker(), *space, idOrAddr, type, stop);
  }

  AccessApi access() const {
    svc::VynService* sp = s;
    AccessApiEnv env{s->EthClientMaker(), s->TenantContext().get(), [sp] { return sp->GetDefaultSpaceAddr(false); }};
    env.waitReady = [sp] { return sp->waitReady(); };
    if (s->KeyMan()) {
      env.kmsTransMan = s->KmsTransMan();
      env.kmsId = s->KeyMan()->GetKMSId();
      env.authorizer = s->Authorizer();
    }
    env.fabricUrl = s->Config().SvcConfig->FabricUrl;
    return AccessApi(std::move(env));
  }

  errors::Result<std::vector<Address>> getWalletCollection(const std::string& space, const std::string& user,
                                                           const std::string& type) const {
    auto set = trans::WalkUserWallet(s->EthClientMaker(), space, user, type);
    if (!set) return std::unexpected(set.error());
    std::vector<Address> out;
    for (const auto& a : *set) {
      if (s->IndexDB()) {
        auto del = s->IndexDB()->CheckAddressDeleted(a);
        if (!del) return std::unexpected(del.error());
        if (*del) continue;
      }
      out.push_back(a);
    }
    return out;
  }

  errors::Result<bool> hasLibAccess(const std::string& space, const std::string& lib, const std::string& user) const {
    auto libs = getWalletCollection(space, user, "libraries");
    if (!libs) return std::unexpected(libs.error());
    for (const auto& a : *libs)
      if (id::NewID(id::QLib, a.view()).String() == lib) return true;
    return false;
  }
};

// Every method of the service's API below but one reads the chain through view calls, waits for the service
// to be ready or for a transaction, or asks a key or content node: they are all heavy, run on the RPC workers
// under the call time limit and never on a transport's thread.

// ---- the channel API

eth::Result<std::string> channelRequest(const ChannelApiEnv& env, uint32_t op, const Address& user,
                                        const Address& content, const std::optional<rpc::BigNumber>& amount,
                                        int64_t ts, const Bytes& sig, const std::string& jsonContext) {
  const log::Log& lg = env.lg ? *env.lg : log::Default();
  const char* failure = op == 1 ? "channel content request failure" : "channel content finalize failure";
  auto fail = [&](const errors::Err& e) -> eth::Result<std::string> {
    lg.Warn(failure, "error", errors::NoTraceText(e));
    return std::unexpected(rpcErr(e));
  };
  if (env.waitReady) {
    if (auto r = env.waitReady(); !r) return fail(r.error());
  }
  auto cr = env.makeRequest();
  if (!cr) return fail(cr.error());
  std::optional<eth::BigInt> amt;
  if (amount) {
    amt = eth::BigInt::fromDecimal(amount->decimal);
    if (!amt) return fail(errors::Str("invalid request amount: " + amount->decimal));
  }
  std::optional<std::string_view> cxt;
  if (!jsonContext.empty()) cxt = jsonContext;
  auto tok = cr->HandleContentRequest(op, user, content, amt, ts, sig, cxt);
  if (!tok) return fail(tok.error());
  if (op != 1) return std::string();
  auto text = (*tok)->Encode();
  if (!text) return std::unexpected(rpcErr(text.error()));
  return *text;
}

}  // namespace

rpc::API ChannelAPI(ChannelApiEnv env) {
  rpc::API api("vyn", "1.0", true);
  api.heavy("channelContentRequest", [env](CallContext&, Address user, Address content,
                                            std::optional<rpc::BigNumber> amount, int64_t ts, Bytes sig) {
    return channelRequest(env, 1, user, content, amount, ts, sig, "");
  });
  api.heavy("channelContentRequestContext", [env](CallContext&, Address user, Address content,
                                                   std::optional<rpc::BigNumber> amount, int64_t ts, Bytes sig,
                                                   std::string jsonContext) {
    return channelRequest(env, 1, user, content, amount, ts, sig, jsonContext);
  });
  api.heavy("channelContentFinalizeContext",
             [env](CallContext&, Address user, Address content, std::optional<rpc::BigNumber> metric, int64_t ts,
                   Bytes sig, std::string jsonContext) -> eth::Result<void> {
               auto r = channelRequest(env, 2, user, content, metric, ts, sig, jsonContext);
               if (!r) return std::unexpected(r.error());
               return {};
             });
  return api;
}

namespace {

// ---- the admin API

eth::Result<int64_t> whenBlock(const Base& b, const std::string& timeIn) {
  auto parsed = util::settings::parseInt64(timeIn);
  if (!parsed) return std::unexpected(rpcErr(parsed.error()));
  const int64_t secs = *parsed;
  auto c = b.client();
  if (!c) return std::unexpected(rpcErr(c.error()));
  trans::ClientCloser closer(*c);
  {
    time_t t = time_t(secs);
    struct tm tmv{};
    localtime_r(&t, &tmv);
    char buf[96];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tmv);
    b.lg().Info("time entered", "value", std::string(buf));
  }
  auto latest = (*c)->headerByNumber(std::nullopt);
  if (!latest) return std::unexpected(eth::Error(latest.error().message, rpc::kServerError));
  auto n = FirstBlockAtOrAfter(latest->number, uint64_t(secs), [&](uint64_t num) -> errors::Result<uint64_t> {
    auto h = (*c)->headerByNumber(num);
    if (!h) return std::unexpected(errors::Str(h.error().message));
    return h->time;
  });
  if (!n) return std::unexpected(rpcErr(n.error()));
  return int64_t(*n);
}

rpc::API adminAPI(Base b) {
  rpc::API api("vyn", "1.0", true);
  api.heavy("flushChannels", [b](CallContext& ctx, std::string password) -> eth::Result<int64_t> {
    if (auto r = b.admin(ctx, password, "vyn_flushChannels"); !r) return std::unexpected(rpcErr(r.error()));
    auto db = b.s->ChannelDB();
    if (!db) return std::unexpected(rpcErr("node database is not open"));
    if (auto r = db->flushAllPrefix("CHAN"); !r) return std::unexpected(rpcErr(r.error()));
    return int64_t(db->countPrefix("CHAN"));
  });
  api.heavy("batchProcessor", [b](CallContext& ctx, std::string password, uint64_t maxProc) -> eth::Result<void> {
    if (auto r = b.admin(ctx, password, "vyn_batchProcessor"); !r) return std::unexpected(rpcErr(r.error()));
    auto r = ServiceBatchProcessor(*b.s, int64_t(std::min<uint64_t>(maxProc, INT64_MAX)));
    if (!r) {
      b.lg().Warn("batch processor failure", "error", errors::NoTraceText(r.error()));
      return std::unexpected(rpcErr(r.error()));
    }
    return {};
  });
  api.heavy("whenBlock", [b](CallContext&, std::string timeIn) { return whenBlock(b, timeIn); });
  api.heavy("deployedContractHasMethod", [b](CallContext&, std::string addr, std::string selector) {
    return lift(b.deployedContractHasMethod(addr, selector));
  });
  // One view call per attribute and list entry: run off the transports' threads, under the call time limit.
  api.heavyRead("getContract", [b](CallContext& ctx, std::string idOrAddr,
                                   std::string type) -> eth::Result<rpc::RawJson> {
    auto m = b.getContractInfo(idOrAddr, type, ctx.abort);
    if (!m) return std::unexpected(rpcErr(m.error()));
    return rpc::RawJson{AttribJson(*m)};
  });
  return api;
}

// ---- the KMS API

KmsApi kmsOf(const svc::VynService& s) { return KmsApi(KmsApiEnv{s.EthClientMaker(), s.KeyMan(), &s.lg()}); }

rpc::API kmsAPI(Base b) {
  rpc::API api("vyn", "1.0", true);
  svc::VynService* sp = b.s;
  auto renc = [sp](CallContext&, std::string space, std::string lib, std::string qid, std::string target,
                   std::string conk, std::string token, Bytes sig) -> eth::Result<std::string> {
    auto r = kmsOf(*sp).GetContentDecryptKeys(space, lib, qid, target, conk, token, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return r->RencKey;
  };
  api.heavy("getRencKey", renc);
  api.heavy("getRencKeyAuth", renc);
  api.heavy("getFullDecryptKeys", [sp](CallContext&, std::string space, std::string lib, std::string qid,
                                        std::string target, std::string conk, std::string token,
                                        Bytes sig) -> eth::Result<rpc::RawJson> {
    auto r = kmsOf(*sp).GetContentDecryptKeys(space, lib, qid, target, conk, token, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{"{\"RencKey\":" + jsonText(r->RencKey) + ",\"SymmKey\":" + jsonText(r->SymmKey) + "}"};
  });
  auto enc = [sp](CallContext&, std::string space, std::string lib, std::string qid, std::string conk,
                  std::string token, Bytes sig) -> eth::Result<std::string> {
    return lift(kmsOf(*sp).GetEncryptionKey(space, lib, qid, conk, token, sig));
  };
  api.heavy("getEncryptionKey", enc);
  api.heavy("getEncryptionKeyAuth", enc);
  auto symm = [sp](CallContext&, std::string space, std::string lib, std::string qid, std::string conk,
                   std::string token, Bytes sig) -> eth::Result<std::string> {
    return lift(kmsOf(*sp).GetSymmetricKey(space, lib, qid, conk, token, sig));
  };
  api.heavy("getSymmetricKey", symm);
  api.heavy("getSymmetricKeyAuth", symm);
  api.method("getKMSPublicKey", [b](CallContext&) -> eth::Result<std::string> {
    b.lg().Debug("GetEncPublicKey - start");
    struct End {
      const Base& b;
      ~End() { b.lg().Debug("GetEncPublicKey - end"); }
    } end{b};
    if (!b.s->KeyMan()) return std::unexpected(rpcErr("not a KMS"));
    return b.s->KeyMan()->GetEncPublicKey();
  });
  api.heavy("getKMSInfo", [sp](CallContext&, std::string space, std::string kmsId,
                                std::string prefix) -> eth::Result<rpc::RawJson> {
    auto r = kmsOf(*sp).GetKMSInfo(space, kmsId, prefix);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{"{\"Locators\":" + jsonText(r->Locators) + ",\"Pubkey\":" + jsonText(r->Pubkey) + "}"};
  });
  return api;
}

// ---- the content API

rpc::API contentAPI(Base b) {
  rpc::API api("vyn", "1.0", true);
  auto objects = [b](const std::string& space, const std::string& lib, const std::string& user, uint64_t off,
                    uint64_t max, bool latest, const std::string& etag) -> errors::Result<ContentObjectsResult> {
    if (!b.s->IndexDB()) return std::unexpected(errors::Str("node database is not open"));
    std::function<errors::Result<bool>()> access;
    if (!user.empty()) access = [&] { return b.hasLibAccess(space, lib, user); };
    return ContentObjectsIfModified(*b.s->IndexDB(), space, lib, access, off, max, latest, etag);
  };
  api.heavy("getContentObjects", [objects](CallContext&, std::string space, std::string lib) -> eth::Result<rpc::RawJson> {
    auto r = objects(space, lib, "", 0, 1000, false, "");
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->CobjIdStrs ? textList(*r->CobjIdStrs, false).text : std::string("null")};
  });
  api.heavy("getContentObjectsFull", [objects](CallContext&, std::string space, std::string lib, std::string user,
                                                uint64_t off, uint64_t max) -> eth::Result<rpc::RawJson> {
    auto r = objects(space, lib, user, off, max, false, "");
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson()};
  });
  api.heavy("getContentObjectsIfModified",
             [objects](CallContext&, std::string space, std::string lib, std::string user, uint64_t off, uint64_t max,
                       bool latest, std::string etag) -> eth::Result<rpc::RawJson> {
               auto r = objects(space, lib, user, off, max, latest, etag);
               if (!r) return std::unexpected(rpcErr(r.error()));
               return rpc::RawJson{r->ToJson()};
             });
  api.heavy("getLibraries", [b](CallContext&, std::string space) -> eth::Result<rpc::RawJson> {
    if (!b.s->IndexDB()) return std::unexpected(rpcErr("node database is not open"));
    auto r = SpaceLibraries(*b.s->IndexDB(), space);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return textList(*r, false);
  });
  api.heavy("getVersion", [b](CallContext&, std::string contractId) -> eth::Result<std::string> {
    auto c = b.client();
    if (!c) return std::unexpected(rpcErr(c.error()));
    trans::ClientCloser closer(*c);
    return lift(ContractVersion(*c, contractId));
  });
  api.heavy("validateIndexes", [b](CallContext& ctx, std::string password) -> eth::Result<std::string> {
    if (auto r = b.admin(ctx, password, "vyn_validateIndexes"); !r) return std::unexpected(rpcErr(r.error()));
    return lift(b.s->validateIndexes());
  });
  api.heavy("getContentVersions", [b](CallContext&, std::string, std::string, std::string qid, uint64_t off,
                                       uint64_t max) -> eth::Result<rpc::RawJson> {
    auto c = b.client();
    if (!c) return std::unexpected(rpcErr(c.error()));
    trans::ClientCloser closer(*c);
    auto r = ContentVersions(*c, qid, off, max);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson()};
  });
  api.heavy("getCurrentSpaceAddr", [b](CallContext&) -> eth::Result<Address> {
    return lift(b.s->GetDefaultSpaceAddr(false));
  });
  return api;
}

// ---- the access API

eth::Result<std::string> tenantMapping(const Base& b, const std::string& spaceText, const std::string& tenantText,
                                       bool usage) {
  auto space = id::Parse(spaceText);
  if (!space) return std::unexpected(rpcErr(space.error()));
  auto tenant = id::Parse(tenantText);
  if (!tenant) return std::unexpected(rpcErr(tenant.error()));
  if (auto r = b.s->waitReady(); !r) return std::unexpected(rpcErr(r.error()));
  if (!b.s->KeyMan())
    return std::unexpected(rpcErr(usage ? "invalid call - non-KMS instance does not track usage info"
                                        : "invalid call - non-KMS instance does not track context info"));
  auto lib = usage ? b.s->TenantContext()->MapTenantIdToUsageLibId(*space, *tenant)
                   : b.s->TenantContext()->MapTenantIdToContextLibId(*space, *tenant);
  if (!lib) return std::unexpected(rpcErr(lib.error()));
  return lib->IsNil() ? std::string() : lib->String();
}

rpc::API accessAPI(Base b) {
  rpc::API api("vyn", "1.0", true);
  api.heavy("getAccountProfile", [b](CallContext&, std::string space, std::string user) -> eth::Result<rpc::RawJson> {
    auto r = b.access().GetAccountProfile(space, user);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{*r};
  });
  api.heavy("getWalletCollection",
             [b](CallContext&, std::string space, std::string user, std::string type) -> eth::Result<rpc::RawJson> {
               auto v = b.getWalletCollection(space, user, type);
               if (!v) return std::unexpected(rpcErr(v.error()));
               std::vector<std::string> texts;
               for (const auto& a : *v) texts.push_back(a.hex());
               return textList(texts, true);
             });
  api.heavy("getTenantInfo", [b](CallContext&, std::string, std::string tenant) -> eth::Result<rpc::RawJson> {
    auto r = b.access().GetTenantInfo(tenant);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{*r};
  });
  api.heavy("getTenantById", [b](CallContext&, std::string space, std::string obj) {
    return lift(b.access().GetTenantById(space, obj));
  });
  api.heavy("getContentInfo", [b](CallContext&, std::string idOrAddr, std::string methods) -> eth::Result<rpc::RawJson> {
    auto r = b.access().GetContentInfo(idOrAddr, methods);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{*r};
  });
  api.heavy("hasLibAccess", [b](CallContext&, std::string space, std::string lib, std::string user) {
    return lift(b.hasLibAccess(space, lib, user));
  });
  api.heavy("getSpaceTenants", [b](CallContext&, std::string spaceText) -> eth::Result<rpc::RawJson> {
    auto space = id::Parse(spaceText);
    if (!space) return std::unexpected(rpcErr(space.error()));
    if (auto r = b.s->waitReady(); !r) return std::unexpected(rpcErr(r.error()));
    auto t = b.s->TenantContext()->GetSpaceTenants(*space);
    if (!t) return std::unexpected(rpcErr(t.error()));
    if (!*t) return rpc::RawJson{"null"};
    return textList(**t, false);
  });
  api.heavy("getTenantLibraryMappings", [b](CallContext&, std::string spaceText, uint64_t off,
                                             uint64_t max) -> eth::Result<rpc::RawJson> {
    auto space = id::Parse(spaceText);
    if (!space) return std::unexpected(rpcErr(space.error()));
    if (auto r = b.s->waitReady(); !r) return std::unexpected(rpcErr(r.error()));
    auto page = b.s->TenantContext()->GetTenantLibraryMappings(*space, off, std::min(max, kMaxPage));
    if (!page) return std::unexpected(rpcErr(page.error()));
    std::string libs = "null", tenants = "null";
    if (page->page && (page->total > 0)) {
      std::vector<std::string> l, t;
      for (const auto& m : *page->page) {
        l.push_back(m.LibIdStr);
        t.push_back(m.TenantIdStr);
      }
      libs = textList(l, false).text;
      tenants = textList(t, false).text;
    }
    return rpc::RawJson{"{\"LibIdStrs\":" + libs + ",\"TenantIdStrs\":" + tenants +
                        ",\"TotalCnt\":" + std::to_string(page->page ? page->total : 0) + "}"};
  });
  api.heavy("getTenantUsageMapping", [b](CallContext&, std::string space, std::string tenant) {
    return tenantMapping(b, space, tenant, true);
  });
  api.heavy("getTenantContextMapping", [b](CallContext&, std::string space, std::string tenant) {
    return tenantMapping(b, space, tenant, false);
  });
  api.heavy("getTenantUsageTarget", [b](CallContext&, std::string space, std::string tenant, uint64_t ts,
                                         Bytes sig) -> eth::Result<rpc::RawJson> {
    auto r = b.access().GetTenantUsageTarget(space, tenant, ts, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return textList(*r, false);
  });
  api.heavy("checkContentAccessRights", [b](CallContext&, std::string qid, std::string user) -> eth::Result<bool> {
    auto c = b.client();
    if (!c) return std::unexpected(rpcErr(c.error()));
    trans::ClientCloser closer(*c);
    auto content = ethutils::UnkStringToAddress(qid);
    if (!content) return std::unexpected(rpcErr(content.error()));
    auto userAddr = ethutils::UnkStringToAddress(user);
    if (!userAddr) return std::unexpected(rpcErr(userAddr.error()));
    auto bound = contracts::build::NewBaseContent(*content, *c);
    if (!bound) return std::unexpected(eth::Error(bound.error().message, rpc::kServerError));
    auto d = channel::CheckContentAccessRights(*c, *bound, *content, {}, userAddr->hex(), *userAddr, nullptr, &b.lg());
    if (!d) return std::unexpected(rpcErr(d.error()));
    return d->allowed;
  });
  return api;
}

// ---- the one-time code API

OtpApi otpOf(svc::VynService& s, const std::shared_ptr<ReplayGuard>& replay) {
  svc::VynService* sp = &s;
  OtpApiEnv env;
  env.makeClient = s.EthClientMaker();
  if (s.KeyMan() && s.KmsTransMan()) {
    auto tm = s.KmsTransMan();
    env.makeStore = [tm](const id::ID& target) -> errors::Result<std::shared_ptr<otp::MetaHelper>> {
      return otp::MakeOTMetaHelper(target, tm);
    };
    env.kmsAddress = s.KeyMan()->GetKMSAddr();
    env.kmsId = s.KeyMan()->GetKMSId();
  }
  if (auto tp = s.GetOTPTrustProvider()) env.trustProvider = *tp;
  env.checkEditRights = [sp](const id::ID& obj, const Address& who) { return sp->CheckEditRights(obj, who); };
  env.makeIssuerUserAddress = [sp](std::string_view i, std::string_view u) {
    return sp->MakeIssuerUserAddress(std::string(i), std::string(u));
  };
  const auto& auth = s.Config().SvcConfig->Auth;
  env.allot = std::chrono::seconds(auth ? auth->TokenRequestAllot : 900);
  env.replay = replay;
  env.lg = &s.lg();
  return OtpApi(std::move(env));
}

rpc::API otpAPI(svc::VynService& s) {
  rpc::API api("vyn", "1.0", true);
  svc::VynService* sp = &s;
  // The calls taken are kept in "vyn-data", so none is taken again after a restart.
  std::shared_ptr<vyn_db::UsedCallDB> used;
  if (s.MetaDB()) used = std::make_shared<vyn_db::UsedCallDB>(s.MetaDB()->handle(), &s.lg());
  auto replay = std::make_shared<ReplayGuard>(nullptr, std::move(used));
  api.heavy("createOTPInstance", [sp, replay](CallContext&, std::string target, int32_t defType, std::string params,
                                               int64_t max, int64_t ts, Bytes sig) -> eth::Result<std::string> {
    return lift(otpOf(*sp, replay).CreateOTPInstance(target, defType, params, max, ts, sig));
  });
  api.heavy("updateOTPInstance", [sp, replay](CallContext&, std::string target, std::string otpId, std::string cmd,
                                               std::string params, int64_t ts, Bytes sig) -> eth::Result<rpc::RawJson> {
    auto r = otpOf(*sp, replay).UpdateOTPInstance(target, otpId, cmd, params, ts, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{"{\"Ret\":" + jsonText(*r) + "}"};
  });
  api.heavy("issueOTPCode", [sp, replay](CallContext&, std::string target, std::string otpId, std::string params,
                                          int64_t ts, Bytes sig) -> eth::Result<rpc::RawJson> {
    auto r = otpOf(*sp, replay).IssueOTPCode(target, otpId, params, ts, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson().dump()};
  });
  api.heavy("getOTPInfo", [sp, replay](CallContext&, std::string target, std::string otpId) -> eth::Result<rpc::RawJson> {
    auto r = otpOf(*sp, replay).GetOTPInfo(target, otpId);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson().dump()};
  });
  api.heavy("listOTPInfo", [sp, replay](CallContext&, std::string target, int64_t off,
                                         int64_t max) -> eth::Result<rpc::RawJson> {
    auto r = otpOf(*sp, replay).ListOTPInfo(target, off, max);
    if (!r) return std::unexpected(rpcErr(r.error()));
    std::string defs = "[";
    for (size_t i = 0; i < r->Defs.size(); ++i) defs += (i ? "," : "") + r->Defs[i].ToJson().dump();
    return rpc::RawJson{"{\"Defs\":" + defs + "],\"Total\":" + std::to_string(r->Total) + "}"};
  });
  return api;
}

}  // namespace

errors::Result<uint64_t> FirstBlockAtOrAfter(uint64_t latest, uint64_t seconds,
                                             const std::function<errors::Result<uint64_t>(uint64_t)>& timeOf) {
  uint64_t lo = 0, hi = latest;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto t = timeOf(mid);
    if (!t) return std::unexpected(t.error());
    if (*t >= seconds) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

const std::vector<ApiMethods>& VynApiMethods() {
  static const std::vector<ApiMethods> kMethods = {
      {"KMS",
       {"getRencKey", "getRencKeyAuth", "getFullDecryptKeys", "getEncryptionKey", "getEncryptionKeyAuth",
        "getSymmetricKey", "getSymmetricKeyAuth", "getKMSPublicKey", "getKMSInfo"}},
      {"Channel", {"channelContentRequest", "channelContentRequestContext", "channelContentFinalizeContext"}},
      {"Content",
       {"getContentObjects", "getContentObjectsFull", "getContentObjectsIfModified", "getLibraries", "getVersion",
        "validateIndexes", "getContentVersions", "getCurrentSpaceAddr"}},
      {"Admin", {"flushChannels", "batchProcessor", "whenBlock", "deployedContractHasMethod", "getContract"}},
      {"Access",
       {"getAccountProfile", "getWalletCollection", "getTenantInfo", "getTenantById", "getContentInfo", "hasLibAccess",
        "getSpaceTenants", "getTenantLibraryMappings", "getTenantUsageMapping", "getTenantContextMapping",
        "getTenantUsageTarget", "checkContentAccessRights"}},
      {"OTP", {"createOTPInstance", "updateOTPInstance", "issueOTPCode", "getOTPInfo", "listOTPInfo"}},
  };
  return kMethods;
}

std::vector<rpc::API> GetRPCAPIs(svc::VynService& s) {
  Base b{&s, std::make_shared<AdminAuth>(&s.lg())};
  svc::VynService* sp = &s;
  ChannelApiEnv ch{[sp] { return sp->waitReady(); }, [sp] { return MakeServiceContentRequest(*sp); }, &s.lg()};
  return {kmsAPI(b), ChannelAPI(ch), contentAPI(b), adminAPI(b), accessAPI(b), otpAPI(s)};
}

}  // namespace vyn::server::api
