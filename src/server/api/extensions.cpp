/*
 * Connects the API module to the node service. MakeExtensions returns factories through which the
 * service obtains its RPC APIs, key routes, binding context, batch worker and pool monitor; small
 * adapters fit this module's types to the service's interfaces, and BindingOf unwraps one of them
 * again. What is built from the service points to it without owning it, so it must not be used
 * once the service is gone. The RPC APIs and the batch worker meet in one shared slot, which is
 * filled only when the worker is made.
 */
#include "src/server/api/extensions.hpp"

#include <algorithm>
#include <thread>

#include "eth/common/keccak.hpp"
#include "src/log/log.hpp"
#include "src/otp/meta_helper.hpp"
#include "src/server/config/config.hpp"
#include "src/server/api/apis.hpp"
#include "src/server/api/batch_worker.hpp"
#include "src/server/api/otp_api.hpp"
#include "src/server/pool_man/pool_monitor.hpp"

namespace vyn::server::api {

namespace {

// The binding context as the service holds it.
class BindAdapter final : public svc::BindContext {
 public:
  // Takes a share in the context, which therefore lives at least as long as this adapter.
  explicit BindAdapter(std::shared_ptr<oauth_binding::GroupBindingContext> inner) : inner_(std::move(inner)) {}
  errors::Result<void> ChangeGroupStatus(const eth::Address& group, bool enabled) override {
    return inner_->ChangeGroupStatus(group, enabled);
  }
  errors::Result<void> RefreshBindContext(const config::OauthConfig& cfg) override {
    return inner_->RefreshBindContext(cfg);
  }
  // The pointer is borrowed: it is valid only while the adapter or another owner keeps the
  // context. BindingOf reaches it through the concrete type.
  const oauth_binding::BindingContext* Inner() const { return inner_.get(); }

 private:
  std::shared_ptr<oauth_binding::GroupBindingContext> inner_;
};

// The one-time code requests' view of the service.
class OtpService final : public otp::IOtpServiceBase {
 public:
  // Keeps a reference, so the service must outlive this object.
  explicit OtpService(svc::VynService& s) : s_(s) {}
  std::string GetExternalOTPId(std::string_view otpId) override { return s_.GetExternalOTPId(std::string(otpId)); }
  // The result is built anew because the interface promises a pointer to a const provider; the
  // provider itself is shared, not copied.
  errors::Result<std::shared_ptr<const auth::SecpTrustProvider>> GetOTPTrustProvider() override {
    auto tp = s_.GetOTPTrustProvider();
    if (!tp) return std::unexpected(tp.error());
    return std::shared_ptr<const auth::SecpTrustProvider>(*tp);
  }
  // The manager is tested at each call, so a node without one answers with an error before a
  // helper is made.
  errors::Result<otp::MetaHelperPtr> MakeHelper(const format::id::ID& target) override {
    if (!s_.KmsTransMan()) return std::unexpected(errors::Str("KMS transaction manager is not ready"));
    auto h = otp::MakeOTMetaHelper(target, s_.KmsTransMan());
    if (!h) return std::unexpected(h.error());
    return otp::MetaHelperPtr(*h);
  }
  errors::Result<eth::Address> MakeIssuerUserAddress(std::string_view issuer, std::string_view user) override {
    return s_.MakeIssuerUserAddress(std::string(issuer), std::string(user));
  }
  errors::Result<otp::Json> MergeNtpState(std::string_view, std::string_view, std::string_view, const otp::Json&) override {
    return std::unexpected(errors::Str("not currently implemented"));
  }
  // Each redemption gets its own content request. The callback lets that request turn an issuer
  // and user into an address through the service; it captures this object and is meant for the
  // duration of the call.
  errors::Result<format::authtoken::TokenPtr> RecordOTPRedemption(const otp::IOTPContext& cxt) override {
    auto cr = MakeServiceContentRequest(s_);
    if (!cr) return std::unexpected(cr.error());
    return cr->HandleOTPRequest(cxt, [this](std::string_view i, std::string_view u) {
      return s_.MakeIssuerUserAddress(std::string(i), std::string(u));
    });
  }
  // The api:: qualifier is needed: inside this class the plain name finds this member and not the
  // free function. The KMS address stays empty when the node has no key manager, and edit rights
  // are asked of the service through the callback.
  errors::Err CheckDefinitionGrants(const otp::OTPDef& def) override {
    svc::VynService* sp = &s_;
    std::optional<eth::Address> kms;
    if (s_.KeyMan()) kms = s_.KeyMan()->GetKMSAddr();
    return api::CheckDefinitionGrants(
        def, s_.EthClientMaker(),
        [sp](const format::id::ID& obj, const eth::Address& who) { return sp->CheckEditRights(obj, who); }, kms);
  }

