// The signed access-request path in process: window check, signer recovery from the chit, the KMS and rights
// checks against a chain that answers every view call from a table at once (so the chain's own speed is left
// out), the tenant through the tenant context, the charge recorded in LevelDB and the state-channel token
// signed by the KMS. Each request has a user and time stamp of its own and must succeed. Beside it: ID-token
// verification with the provider's key set cached (RS256 tokens of the fake OpenID provider; ID tokens are
// accepted signed with RS256 only).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/table_chain.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/channel/content_request.hpp"
#include "src/oauth/verifier.hpp"
#include "src/server/vyn_db/channel_db.hpp"
#include "tests/fakes/oidc_provider.hpp"

using namespace vyn;
using bench::addr;
using bench::nowMillis;
using eth::Address;

namespace {

bench::AccessNode& node() {
  static bench::AccessNode n("access");
  return n;
}

constexpr int kRequestsPerThread = 10000;

void BM_SignedAccessRequest(benchmark::State& state) {
  bench::AccessNode& n = node();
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
    auto req = *n.makeRequest();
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
  std::string rs;
  oauth::VerifyConfig cfg;
  Provider() {
    (void)idp.Start();
    const int64_t now = nowMillis() / 1000;
    const std::string claims = R"({"iss":")" + idp.Issuer() + R"(","aud":"vyn","email":"ann@example.com","iat":)" +
                               std::to_string(now) + R"(,"exp":)" + std::to_string(now + 86400) + "}";
    rs = idp.Mint(claims, "rsa-1");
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
BENCHMARK(BM_VerifyIDTokenRS256)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
