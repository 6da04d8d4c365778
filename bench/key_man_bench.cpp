// Cached content-key lookups of the key manager: the hit path that the KMS methods take for every request
// of a content object already seen, from 1 to 8 request threads. The reference is the same lookup through one
// least-recently-used cache under a single lock, as the key manager would do without shards.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "eth/crypto/secp256k1.hpp"
#include "src/auth/authorizer.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/format/kms_item.hpp"
#include "src/server/key_man/key_manager.hpp"
#include "src/util/lru/expiring.hpp"

namespace {

using namespace vyn;
namespace id = format::id;
namespace keys = format::keys;

constexpr int kContents = 64;

struct Fixture {
  std::shared_ptr<server::key_man::KeyManager> km;
  id::ID space, lib;
  std::vector<id::ID> qids;
  std::vector<std::string> items;
  util::lru::ExpiringCache<std::string, server::key_man::ConkPtr> single;
  std::vector<std::string> keys;

  Fixture() {
    eth::Bytes sk(32, 0);
    sk[31] = 42;
    auto kms = *eth::PrivateKey::fromBytes(sk);
    auto cfg = std::make_shared<server::config::VynSvcConfig>();
    cfg->InitDefaults();
    km = server::key_man::NewKeyManager(auth::NewSecpAuthorizer(auth::NewKeyedSecpTrustProvider(kms), nullptr), cfg);
    space = id::NewID(id::QSpace, eth::Bytes(20, 1));
    lib = id::NewID(id::QLib, eth::Bytes(20, 2));
    single = decltype(single)::NewExpiringCache(100, std::chrono::minutes(10));
    single.WithMode(util::lru::Modes.Decoupled);
    auto pub = kms.publicKey();
    for (int i = 0; i < kContents; ++i) {
      eth::Bytes q(20, 3);
      q[19] = uint8_t(i);
      qids.push_back(id::NewID(id::Q, q));
      client::concrypt::PrimaryKey k;
      k.ClearBlockSize = 1000000;
      k.SymmKey = keys::NewKID(keys::SymmetricKey, eth::Bytes(32, uint8_t(i)));
      k.PublicKey = keys::NewKID(keys::PrimPublicKey, eth::Bytes(96, uint8_t(i)));
      k.SpaceId = space;
      k.Qid = qids.back();
      auto json = *k.MarshalJSON();
      items.push_back(*format::KmsEncrypt(eth::asBytes(json), eth::BytesView(pub.data(), pub.size())));
      if (!km->GetConk(space, lib, qids.back(), items.back())) std::abort();
      keys.push_back(space.String() + "." + lib.String() + "." + qids.back().String());
      auto rec = std::make_shared<const client::concrypt::PrimaryKey>(k);
      single.Add(keys.back(), rec);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CachedConk(benchmark::State& st) {
  auto& f = fixture();
  size_t i = size_t(st.thread_index()) * 13;
  for (auto _ : st) {
    size_t k = i++ % kContents;
    auto r = f.km->GetConk(f.space, f.lib, f.qids[k], f.items[k]);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CachedConk)->ThreadRange(1, 8)->UseRealTime();

// Reference: one cache, one lock, keys already formed.
void BM_SingleLockCache(benchmark::State& st) {
  auto& f = fixture();
  size_t i = size_t(st.thread_index()) * 13;
  for (auto _ : st) {
    auto r = f.single.Get(f.keys[i++ % kContents]);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SingleLockCache)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
