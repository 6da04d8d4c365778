/*
 * Builds the JSON-RPC methods of the service in six groups: KMS, channel, content, admin, access
 * and one-time codes. A handler checks its arguments, calls an API class or helper that does the
 * work, and turns the outcome into JSON text or an RPC error. GetRPCAPIs makes one Base, which the
 * groups copy, so they share the service pointer and a single admin password guard. Chain clients
 * pass through AbortingMaker, so a long walk over the chain stops once its call has ended. The
 * service is held by plain pointer and has to outlive the returned APIs.
 */
#include "src/server/api/apis.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>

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
#include "src/server/trans/call_abort.hpp"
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
eth::Error rpcErr(const errors::Err& e) {
  // Errors get the general server code here; only the argument length checks below answer with the
  // invalid-params code.
  eth::Error out(errors::NoTraceText(e), rpc::kServerError);
  if (trans::IsSentAndPending(e)) out.kind = eth::ErrorKind::Underway;  // kept in the answer past the call's limit
  return out;
}
eth::Error rpcErr(std::string text) { return eth::Error(std::move(text), rpc::kServerError); }

// Bridges the two result types: a value is moved out unchanged, an error goes through rpcErr. It
// lets a handler return a service result in one line.
template <class T>
eth::Result<T> lift(errors::Result<T> r) {
  if (!r) return std::unexpected(rpcErr(r.error()));
  return std::move(*r);
}


// The quotes are part of the returned text, so the result can be put straight into a JSON document
// built by hand.
std::string jsonText(std::string_view s) { return util::jsonutil::quote(s); }

// Builds a JSON array by hand, quoting each text: {"a","b"} gives ["a","b"]. An empty list gives
// [] or, with nullWhenEmpty, null; clients can tell these apart, so the flag belongs to each
// method's answer format.
rpc::RawJson textList(const std::vector<std::string>& v, bool nullWhenEmpty) {
  if (v.empty() && nullWhenEmpty) return {"null"};
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + jsonText(v[i]);
  return {out + "]"};
}

// ---- bounds and the call's abort flag

// ID, address and hash texts are a few dozen characters; the parsers below them decode in time that grows
// faster than the text, so an argument longer than any such text is refused before anything reads it.
constexpr size_t kMaxIdText = id::kMaxTextLen;
// Access and write tokens: signed records with their context, kilobytes at most.
constexpr size_t kMaxTokenText = 32 << 10;

// A text of exactly max characters still passes. The error names the kind of argument and the two
// lengths but does not repeat the text, so a huge argument does not come back as a huge answer.
std::optional<eth::Error> overlong(std::string_view what, std::string_view text, size_t max) {
  if (text.size() <= max) return std::nullopt;
  return eth::Error("invalid argument: " + std::string(what) + " of " + std::to_string(text.size()) +
                        " characters is longer than " + std::to_string(max),
                    rpc::kInvalidParams);
}
// The first ID text among ids that is too long, else the token when it is.
std::optional<eth::Error> overlongArgs(std::initializer_list<std::string_view> ids, std::string_view token = {}) {
  for (auto t : ids)
    if (auto e = overlong("ID text", t, kMaxIdText)) return e;
  // An omitted token is empty and passes, so methods without one can use the same check.
  return overlong("token", token, kMaxTokenText);
}

// The kind Stopped marks the end of the call, as opposed to a failure of the chain node.
eth::Error abortedErr() { return eth::Error(eth::ErrorKind::Stopped, "execution aborted"); }

// A chain client that looks at the unit it is used in before each request: a method that walks the chain
// (wallets, contract attributes, versions) stops at the next read once its call has ended.
class AbortingClient final : public trans::ChainClient {
 public:
  // Takes over the inner client. The overrides below add nothing but the gate; a new request
  // method of the client needs the same wrapping, or a walk that uses it would run on after its
  // call has ended.
  explicit AbortingClient(trans::ClientPtr inner) : c_(std::move(inner)) {}

  eth::Result<eth::Bytes> codeAt(const Address& a, std::optional<uint64_t> block) override {
    return gate([&] { return c_->codeAt(a, block); });
  }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t> block) override {
    return gate([&] { return c_->callContract(m, block); });
  }
  eth::Result<eth::Bytes> pendingCodeAt(const Address& a) override { return gate([&] { return c_->pendingCodeAt(a); }); }
  eth::Result<uint64_t> pendingNonceAt(const Address& a) override { return gate([&] { return c_->pendingNonceAt(a); }); }
  eth::Result<eth::uint256> suggestGasPrice() override { return gate([&] { return c_->suggestGasPrice(); }); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg& m) override { return gate([&] { return c_->estimateGas(m); }); }
  eth::Result<void> sendTransaction(const eth::Transaction& tx) override {
    return gate([&] { return c_->sendTransaction(tx); });
  }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery& q) override {
    return gate([&] { return c_->filterLogs(q); });
  }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery& q, std::shared_ptr<eth::event::Chan<eth::Log>> sink) override {
    // The sink is moved only when the gate lets the request through. Moving it inside the lambda
    // is sound because gate runs the lambda at most once.
    return gate([&] { return c_->subscribeFilterLogs(q, std::move(sink)); });
  }
  eth::Result<uint64_t> networkID() override { return gate([&] { return c_->networkID(); }); }
  eth::Result<uint64_t> chainID() override { return gate([&] { return c_->chainID(); }); }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t> n) override {
    return gate([&] { return c_->headerByNumber(n); });
  }
  eth::Result<eth::uint256> balanceAt(const Address& a, std::optional<uint64_t> block) override {
    return gate([&] { return c_->balanceAt(a, block); });
  }
  eth::Result<uint64_t> nonceAt(const Address& a, std::optional<uint64_t> block) override {
    return gate([&] { return c_->nonceAt(a, block); });
  }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash& tx) override {
    return gate([&] { return c_->transactionReceipt(tx); });
  }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash& tx) override {
    return gate([&] { return c_->transactionByHash(tx); });
  }
  // Closing is not gated: an aborted call must still be able to release its connection.
  void close() override { c_->close(); }

 private:
  // Runs the request only if the unit is not aborted, and returns whatever type the request
  // returns. The look happens before the request, so an abort that arrives while one is under way
  // shows at the next request made through this client.
  template <class F>
  auto gate(F&& f) -> decltype(f()) {
    if (eth::unitAborted()) return std::unexpected(abortedErr());
    return f();
  }
  trans::ClientPtr c_;
};

}  // namespace

