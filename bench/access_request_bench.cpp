// The signed access-request path in process: window check, signer recovery from the chit, the KMS and rights
// checks against a chain that answers every view call from a table at once (so the chain's own speed is left
// out), the tenant through the tenant context, the charge recorded in LevelDB and the state-channel token
// signed by the KMS. Each request has a user and time stamp of its own and must succeed. Beside it: ID-token
// verification with the provider's key set cached (RS256 and ES256 tokens of the fake OpenID provider).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/db/kv.hpp"
#include "src/auth/authorizer.hpp"
#include "src/channel/content_request.hpp"
#include "src/log/log.hpp"
#include "src/oauth/verifier.hpp"
#include "src/server/tenant/tenant_context.hpp"
#include "src/server/vyn_db/channel_db.hpp"
#include "tests/fakes/oidc_provider.hpp"

using namespace vyn;
using eth::Address;
namespace id = format::id;

namespace {

Address addr(uint8_t b) {
  Address a;
  a.fill(b);
  return a;
}

uint32_t selector(std::string_view sig) {
  auto h = eth::keccak256(eth::asBytes(sig));
  return uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
}

eth::Bytes word(const Address& a) {
  eth::Bytes w(32, 0);
  std::copy(a.begin(), a.end(), w.begin() + 12);
  return w;
}
eth::Bytes word(uint64_t v) {
  eth::Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = uint8_t(v >> (8 * i));
  return w;
}

// A chain whose contracts answer from a table: one content object of one library in one space, the KMS,
// every user's wallet granting access, empty metadata, no groups. Read-only after construction.
class TableChain final : public server::trans::ChainClient {
 public:
  TableChain(Address space, Address lib, Address content, Address kms, Address wallet)
      : space_(space), lib_(lib), content_(content), kms_(kms), wallet_(wallet) {
    answers_[selector("contentSpace()")] = word(space);
    answers_[selector("addressKMS()")] = word(kms);
    answers_[selector("libraryAddress()")] = word(lib);
    answers_[selector("visibility()")] = word(uint64_t(0));
    answers_[selector("userWallets(address)")] = word(wallet);
    answers_[selector("checkRights(uint8,address,uint8)")] = word(uint64_t(1));
    answers_[selector("getAccessGroupsLength()")] = word(uint64_t(0));
    eth::Bytes empty = word(uint64_t(32));
    auto zero = word(uint64_t(0));
    empty.insert(empty.end(), zero.begin(), zero.end());
    answers_[selector("getMeta(bytes)")] = empty;
    // Code with the getMeta(bytes) selector behind PUSH4.
    code_ = {0x60, 0x80, 0x63, 0xac, 0x55, 0xc9, 0x06, 0x14};
  }
  eth::Result<eth::Bytes> codeAt(const Address&, std::optional<uint64_t>) override { return code_; }
  eth::Result<eth::Bytes> callContract(const eth::bind::CallMsg& m, std::optional<uint64_t>) override {
    if (m.data.size() < 4) return eth::fail("no selector");
    const uint32_t s = uint32_t(m.data[0]) << 24 | uint32_t(m.data[1]) << 16 | uint32_t(m.data[2]) << 8 | m.data[3];
    auto it = answers_.find(s);
    if (it == answers_.end()) return eth::fail("abi: unknown method");
    return it->second;
  }
  eth::Result<eth::Bytes> pendingCodeAt(const Address& a) override { return codeAt(a, std::nullopt); }
  eth::Result<uint64_t> pendingNonceAt(const Address&) override { return 0; }
  eth::Result<eth::uint256> suggestGasPrice() override { return eth::uint256(1); }
  eth::Result<uint64_t> estimateGas(const eth::bind::CallMsg&) override { return 21000; }
  eth::Result<void> sendTransaction(const eth::Transaction&) override { return eth::fail("read only"); }
  eth::Result<std::vector<eth::Log>> filterLogs(const eth::bind::FilterQuery&) override { return std::vector<eth::Log>{}; }
  eth::Result<std::shared_ptr<eth::event::Subscription>> subscribeFilterLogs(
      const eth::bind::FilterQuery&, std::shared_ptr<eth::event::Chan<eth::Log>>) override {
    return eth::fail("no subscriptions");
  }
  eth::Result<uint64_t> networkID() override { return 955301; }
  eth::Result<uint64_t> chainID() override { return 955301; }
  eth::Result<eth::Header> headerByNumber(std::optional<uint64_t>) override { return eth::fail("no headers"); }
  eth::Result<eth::uint256> balanceAt(const Address&, std::optional<uint64_t>) override { return eth::uint256(0); }
  eth::Result<uint64_t> nonceAt(const Address&, std::optional<uint64_t>) override { return 0; }
  eth::Result<std::optional<eth::Receipt>> transactionReceipt(const eth::Hash&) override {
    return std::optional<eth::Receipt>{};
  }
  eth::Result<std::optional<std::pair<eth::Transaction, bool>>> transactionByHash(const eth::Hash&) override {
    return std::optional<std::pair<eth::Transaction, bool>>{};
  }
  void close() override {}

 private:
  Address space_, lib_, content_, kms_, wallet_;
  std::map<uint32_t, eth::Bytes> answers_;
  eth::Bytes code_;
};

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shared by the benchmark threads: the chain, the store, the tenant context and the KMS.
struct Node {
  Address space = addr(0x51), lib = addr(0x52), content = addr(0x53), wallet = addr(0x54);
  eth::PrivateKey kmsKey = *eth::PrivateKey::fromBytes(eth::Bytes(32, 0x21));
  std::shared_ptr<TableChain> chain;
  std::filesystem::path dir;
  std::shared_ptr<server::vyn_db::ChannelDB> ch;
  std::unique_ptr<server::tenant::TenantContext> tenants;
  std::shared_ptr<auth::SecpAuthorizer> kms;
  // The request log lines are made at info level and dropped, to leave the terminal's speed out.
  log::Registry logs{log::Config{.Level = "info", .Handler = "discard"}};

