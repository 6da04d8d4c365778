// Recovering a signer's address from a 65-byte signature, against libsecp256k1's own recovery of the public
// key (parse, recover, serialise) measured in the same run: the difference is our checks and the address hash.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "eth/common/keccak.hpp"
#include "eth/crypto/secp256k1.hpp"

namespace {

// One fixed message hash, signed once with a fixed key, serves all three benchmarks. The two
// recovery benchmarks start from the stored signature, and the signing benchmark repeats the
// signature over the same hash with the same key.
struct Fixture {
  eth::Hash32 hash = eth::keccak256("benchmark message");
  eth::Signature sig{};
  Fixture() {
    auto key = *eth::PrivateKey::fromHex("4646464646464646464646464646464646464646464646464646464646464646");
    sig = *eth::Sign(hash, key);
  }
};
const Fixture& fx() {
  static const Fixture f;
  return f;
}

void BM_EcrecoverToAddress(benchmark::State& st) {
  const auto& f = fx();
  for (auto _ : st) {
    auto a = eth::SigToAddress(f.hash, f.sig);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_EcrecoverToAddress);

void BM_LibRecoverPubkey(benchmark::State& st) {
  const auto& f = fx();
  // The context is made once outside the loop, so its cost does not count towards a recovery.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (auto _ : st) {
    secp256k1_ecdsa_recoverable_signature rs;
    secp256k1_pubkey pk;
    unsigned char out[65];
    // The serialiser reads len as the room in out and overwrites it with the length written, so it
    // is set anew each time.
    size_t len = sizeof out;
    // Bytes 0 to 63 are r and s, and byte 64 is the recovery id, which the library needs in 0 to
    // 3. A failed step stops the chain and leaves ok at 0.
    int ok = secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, f.sig.data(), f.sig[64]) &&
             secp256k1_ecdsa_recover(ctx, &pk, &rs, f.hash.data()) &&
             secp256k1_ec_pubkey_serialize(ctx, out, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_LibRecoverPubkey);

void BM_Sign(benchmark::State& st) {
  const auto& f = fx();
  auto key = *eth::PrivateKey::fromHex("4646464646464646464646464646464646464646464646464646464646464646");
  for (auto _ : st) {
    auto s = eth::Sign(f.hash, key);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sign);

}  // namespace

BENCHMARK_MAIN();