trans::ClientMaker AbortingMaker(trans::ClientMaker inner) {
  // An empty maker stays empty. Wrapped, it would look callable to code that tests it, and the
  // call inside would then fail.
  if (!inner) return inner;
  return [inner = std::move(inner)]() -> errors::Result<trans::ClientPtr> {
    // Looked at before the inner maker runs, so an aborted call does not open another connection.
    if (eth::unitAborted()) return std::unexpected(errors::Str("execution aborted"));
    auto c = inner();
    if (!c) return c;
    // Each call of the maker gets its own wrapper around its own client; the wrapper keeps no
    // state besides that client.
    return trans::ClientPtr(std::make_shared<AbortingClient>(std::move(*c)));
  };
}

// Polls until the service is ready and returns an error on stop, abort or timeout. Readiness is
// tested first in each round, so a ready service succeeds even with a limit of zero or in a unit
// that is already aborted. An empty stopped function means that no stop is watched for.
errors::Result<void> WaitReadyOrAbort(const std::function<bool()>& isReady, std::chrono::nanoseconds limit,
                                      const std::function<bool()>& stopped) {
  const auto start = std::chrono::steady_clock::now();
  // Readiness and the service's stop come without a notification: they are looked at again every few
  // milliseconds, the first look at once, so a ready service costs nothing. The unit's abort wakes the wait.
  std::mutex mu;
  // Local to this call, so no other code here can signal it; it only gives waitInUnit something to
  // sleep on that the unit's abort can wake.
  std::condition_variable_any woken;
  std::unique_lock lk(mu);
  // The pause doubles from 1 ms up to a cap of 20 ms: 1, 2, 4, 8, 16, 20, 20 and so on. A service
  // that is nearly ready is noticed quickly, while a long wait costs about fifty looks a second.
  for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(20))) {
    if (isReady()) return {};
    if (stopped && stopped()) return std::unexpected(errors::Str("node service stopped"));
    if (eth::unitAbortedNoWait()) return std::unexpected(errors::Str("execution aborted"));  // lk is held
    const auto now = std::chrono::steady_clock::now();
    const auto waited = now - start;
    // Tested after readiness, so the service gets a last look once the limit has run out. The
    // error tells the time really waited, which can be slightly more than the limit.
    if (waited >= limit)
      return std::unexpected(errors::Str(
          "server not ready after waiting " +
          util::jsonutil::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count())));
    // The sleep is cut to what is left of the limit. With a limit of 50 ms, the pauses up to 16 ms
    // use 31 ms, so the next one lasts at most 19 ms instead of 20. The predicate is constantly
    // false because readiness is not guarded by this mutex; the loop's next round looks at it.
    eth::waitInUnit(woken, lk, now + std::min<std::chrono::nanoseconds>(step, limit - waited), [] { return false; });
  }
}

namespace {

// ---- shared checks that talk to the chain

// The caller as the admin password's guard counts it: its address, or its transport when that has none.
std::string clientOf(const CallContext& c) {
  // The remote address is the finer key. Callers without one share a key per transport, so the
  // guard counts all such callers on IPC, for instance, as one client.
  if (!c.remote.empty()) return c.remote;
  switch (c.transport) {
    case rpc::Transport::Ipc: return "ipc";
    case rpc::Transport::Http: return "http";
    case rpc::Transport::WebSocket: return "websocket";
    case rpc::Transport::InProc: break;
  }
  // Reached for in-process calls, which leave the switch by break.
  return "in-process";
}

// What the handlers need from the service, cheap to copy and captured by value in their lambdas.
// The service pointer is borrowed and must stay valid as long as any handler can run; the password
// guard is shared by all copies, so its counting covers the admin methods together.
struct Base {
  svc::VynService* s;
  std::shared_ptr<AdminAuth> adminAuth;  // one for every admin method of the service
  const log::Log& lg() const { return s->lg(); }

  // The chain reads and waits of a call end once the unit it runs in is aborted.
  trans::ClientMaker maker() const { return AbortingMaker(s->EthClientMaker()); }

  // Whatever keeps the maker from giving a client, an abort included, is reported with the same
  // fixed text; the maker's own error is dropped. On success the pointer is not null, so callers
  // use it without another test.
  errors::Result<trans::ClientPtr> client() const {
    auto c = maker()();
    if (!c || !*c) return std::unexpected(errors::Str("chain client not available"));
    return c;
  }

  // Returns at once when the service is ready, else waits up to the configured request init
  // timeout. Methods that read the tenant context call this first.
  errors::Result<void> ready() const {
    if (s->IsReady()) return {};
    svc::VynService* sp = s;
    return WaitReadyOrAbort([sp] { return sp->IsReady(); }, s->Config().SvcConfig->ApiRequestInitTimeout.duration());
  }

  // Handlers that take a password call this before they touch any data. The full RPC method name
  // and the client key go along with the password to the shared guard.
  errors::Result<void> admin(const CallContext& ctx, const std::string& password, std::string_view method) const {
    return adminAuth->Check(s->Config().NodePassphrase, password, clientOf(ctx), method);
  }