 private:
  svc::VynService& s_;
};

// The transaction-pool monitor as a task of the service: sampling starts with Start and ends with Shutdown
// (which wakes the monitor's wait and ends an alert in flight, so the task ends at once: without waiting out
// its interval or the alert's time limit).
class PoolMonitorTask final : public svc::ServiceTask {
 public:
  // The monitor is shared, but the node and the log are held by reference and must outlive the
  // task's thread.
  PoolMonitorTask(std::shared_ptr<pool_man::PoolMonitor> mon, eth::service::Ethereum& eth, const log::Log& lg)
      : mon_(std::move(mon)), eth_(eth), lg_(lg) {}
  // Shutdown has to run before the members go. The thread's function takes no stop token, so the
  // stop request in jthread's own destructor would not reach the monitor, and its join would wait
  // for a loop nobody had ended.
  ~PoolMonitorTask() override { (void)Shutdown(std::chrono::seconds(0)); }
  // Returns at once while the monitor runs on its own thread. Nobody reads that thread's result,
  // so a failure is logged there.
  void Start() override {
    task_ = std::jthread([this] {
      if (auto ok = pool_man::doPoolMonitor(*mon_, &eth_); !ok)
        lg_.Error("Pool monitor failure", "error", errors::NoTraceText(ok.error()));
    });
  }
  // Stop must precede join, or join would wait on a loop that has not been told to end. A second
  // call, such as the destructor's after an explicit Shutdown, finds nothing to join; so does a
  // call when Start never ran.
  errors::Result<void> Shutdown(std::chrono::nanoseconds) override {
    mon_->Stop();
    if (task_.joinable()) task_.join();
    return {};
  }