  Node() {
    chain = std::make_shared<TableChain>(space, lib, content, kmsKey.address(), wallet);
    dir = std::filesystem::temp_directory_path() / ("vyn-bench-access-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    server::vyn_db::Database db(std::move(*eth::db::LevelDB::open(dir.string())));
    ch = std::make_shared<server::vyn_db::ChannelDB>(db);
    tenants = std::make_unique<server::tenant::TenantContext>(kmsKey.address());
    (void)tenants->AddMapping(id::NewID(id::QSpace, space.view()), id::NewID(id::QLib, lib.view()),
                              id::NewID(id::Tenant, addr(0x7e).view()));
    kms = auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(kmsKey), nullptr);
  }
  ~Node() { std::filesystem::remove_all(dir); }

  channel::ContentRequest request() {
    return *channel::MakeContentRequest(
        [c = chain]() -> errors::Result<server::trans::ClientPtr> { return c; },
        [] { return channel::CallContext{}; }, kms,
        [c = ch](const Address& s, const Address& t, const Address& u, uint64_t ts,
                 const server::vyn_db::ChannelDetail& d) { return c->PutDetail(s, t, u, ts, d); },
        tenants->LibraryMapper(), channel::RequestOptions{.lg = &logs.Default()});
  }
};

Node& node() {
  static Node n;
  return n;
}

constexpr int kRequestsPerThread = 10000;

void BM_SignedAccessRequest(benchmark::State& state) {
  Node& n = node();
  // This thread's user and its signed requests, one time stamp each (signing is the client's work).
  eth::Bytes seed(32, 0);
  seed[0] = 0x33;
  seed[1] = uint8_t(state.thread_index());
  seed[2] = uint8_t(state.threads());
  const auto user = *eth::PrivateKey::fromBytes(seed);
  const Address userAddr = user.address();
  const int64_t base = nowMillis() - 10'000'000;
  std::vector<eth::Bytes> sigs;
  sigs.reserve(kRequestsPerThread);
  for (int i = 0; i < kRequestsPerThread; ++i) {
    auto h = server::vyn_db::HashBatchTransaction(userAddr, n.content, eth::BigInt(0L), base + i);
    auto s = eth::Sign(h->view(), user);
    sigs.emplace_back(s->begin(), s->end());
  }
  const eth::BigInt zero(0L);
  int i = 0;
  size_t failed = 0;
  for (auto _ : state) {
    auto req = n.request();
    auto tok = req.HandleContentRequest(1, userAddr, n.content, zero, base + i, sigs[size_t(i)], std::nullopt);
    failed += !tok;
    ++i;
  }
  if (failed) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedAccessRequest)->Iterations(kRequestsPerThread)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Reference: the two curve operations that no request can skip, the recovery of the chit's signer and the
// KMS signature of the token.
void BM_RecoverAndSignFloor(benchmark::State& state) {
  const auto user = *eth::PrivateKey::fromBytes(eth::Bytes(32, 0x44));
  const auto kmsKey = *eth::PrivateKey::fromBytes(eth::Bytes(32, 0x21));
  auto h = server::vyn_db::HashBatchTransaction(user.address(), addr(0x53), eth::BigInt(0L), 1);
  auto sig = *eth::Sign(h->view(), user);
  uint64_t i = 0;
  for (auto _ : state) {
    auto who = eth::SigToAddress(h->view(), sig);
    eth::Hash digest = *h;
    digest[0] ^= uint8_t(++i);
    auto s = eth::Sign(digest.view(), kmsKey);
    benchmark::DoNotOptimize(who);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecoverAndSignFloor)->Threads(1)->Threads(8)->UseRealTime();

// ---- ID tokens

struct Provider {
  tests::fakes::OidcProvider idp;
  std::string rs, es;
  oauth::VerifyConfig cfg;
  Provider() {
    (void)idp.Start();
    const int64_t now = nowMillis() / 1000;
    const std::string claims = R"({"iss":")" + idp.Issuer() + R"(","aud":"vyn","email":"ann@example.com","iat":)" +
                               std::to_string(now) + R"(,"exp":)" + std::to_string(now + 86400) + "}";
    rs = idp.Mint(claims, "rsa-1");
    es = idp.Mint(claims, "ec-1");
    cfg.issuer = idp.Issuer();
    cfg.audience = "vyn";
  }
};

Provider& provider() {
  static Provider p;
  return p;
}

oauth::IDTokenVerifier& verifier() {
  static oauth::IDTokenVerifier v;
  return v;
}

void verifyLoop(benchmark::State& state, const std::string& token) {
  auto& p = provider();
  if (!verifier().Verify(token, p.cfg)) {  // fills the cache
    state.SkipWithError("token refused");
    return;
  }
  size_t failed = 0;
  for (auto _ : state) failed += !verifier().Verify(token, p.cfg);
  if (failed) state.SkipWithError("a token was refused");
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyIDTokenRS256(benchmark::State& state) { verifyLoop(state, provider().rs); }
void BM_VerifyIDTokenES256(benchmark::State& state) { verifyLoop(state, provider().es); }
BENCHMARK(BM_VerifyIDTokenRS256)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VerifyIDTokenES256)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