  errors::Result<bool> deployedContractHasMethod(const std::string& addrOrId, const std::string& selector) const {
    return DeployedContractHasMethod(maker(), addrOrId, selector);
  }

  // The attributes are viewed from the service's default space, so a failure to find that space
  // ends the call before the contract is read.
  errors::Result<inspect::AttribMap> getContractInfo(const std::string& idOrAddr, const std::string& type) const {
    auto space = s->GetDefaultSpaceAddr(false);
    if (!space) return std::unexpected(space.error());
    return ContractInfo(maker(), *space, idOrAddr, type);
  }

  // Builds a fresh AccessApi for each call from the service's present state, so a key manager or
  // tenant context set up after registration is picked up without registering the methods again.
  AccessApi access() const {
    svc::VynService* sp = s;
    AccessApiEnv env{maker(), s->TenantContext().get(), [sp] { return sp->GetDefaultSpaceAddr(false); }};
    // Captures a copy of this Base, not the pointer to it, so the function does not depend on how
    // long the Base it was made from lives.
    env.waitReady = [b = *this] { return b.ready(); };
    // Only a node with a key manager fills these fields. Elsewhere the transaction manager stays
    // null, which AccessApi takes to mean that the node is no KMS.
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
    // Walks the user's wallet on the chain for entries of the given type; the loop below then
    // leaves out those the index database has marked as deleted.
    auto set = trans::WalkUserWallet(maker(), space, user, type);
    if (!set) return std::unexpected(set.error());
    std::vector<Address> out;
    for (const auto& a : *set) {
      // The database lookups do not go through the aborting chain client, so the loop has to look
      // at the abort itself.
      if (eth::unitAborted()) return std::unexpected(errors::Str("execution aborted"));
      // Without an index database nothing is known to be deleted, and the wallet's entries are
      // returned as the chain gives them.
      if (s->IndexDB()) {
        auto del = s->IndexDB()->CheckAddressDeleted(a);
        // A failed lookup fails the whole call, so an entry whose state is unknown is neither
        // listed nor silently dropped.
        if (!del) return std::unexpected(del.error());
        if (*del) continue;
      }
      out.push_back(a);
    }
    return out;
  }

  // Collects the user's libraries first and then compares ID texts. The library must be given in
  // exactly the form that ID's String() writes: an address of the same library, or another
  // spelling, does not match and gives false. Libraries marked as deleted are already filtered
  // out, so they give false too.
  errors::Result<bool> hasLibAccess(const std::string& space, const std::string& lib, const std::string& user) const {
    auto libs = getWalletCollection(space, user, "libraries");
    if (!libs) return std::unexpected(libs.error());
    for (const auto& a : *libs)
      if (id::NewID(id::QLib, a.view()).String() == lib) return true;
    return false;
  }
};

// Every method of the service's API below but one reads the chain through view calls, waits for the service
// to be ready or for a transaction, or asks a key or content node: each acts or reads, runs on the RPC workers
// under the call time limit and never on a transport's thread.

// ---- the channel API

eth::Result<std::string> channelRequest(const ChannelApiEnv& env, const CallContext& ctx, uint32_t op,
                                        const Address& user, const Address& content,
                                        const std::optional<rpc::BigNumber>& amount, int64_t ts, const Bytes& sig,
                                        const std::string& jsonContext) {
  // Common body of the three channel methods. Operation 1 asks for content and answers with an
  // encoded token; the finalize method passes 2 and gets an empty text. The steps are: wait for
  // readiness, make the request handler, parse the amount, handle the request, encode the token.
  const log::Log& lg = env.lg ? *env.lg : log::Default();
  const char* failure = op == 1 ? "channel content request failure" : "channel content finalize failure";
  // Logs the failure under the operation's own message and turns it into the RPC error, so that
  // the log and the caller see the same text.
  auto fail = [&](const errors::Err& e) -> eth::Result<std::string> {
    lg.Warn(failure, "error", errors::NoTraceText(e));
    return std::unexpected(rpcErr(e));
  };
  // The readiness test is preferred because waiting on it also ends with the call's abort;
  // waitReady is used only when no test is given. With neither set, the request goes ahead without
  // waiting.
  if (env.isReady) {
    if (auto r = WaitReadyOrAbort(env.isReady, env.readyLimit); !r) return fail(r.error());
  } else if (env.waitReady) {
    if (auto r = env.waitReady(); !r) return fail(r.error());
  }
  // Made after the wait, so the handler is built from a service that has finished starting.
  auto cr = env.makeRequest();
  if (!cr) return fail(cr.error());
  // A missing amount stays missing and is not turned into zero. One that is given but does not
  // parse as a decimal is refused here, before the request is handled.
  std::optional<eth::BigInt> amt;
  if (amount) {
    amt = eth::BigInt::fromDecimal(amount->decimal);
    if (!amt) return fail(errors::Str("invalid request amount: " + amount->decimal));
  }
  // An empty context counts as none, which is how channelContentRequest, passing an empty text,
  // shares this path. The view points into jsonContext, which lives until this function returns.
  std::optional<std::string_view> cxt;
  if (!jsonContext.empty()) cxt = jsonContext;
  auto tok = cr->HandleContentRequest(op, user, content, amt, ts, sig, cxt);
  if (!tok) return fail(tok.error());
  // Finalizing yields no token for the caller, so the result is not looked at beyond its error.
  if (op != 1) return std::string();
  auto text = (*tok)->Encode();
  if (!text) return std::unexpected(rpcErr(text.error()));
  return *text;
}

}  // namespace