 private:
  std::shared_ptr<pool_man::PoolMonitor> mon_;
  eth::service::Ethereum& eth_;
  const log::Log& lg_;
  // Declared last so that it is destroyed first, while the monitor its thread uses still exists.
  std::jthread task_;
};

}  // namespace

// Null when the service has no binding context, since a cast of null gives null, and also when the
// context is of another type than BindAdapter. The caller does not own the result.
const oauth_binding::BindingContext* BindingOf(const svc::VynService& s) {
  auto* a = dynamic_cast<const BindAdapter*>(s.BindContext().get());
  return a ? a->Inner() : nullptr;
}

errors::Result<channel::ContentRequest> MakeServiceContentRequest(const svc::VynService& s) {
  const svc::VynService* sp = &s;
  // Splits a service context into the token the callee watches and a function that cancels it. The
  // function holds its own copy of c.cancel because c ends with this call.
  auto ctx = [sp]() {
    auto c = sp->MakeDefaultContext();
    return channel::CallContext{c.cancel->get_token(), [cancel = c.cancel] { cancel->request_stop(); }};
  };
  auto put = [sp](const eth::Address& space, const eth::Address& tenant, const eth::Address& user, uint64_t ts,
                  const vyn_db::ChannelDetail& rec) { return sp->PutChannelDetail(space, tenant, user, ts, rec); };
  auto mapper = [sp](const format::id::ID& space, const format::id::ID& lib) { return sp->LibTenantMapper(space, lib); };
  channel::RequestOptions opts;
  opts.lg = &s.lg();
  // The wrapper around the client maker is what ties chain reads to the abort of their unit; the
  // plain maker would lose that.
  return channel::MakeContentRequest(AbortingMaker(s.EthClientMaker()), ctx, s.Authorizer(), put, mapper, opts);
}

// The functions ask the service at each call instead of keeping its managers, so a part the
// service sets up after the routes are registered is still found. The clock and the funding
// interval keep their defaults, the system clock and 60 seconds.
KeyRouteEnv KeyEnvOf(svc::VynService& s) {
  svc::VynService* sp = &s;
  KeyRouteEnv env;
  env.waitReady = [sp] { return sp->waitReady(); };
  env.makeContentRequest = [sp] { return MakeServiceContentRequest(*sp); };
  env.bindingContext = [sp] { return BindingOf(*sp); };
  env.makeIssuerUserAddress = [sp](std::string_view i, std::string_view u) {
    return sp->MakeIssuerUserAddress(std::string(i), std::string(u));
  };
  env.extractExternalUserKey = [sp](std::string_view issuer, std::string_view user) -> errors::Result<eth::PrivateKey> {
    if (!sp->KeyMan()) return std::unexpected(errors::Str("no KMS key configured"));
    return sp->KeyMan()->ExtractExternalUserKey(eth::asBytes(issuer), eth::asBytes(user));
  };
  env.issuerAddress = [sp](std::string_view issuer) -> errors::Result<eth::Address> {
    if (!sp->KeyMan()) return std::unexpected(errors::Str("no KMS key configured"));
    return sp->KeyMan()->GetIssuerAddress(eth::asBytes(issuer));
  };
  // A missing manager is an error, which the wallet route answers with 500. A success without an
  // address is different: the route then sends the key with an empty ExtWalletAddr.
  env.fundExtWallet = [sp](const eth::Address& space, const eth::Address& issuer,
                           const eth::Address& user) -> errors::Result<std::optional<eth::Address>> {
    if (!sp->KmsTransMan()) return std::unexpected(errors::Str("KMS transaction manager is not ready"));
    return sp->KmsTransMan()->HandleExtWalletRequest(space, issuer, user);
  };
  // The closure owns the OTP service, so the raw pointer it returns stays valid as long as some
  // copy of the environment exists.
  auto otpSvc = std::make_shared<OtpService>(s);
  env.otpService = [otpSvc] { return static_cast<otp::IOtpServiceBase*>(otpSvc.get()); };
  return env;
}

// Each call makes its own worker slot, so two sets of extensions do not share a worker. The
// closures capture it by value because they outlive this function.
svc::Extensions MakeExtensions() {
  svc::Extensions ext;
  // The administrators' flush runs on the batch worker, which PostStart makes after the APIs are registered.
  auto worker = std::make_shared<WorkerSlot>();
  ext.Apis = [worker](svc::VynService& s) { return GetRPCAPIs(s, worker); };
  // KeyRoutes must be created through make_shared, since Register calls shared_from_this. The
  // table's handlers then keep it alive after this temporary pointer is gone.
  ext.KeyRoutes = [](svc::VynService& s, svc::KeyRouteTable& table) {
    std::make_shared<KeyRoutes>(KeyEnvOf(s))->Register(table);
  };
  ext.BootBindContext = [](svc::VynService& s) -> errors::Result<std::shared_ptr<svc::BindContext>> {
    oauth_binding::Options opts;
    opts.lg = &s.lg();
    auto bc = oauth_binding::BootBindContext(s.EthClientMaker(), s.KeyMan(), s.BindingDB(), opts);
    if (!bc) return std::unexpected(bc.error());
    return std::make_shared<BindAdapter>(*bc);
  };
  // Fills the slot that the RPC APIs also hold; until this has run they find no worker in it.
  ext.BatchWorker = [worker](svc::VynService& s) -> std::shared_ptr<svc::ServiceTask> {
    auto w = MakeBatchWorker(s);
    worker->Set(w);
    return w;
  };
  ext.PoolMonitor = [](svc::VynService& s, eth::service::Ethereum& eth) -> std::shared_ptr<svc::ServiceTask> {
    const auto& cfg = s.Config();
    pool_man::PoolMonitor::Options opts;
    opts.lg = &s.lg();
    // Zero or a negative interval leaves the monitor's default. A positive one is cut to whole
    // milliseconds and raised to at least 1, so 500 microseconds becomes 1 ms and not an interval
    // of zero.
    if (cfg.PoolMonitorInterval.count() > 0)
      opts.interval = std::max(std::chrono::milliseconds(1),
                               std::chrono::duration_cast<std::chrono::milliseconds>(cfg.PoolMonitorInterval));
    auto mon = pool_man::MakePoolMonitor(cfg.PoolMonitorAlertUrl, cfg.PoolMonitorAlertMsg, opts);
    if (!mon) return nullptr;
    return std::make_shared<PoolMonitorTask>(*mon, eth, s.lg());
  };
  return ext;
}

}  // namespace vyn::server::api