// Each handler keeps its own copy of env, so the functions in it must stay callable as long as the
// API is registered. The two request methods differ only in the JSON context.
rpc::API ChannelAPI(ChannelApiEnv env) {
  rpc::API api("vyn", "1.0", true);
  api.acts("channelContentRequest", [env](CallContext& ctx, Address user, Address content,
                                            std::optional<rpc::BigNumber> amount, int64_t ts, Bytes sig) {
    return channelRequest(env, ctx, 1, user, content, amount, ts, sig, "");
  });
  api.acts("channelContentRequestContext", [env](CallContext& ctx, Address user, Address content,
                                                   std::optional<rpc::BigNumber> amount, int64_t ts, Bytes sig,
                                                   std::string jsonContext) {
    return channelRequest(env, ctx, 1, user, content, amount, ts, sig, jsonContext);
  });
  api.acts("channelContentFinalizeContext",
             [env](CallContext& ctx, Address user, Address content, std::optional<rpc::BigNumber> metric, int64_t ts,
                   Bytes sig, std::string jsonContext) -> eth::Result<void> {
               // The metric takes the place of the amount and goes through the same decimal
               // parsing. The empty text returned for operation 2 is dropped, so the caller gets
               // success without a value.
               auto r = channelRequest(env, ctx, 2, user, content, metric, ts, sig, jsonContext);
               if (!r) return std::unexpected(r.error());
               return {};
             });
  return api;
}

namespace {

// ---- the admin API

eth::Result<int64_t> whenBlock(const Base& b, const std::string& timeIn) {
  // The time comes as text and is read as whole seconds since the Unix epoch; text that is no
  // integer is refused before a chain client is opened.
  auto parsed = util::settings::parseInt64(timeIn);
  if (!parsed) return std::unexpected(rpcErr(parsed.error()));
  const int64_t secs = *parsed;
  auto c = b.client();
  if (!c) return std::unexpected(rpcErr(c.error()));
  trans::ClientCloser closer(*c);
  {
    // Only for the log: the time is shown in the server's local zone with its offset, while the
    // search below works on the plain seconds.
    time_t t = time_t(secs);
    struct tm tmv{};
    localtime_r(&t, &tmv);
    char buf[96];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tmv);
    b.lg().Info("time entered", "value", std::string(buf));
  }
  // The latest header fixes the upper end of the search. Blocks added while it runs are not
  // considered.
  auto latest = (*c)->headerByNumber(std::nullopt);
  if (!latest) return std::unexpected(eth::Error(latest.error().message, rpc::kServerError));
  // Each probe of the search is one header read through the aborting client, so an aborted call
  // ends the search with an error at its next probe.
  auto n = FirstBlockAtOrAfter(latest->number, uint64_t(secs), [&](uint64_t num) -> errors::Result<uint64_t> {
    auto h = (*c)->headerByNumber(num);
    if (!h) return std::unexpected(errors::Str(h.error().message));
    return h->time;
  });
  if (!n) return std::unexpected(rpcErr(n.error()));
  return int64_t(*n);
}

// What the administrators' flush answers when it has not ended within the call's limit.
constexpr std::string_view kFlushGoesOn = "batch processing goes on in the background";

// Runs the batch processor for an administrator, on the batch worker when there is one and
// otherwise directly in this call. Success answers null. A run that outlasts the call answers with
// a text instead, so a client must not take every answer without an error for a finished run.
eth::Result<rpc::RawJson> batchProcessor(const Base& b, const std::shared_ptr<WorkerSlot>& slot, CallContext& ctx,
                                         int64_t maxProc) {
  auto failed = [&](const errors::Err& e) -> eth::Result<rpc::RawJson> {
    b.lg().Warn("batch processor failure", "error", errors::NoTraceText(e));
    return std::unexpected(rpcErr(e));
  };
  // Both the slot and the worker in it may be absent. The slot is read at each call, so a worker
  // put there after registration is found.
  auto worker = slot ? slot->Get() : nullptr;
  if (!worker) {
    if (auto r = ServiceBatchProcessor(*b.s, maxProc); !r) return failed(r.error());
    return rpc::RawJson{"null"};
  }
  // A flush settles charges on the chain: once begun it is not left half done. It runs on the batch worker,
  // which the service's stop waits for; this call waits for its outcome while its own time lasts.
  svc::VynService* sp = b.s;
  // The job captures the service pointer and the count by value, because it may still be running
  // when this call and its arguments are gone.
  auto asked = worker->Ask([sp, maxProc] { return ServiceBatchProcessor(*sp, maxProc); });
  if (!asked) return failed(asked.error());
  // The 24 hours are an outer bound; the call's own limit normally ends the wait earlier. An empty
  // outcome means the wait ended before the run did. That is not a failure of the run, so it is
  // logged and answered as success.
  auto outcome = (*asked)->Await(std::chrono::hours(24));
  if (!outcome) {
    b.lg().Info("batch processor run goes on after its call has ended");
    return rpc::RawJson{util::jsonutil::quote(kFlushGoesOn)};
  }
  // There are two layers: the outer one tells whether the run ended in time, the inner one whether
  // it succeeded.
  if (!*outcome) return failed(outcome->error());
  return rpc::RawJson{"null"};
}

// Methods that change or settle data take the admin password; the chain lookups in this group do
// not.
rpc::API adminAPI(Base b0, std::shared_ptr<WorkerSlot> slot) {
  rpc::API api("vyn", "1.0", true);
  api.acts("flushChannels", [b = b0](CallContext& ctx, std::string password) -> eth::Result<int64_t> {
    if (auto r = b.admin(ctx, password, "vyn_flushChannels"); !r) return std::unexpected(rpcErr(r.error()));
    auto db = b.s->ChannelDB();
    if (!db) return std::unexpected(rpcErr("node database is not open"));
    if (auto r = db->flushAllPrefix("CHAN"); !r) return std::unexpected(rpcErr(r.error()));
    // Counted after the flush, so the answer is the number of channel entries still stored, not
    // the number flushed.
    return int64_t(db->countPrefix("CHAN"));
  });
  api.acts("batchProcessor", [b0, slot](CallContext& ctx, std::string password,
                                         uint64_t maxProc) -> eth::Result<rpc::RawJson> {
    if (auto r = b0.admin(ctx, password, "vyn_batchProcessor"); !r) return std::unexpected(rpcErr(r.error()));
    // The count arrives unsigned but is processed as signed. Capping it keeps large values
    // positive: the largest uint64 becomes INT64_MAX, where a plain cast would give -1.
    return batchProcessor(b0, slot, ctx, int64_t(std::min<uint64_t>(maxProc, INT64_MAX)));
  });
  api.reads("whenBlock", [b0](CallContext& ctx, std::string timeIn) {
    return whenBlock(b0, timeIn);
  });
  api.reads("deployedContractHasMethod", [b0](CallContext& ctx, std::string addr,
                                              std::string selector) -> eth::Result<bool> {
    if (auto e = overlongArgs({addr})) return std::unexpected(*e);
    return lift(b0.deployedContractHasMethod(addr, selector));
  });
  // One view call per attribute and list entry: run off the transports' threads, under the call time limit.
  api.reads("getContract", [b0](CallContext& ctx, std::string idOrAddr,
                                    std::string type) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({idOrAddr})) return std::unexpected(*e);
    auto m = b0.getContractInfo(idOrAddr, type);
    if (!m) return std::unexpected(rpcErr(m.error()));
    // The attribute values are JSON texts already and are joined without quoting them again.
    return rpc::RawJson{AttribJson(*m)};
  });
  return api;
}

// ---- the KMS API

KmsApi kmsOf(const Base& b) { return KmsApi(KmsApiEnv{b.maker(), b.s->KeyMan(), &b.lg()}); }

// Each handler makes a KmsApi of its own through kmsOf, so nothing is carried from one call to the
// next. Several operations are registered under two names, with and without Auth, and both names
// run the same lambda.
rpc::API kmsAPI(Base b) {
  rpc::API api("vyn", "1.0", true);
  auto renc = [b](CallContext& ctx, std::string space, std::string lib, std::string qid, std::string target,
                  std::string conk, std::string token, Bytes sig) -> eth::Result<std::string> {
    if (auto e = overlongArgs({space, lib, qid, target}, token)) return std::unexpected(*e);
    auto r = kmsOf(b).GetContentDecryptKeys(space, lib, qid, target, conk, token, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    // Only the re-encryption key leaves this method. getFullDecryptKeys makes the same call and
    // returns the symmetric key as well.
    return r->RencKey;
  };
  api.acts("getRencKey", renc);
  api.acts("getRencKeyAuth", renc);
  api.acts("getFullDecryptKeys", [b](CallContext& ctx, std::string space, std::string lib, std::string qid,
                                       std::string target, std::string conk, std::string token,
                                       Bytes sig) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space, lib, qid, target}, token)) return std::unexpected(*e);
    auto r = kmsOf(b).GetContentDecryptKeys(space, lib, qid, target, conk, token, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{"{\"RencKey\":" + jsonText(r->RencKey) + ",\"SymmKey\":" + jsonText(r->SymmKey) + "}"};
  });
  // Takes no target, unlike the decrypt methods, so three IDs and the token are checked for
  // length.
  auto enc = [b](CallContext& ctx, std::string space, std::string lib, std::string qid, std::string conk,
                 std::string token, Bytes sig) -> eth::Result<std::string> {
    if (auto e = overlongArgs({space, lib, qid}, token)) return std::unexpected(*e);
    return lift(kmsOf(b).GetEncryptionKey(space, lib, qid, conk, token, sig));
  };
  api.acts("getEncryptionKey", enc);
  api.acts("getEncryptionKeyAuth", enc);
  auto symm = [b](CallContext& ctx, std::string space, std::string lib, std::string qid, std::string conk,
                  std::string token, Bytes sig) -> eth::Result<std::string> {
    if (auto e = overlongArgs({space, lib, qid}, token)) return std::unexpected(*e);
    return lift(kmsOf(b).GetSymmetricKey(space, lib, qid, conk, token, sig));
  };
  api.acts("getSymmetricKey", symm);
  api.acts("getSymmetricKeyAuth", symm);
  // The one method registered without reads or acts: it asks only the local key manager and
  // neither waits nor reads the chain.
  api.method("getKMSPublicKey", [b](CallContext&) -> eth::Result<std::string> {
    b.lg().Debug("GetEncPublicKey - start");
    // The destructor writes the end line on every way out, including the refusal on a node without
    // a key manager.
    struct End {
      const Base& b;
      ~End() { b.lg().Debug("GetEncPublicKey - end"); }
    } end{b};
    if (!b.s->KeyMan()) return std::unexpected(rpcErr("not a KMS"));
    return b.s->KeyMan()->GetEncPublicKey();
  });
  api.reads("getKMSInfo", [b](CallContext& ctx, std::string space, std::string kmsId,
                               std::string prefix) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space, kmsId})) return std::unexpected(*e);
    auto r = kmsOf(b).GetKMSInfo(space, kmsId, prefix);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{"{\"Locators\":" + jsonText(r->Locators) + ",\"Pubkey\":" + jsonText(r->Pubkey) + "}"};
  });
  return api;
}

// ---- the content API

rpc::API contentAPI(Base b0) {
  rpc::API api("vyn", "1.0", true);
  // Shared body of the three listing methods, which differ in the arguments they fix and in the
  // form of the answer. It reads the index database, and no listing is possible while that is not
  // open.
  auto objects = [b0](CallContext& ctx, const std::string& space, const std::string& lib, const std::string& user,
                      uint64_t off, uint64_t max, bool latest,
                      const std::string& etag) -> errors::Result<ContentObjectsResult> {
    // This lambda returns service errors, so only the message of the length check is carried over;
    // the handlers wrap it again with rpcErr.
    if (auto e = overlongArgs({space, lib, user})) return std::unexpected(errors::Str(e->message));
    const Base& b = b0;
    if (!b.s->IndexDB()) return std::unexpected(errors::Str("node database is not open"));
    std::function<errors::Result<bool>()> access;
    // The library check is set only when a user is named; without one the function stays empty. It
    // captures the arguments by reference, so it must not be kept after ContentObjectsIfModified
    // returns.
    if (!user.empty()) access = [&] { return b.hasLibAccess(space, lib, user); };
    return ContentObjectsIfModified(*b.s->IndexDB(), space, lib, access, off, max, latest, etag);
  };
  api.reads("getContentObjects", [objects](CallContext& ctx, std::string space,
                                           std::string lib) -> eth::Result<rpc::RawJson> {
    // The short form has a fixed range, offset 0 and at most 1000 objects, with no user and no
    // etag.
    auto r = objects(ctx, space, lib, "", 0, 1000, false, "");
    if (!r) return std::unexpected(rpcErr(r.error()));
    // A result without a list answers null, an empty list answers []. Paging details are not part
    // of this form.
    return rpc::RawJson{r->CobjIdStrs ? textList(*r->CobjIdStrs, false).text : std::string("null")};
  });
  api.reads("getContentObjectsFull", [objects](CallContext& ctx, std::string space, std::string lib, std::string user,
                                               uint64_t off, uint64_t max) -> eth::Result<rpc::RawJson> {
    // Same as getContentObjectsIfModified with latest off and an empty etag.
    auto r = objects(ctx, space, lib, user, off, max, false, "");
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson()};
  });
  api.reads("getContentObjectsIfModified",
            [objects](CallContext& ctx, std::string space, std::string lib, std::string user, uint64_t off,
                      uint64_t max, bool latest, std::string etag) -> eth::Result<rpc::RawJson> {
              auto r = objects(ctx, space, lib, user, off, max, latest, etag);
              if (!r) return std::unexpected(rpcErr(r.error()));
              return rpc::RawJson{r->ToJson()};
            });
  api.reads("getLibraries", [b0](CallContext& ctx, std::string space) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space})) return std::unexpected(*e);
    if (!b0.s->IndexDB()) return std::unexpected(rpcErr("node database is not open"));
    // Taken from the index database, not the chain, so the answer is as current as the index.
    auto r = SpaceLibraries(*b0.s->IndexDB(), space);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return textList(*r, false);
  });
  api.reads("getVersion", [b0](CallContext& ctx, std::string contractId) -> eth::Result<std::string> {
    if (auto e = overlongArgs({contractId})) return std::unexpected(*e);
    auto c = b0.client();
    if (!c) return std::unexpected(rpcErr(c.error()));
    trans::ClientCloser closer(*c);
    return lift(ContractVersion(*c, contractId));
  });
  api.acts("validateIndexes", [b0](CallContext& ctx, std::string password) -> eth::Result<std::string> {
    if (auto r = b0.admin(ctx, password, "vyn_validateIndexes"); !r) return std::unexpected(rpcErr(r.error()));
    return lift(b0.s->validateIndexes());
  });
  // The versions are found from the content ID alone; space and library are checked for length and
  // not used further.
  api.reads("getContentVersions", [b0](CallContext& ctx, std::string space, std::string lib, std::string qid,
                                       uint64_t off, uint64_t max) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space, lib, qid})) return std::unexpected(*e);
    auto c = b0.client();
    if (!c) return std::unexpected(rpcErr(c.error()));
    trans::ClientCloser closer(*c);
    auto r = ContentVersions(*c, qid, off, max);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson()};
  });
  api.reads("getCurrentSpaceAddr", [b0](CallContext& ctx) -> eth::Result<Address> {
    return lift(b0.s->GetDefaultSpaceAddr(false));
  });
  return api;
}

// ---- the access API

eth::Result<std::string> tenantMapping(const Base& b, const std::string& spaceText, const std::string& tenantText,
                                       bool usage) {
  // Both IDs are parsed before the wait, so malformed text is refused at once instead of after the
  // init timeout.
  auto space = id::Parse(spaceText);
  if (!space) return std::unexpected(rpcErr(space.error()));
  auto tenant = id::Parse(tenantText);
  if (!tenant) return std::unexpected(rpcErr(tenant.error()));
  // Readiness comes before the look at the key manager and the tenant context, so a node that is
  // still starting waits instead of answering from a half-built state.
  if (auto r = b.ready(); !r) return std::unexpected(rpcErr(r.error()));
  if (!b.s->KeyMan())
    return std::unexpected(rpcErr(usage ? "invalid call - non-KMS instance does not track usage info"
                                        : "invalid call - non-KMS instance does not track context info"));
  auto lib = usage ? b.s->TenantContext()->MapTenantIdToUsageLibId(*space, *tenant)
                   : b.s->TenantContext()->MapTenantIdToContextLibId(*space, *tenant);
  if (!lib) return std::unexpected(rpcErr(lib.error()));
  // A nil ID means that the tenant has no such library known here. That is answered with an empty
  // text, not an error, so callers have to test for it.
  return lib->IsNil() ? std::string() : lib->String();
}

rpc::API accessAPI(Base b0) {
  rpc::API api("vyn", "1.0", true);
  api.reads("getAccountProfile", [b0](CallContext& ctx, std::string space,
                                      std::string user) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space, user})) return std::unexpected(*e);
    auto r = b0.access().GetAccountProfile(space, user);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{*r};
  });
  api.reads("getWalletCollection", [b0](CallContext& ctx, std::string space, std::string user,
                                        std::string type) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space, user})) return std::unexpected(*e);
    auto v = b0.getWalletCollection(space, user, type);
    if (!v) return std::unexpected(rpcErr(v.error()));
    std::vector<std::string> texts;
    // Addresses are given in hex form, not as IDs, and an empty collection is answered with null.
    for (const auto& a : *v) texts.push_back(a.hex());
    return textList(texts, true);
  });
  api.reads("getTenantInfo", [b0](CallContext& ctx, std::string space,
                                  std::string tenant) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space, tenant})) return std::unexpected(*e);
    // Only the tenant decides the view; the space argument is checked for length and not passed
    // on.
    auto r = b0.access().GetTenantInfo(tenant);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{*r};
  });
  api.reads("getTenantById", [b0](CallContext& ctx, std::string space, std::string obj) -> eth::Result<std::string> {
    if (auto e = overlongArgs({space, obj})) return std::unexpected(*e);
    return lift(b0.access().GetTenantById(space, obj));
  });
  api.reads("getContentInfo", [b0](CallContext& ctx, std::string idOrAddr,
                                   std::string methods) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({idOrAddr})) return std::unexpected(*e);
    auto r = b0.access().GetContentInfo(idOrAddr, methods);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{*r};
  });
  api.reads("hasLibAccess", [b0](CallContext& ctx, std::string space, std::string lib,
                                 std::string user) -> eth::Result<bool> {
    if (auto e = overlongArgs({space, lib, user})) return std::unexpected(*e);
    return lift(b0.hasLibAccess(space, lib, user));
  });
  api.reads("getSpaceTenants", [b0](CallContext& ctx, std::string spaceText) -> eth::Result<rpc::RawJson> {
    auto space = id::Parse(spaceText);
    if (!space) return std::unexpected(rpcErr(space.error()));
    if (auto r = b0.ready(); !r) return std::unexpected(rpcErr(r.error()));
    auto t = b0.s->TenantContext()->GetSpaceTenants(*space);
    if (!t) return std::unexpected(rpcErr(t.error()));
    // No list at all answers null, while a list without entries answers [].
    if (!*t) return rpc::RawJson{"null"};
    return textList(**t, false);
  });
  api.reads("getTenantLibraryMappings", [b0](CallContext& ctx, std::string spaceText, uint64_t off,
                                             uint64_t max) -> eth::Result<rpc::RawJson> {
    auto space = id::Parse(spaceText);
    if (!space) return std::unexpected(rpcErr(space.error()));
    if (auto r = b0.ready(); !r) return std::unexpected(rpcErr(r.error()));
    // The page size is capped at kMaxPage whatever the caller asks for; the rest is reached by
    // raising the offset.
    auto page = b0.s->TenantContext()->GetTenantLibraryMappings(*space, off, std::min(max, kMaxPage));
    if (!page) return std::unexpected(rpcErr(page.error()));
    std::string libs = "null", tenants = "null";
    // Without a page, or with a total of zero, both lists stay null.
    if (page->page && (page->total > 0)) {
      std::vector<std::string> l, t;
      // One pass fills both lists, so they stay parallel: entry i of LibIdStrs belongs to entry i
      // of TenantIdStrs. Clients pair them by position, so an entry must not be left out of one
      // list alone.
      for (const auto& m : *page->page) {
        l.push_back(m.LibIdStr);
        t.push_back(m.TenantIdStr);
      }
      libs = textList(l, false).text;
      tenants = textList(t, false).text;
    }
    // TotalCnt is the total reported by the tenant context, not the length of the lists. With two
    // mappings the answer looks like
    // {"LibIdStrs":["a","b"],"TenantIdStrs":["x","y"],"TotalCnt":2}.
    return rpc::RawJson{"{\"LibIdStrs\":" + libs + ",\"TenantIdStrs\":" + tenants +
                        ",\"TotalCnt\":" + std::to_string(page->page ? page->total : 0) + "}"};
  });
  api.reads("getTenantUsageMapping", [b0](CallContext& ctx, std::string space, std::string tenant) {
    return tenantMapping(b0, space, tenant, true);
  });
  api.reads("getTenantContextMapping", [b0](CallContext& ctx, std::string space, std::string tenant) {
    return tenantMapping(b0, space, tenant, false);
  });
  api.reads("getTenantUsageTarget", [b0](CallContext& ctx, std::string space, std::string tenant, uint64_t ts,
                                         Bytes sig) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({space, tenant})) return std::unexpected(*e);
    // The pair comes back as a two-element array whose order carries the meaning: library first,
    // then object.
    auto r = b0.access().GetTenantUsageTarget(space, tenant, ts, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return textList(*r, false);
  });
  api.reads("checkContentAccessRights", [b0](CallContext& ctx, std::string qid,
                                             std::string user) -> eth::Result<bool> {
    if (auto e = overlongArgs({qid, user})) return std::unexpected(*e);
    const Base& b = b0;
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
    // A refusal is a normal answer, false. An error means that the check itself could not be
    // carried out.
    return d->allowed;
  });
  return api;
}

// ---- the one-time code API

OtpApi otpOf(svc::VynService& s, const std::shared_ptr<ReplayGuard>& replay, const CallContext& ctx) {
  // Builds an OtpApi for one call from the service's present state. What has to last from call to
  // call, the replay guard, is handed in.
  svc::VynService* sp = &s;
  OtpApiEnv env;
  env.makeClient = AbortingMaker(s.EthClientMaker());
  // The store needs both the key manager and its transaction manager. If either is missing,
  // makeStore and the KMS identity stay unset.
  if (s.KeyMan() && s.KmsTransMan()) {
    auto tm = s.KmsTransMan();
    // The function holds its own copy of the transaction manager's pointer instead of asking the
    // service again at each use.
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
  // Without an auth section in the configuration the allotment is 900 seconds, that is 15 minutes.
  env.allot = std::chrono::seconds(auth ? auth->TokenRequestAllot : 900);
  // Shared by all one-time code calls. A guard made here for each call would remember nothing and
  // could not recognise a repeated request.
  env.replay = replay;
  env.lg = &s.lg();
  return OtpApi(std::move(env));
}

rpc::API otpAPI(svc::VynService& s) {
  rpc::API api("vyn", "1.0", true);
  svc::VynService* sp = &s;
  // The calls taken are kept in "vyn-data", so none is taken again after a restart.
  std::shared_ptr<vyn_db::UsedCallDB> used;
  // Without a metadata database the pointer stays null, and the guard is made without a lasting
  // store.
  if (s.MetaDB()) used = std::make_shared<vyn_db::UsedCallDB>(s.MetaDB()->handle(), &s.lg());
  // Made once at registration and captured by every handler below, so a call taken by one method
  // is known to the others.
  auto replay = std::make_shared<ReplayGuard>(nullptr, std::move(used));
  api.acts("createOTPInstance", [sp, replay](CallContext& ctx, std::string target, int32_t defType, std::string params,
                                               int64_t max, int64_t ts, Bytes sig) -> eth::Result<std::string> {
    if (auto e = overlongArgs({target})) return std::unexpected(*e);
    return lift(otpOf(*sp, replay, ctx).CreateOTPInstance(target, defType, params, max, ts, sig));
  });
  api.acts("updateOTPInstance", [sp, replay](CallContext& ctx, std::string target, std::string otpId, std::string cmd,
                                               std::string params, int64_t ts, Bytes sig) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({target, otpId})) return std::unexpected(*e);
    auto r = otpOf(*sp, replay, ctx).UpdateOTPInstance(target, otpId, cmd, params, ts, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    // The result text is wrapped as the single member Ret and quoted, so any characters in it stay
    // valid JSON.
    return rpc::RawJson{"{\"Ret\":" + jsonText(*r) + "}"};
  });
  api.acts("issueOTPCode", [sp, replay](CallContext& ctx, std::string target, std::string otpId, std::string params,
                                          int64_t ts, Bytes sig) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({target, otpId})) return std::unexpected(*e);
    auto r = otpOf(*sp, replay, ctx).IssueOTPCode(target, otpId, params, ts, sig);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson().dump()};
  });
  api.acts("getOTPInfo", [sp, replay](CallContext& ctx, std::string target, std::string otpId) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({target, otpId})) return std::unexpected(*e);
    auto r = otpOf(*sp, replay, ctx).GetOTPInfo(target, otpId);
    if (!r) return std::unexpected(rpcErr(r.error()));
    return rpc::RawJson{r->ToJson().dump()};
  });
  api.acts("listOTPInfo", [sp, replay](CallContext& ctx, std::string target, int64_t off,
                                         int64_t max) -> eth::Result<rpc::RawJson> {
    if (auto e = overlongArgs({target})) return std::unexpected(*e);
    auto r = otpOf(*sp, replay, ctx).ListOTPInfo(target, off, max);
    if (!r) return std::unexpected(rpcErr(r.error()));
    // The definitions are joined by hand from their own JSON, with a comma before each one but the
    // first; an empty page gives "Defs":[].
    std::string defs = "[";
    for (size_t i = 0; i < r->Defs.size(); ++i) defs += (i ? "," : "") + r->Defs[i].ToJson().dump();
    // Total is the count reported with the result, not the number of definitions on this page.
    return rpc::RawJson{"{\"Defs\":" + defs + "],\"Total\":" + std::to_string(r->Total) + "}"};
  });
  return api;
}

}  // namespace

// Binary search for the first block whose time is not before the given seconds; it relies on block
// times that never decrease with the number. With latest 7, block n at time 10n and seconds 50, it
// probes 3 (30, go up), 5 (50, keep) and 4 (40, go up) and returns 5. When every block is earlier,
// the answer is latest, so a caller that must know whether the time was reached has to compare the
// block's time itself.
errors::Result<uint64_t> FirstBlockAtOrAfter(uint64_t latest, uint64_t seconds,
                                             const std::function<errors::Result<uint64_t>(uint64_t)>& timeOf) {
  uint64_t lo = 0, hi = latest;
  // Blocks below lo are known to be too early, and the answer is never above hi. The range halves
  // each round, so a million blocks take about twenty reads.
  while (lo < hi) {
    // Written this way the sum cannot overflow. Rounding down keeps mid below hi, so setting hi to
    // mid always shrinks the range and the loop ends.
    const uint64_t mid = lo + (hi - lo) / 2;
    auto t = timeOf(mid);
    // A single failed read ends the search, since without that block's time the right half cannot
    // be chosen.
    if (!t) return std::unexpected(t.error());
    if (*t >= seconds) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The method names by group, without the vyn_ prefix. The table is kept by hand next to the
// registrations above, so a method added, renamed or removed there has to be changed here as well.
// It is built on first use and lives until the program ends, so the reference stays valid.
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

// Called with a service that outlives the returned APIs, since their handlers keep its address.
// The worker slot may be null, in which case batchProcessor runs within its own call.
std::vector<rpc::API> GetRPCAPIs(svc::VynService& s, std::shared_ptr<WorkerSlot> worker) {
  // One password guard for the whole service: separate guards would each count only the attempts
  // made on their own methods.
  Base b{&s, std::make_shared<AdminAuth>(&s.lg())};
  svc::VynService* sp = &s;
  ChannelApiEnv ch{[sp] { return sp->waitReady(); }, [sp] { return MakeServiceContentRequest(*sp); }, &s.lg()};
  // With this set, channelRequest polls readiness itself, bounded by readyLimit and ended by the
  // call's abort, and no longer uses the waitReady function given above.
  ch.isReady = [sp] { return sp->IsReady(); };
  ch.readyLimit = s.Config().SvcConfig->ApiRequestInitTimeout.duration();
  return {kmsAPI(b), ChannelAPI(ch), contentAPI(b), adminAPI(b, std::move(worker)), accessAPI(b), otpAPI(s)};
}

}  // namespace vyn::server::api
