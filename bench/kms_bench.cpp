// The KMS's hot steps: reading a KMS item (the content-key record of a content object), hashing an identity to
// a secp256k1 point and making a proxy re-encryption key, each beside the library step that bounds it,
// measured in the same run.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <algorithm>
#include <string>

#include "eth/crypto/bls12381.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "src/auth/trust_provider.hpp"
#include "src/crypto/reencryption.hpp"
#include "src/crypto/secp_keys.hpp"
#include "src/format/kms_item.hpp"
#include "src/format/reencryption.hpp"

#if defined(VYN_HAVE_BLST) && VYN_HAVE_BLST
#include <blst.h>
#endif

namespace {

namespace bls = eth::bls12381;
using namespace vyn;

struct Fixture {
  std::shared_ptr<auth::keyedSecpTrustProvider> kms =
      auth::NewKeyedSecpTrustProvider(*eth::PrivateKey::fromHex(std::string(64, '7')));
  client::concrypt::PrimaryKey record;
  std::string item;

  Fixture() {
    record.ClearBlockSize = 2000000;
    record.SymmKey = format::keys::NewKID(format::keys::SymmetricKey, eth::Bytes(32, 1));
    record.SecretKey = format::keys::NewKID(format::keys::PrimSecretKey, eth::Bytes(48, 2));
    record.PublicKey = format::keys::NewKID(format::keys::PrimPublicKey, eth::Bytes(193, 3));
    record.SpaceId = format::id::NewID(format::id::QSpace, eth::Bytes(20, 4));
    record.Qid = format::id::NewID(format::id::Q, eth::Bytes(20, 5));
    const auto pub = kms->GetPublicKey();
    item = *format::KmsEncrypt(eth::asBytes(*record.MarshalJSON()), eth::Bytes(pub.begin(), pub.end()));
  }
  crypto::ECDHFunc ecdh() const {
    return [p = kms](eth::BytesView point) { return p->ECDH(point); };
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The whole read of a content-key record: Base64, the KMS's Diffie-Hellman product, key derivation, tag,
// AES-128-CBC, padding and the record's JSON.
void BM_DecryptKMSConk(benchmark::State& state) {
  const auto& f = fixture();
  const auto ecdh = f.ecdh();
  for (auto _ : state) benchmark::DoNotOptimize(format::DecryptKMSConk(f.item, ecdh));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptKMSConk)->Unit(benchmark::kMicrosecond);

// The same read with the Diffie-Hellman product already known: everything but the curve multiplication.
void BM_DecryptKMSConkGivenProduct(benchmark::State& state) {
  const auto& f = fixture();
  eth::Bytes product;  // the KMS's answer for this item's V, captured once
  const crypto::ECDHFunc capture = [&](eth::BytesView point) {
    auto r = f.kms->ECDH(point);
    if (r) product = *r;
    return r;
  };
  if (!format::KmsDecrypt(f.item, capture)) return state.SkipWithError("item does not decrypt");
  const crypto::ECDHFunc known = [&product](eth::BytesView) { return errors::Result<eth::Bytes>(product); };
  for (auto _ : state) benchmark::DoNotOptimize(format::DecryptKMSConk(f.item, known));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptKMSConkGivenProduct)->Unit(benchmark::kMicrosecond);

// Reference: libsecp256k1's own Diffie-Hellman multiplication (constant time in the key), parse included.
void BM_LibSecpEcdh(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const auto other = eth::PrivateKey::generate().publicKey();
  const auto& key = fixture().kms->Secret();
  unsigned char out[32];
  for (auto _ : state) {
    secp256k1_pubkey pk;
    benchmark::DoNotOptimize(secp256k1_ec_pubkey_parse(ctx, &pk, other.data(), other.size()));
    benchmark::DoNotOptimize(secp256k1_ecdh(ctx, out, &pk, key.bytes().data(), nullptr, nullptr));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_LibSecpEcdh)->Unit(benchmark::kMicrosecond);

void BM_HashToPoint(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const std::string id = "user-" + std::to_string(i++ & 1023);
    benchmark::DoNotOptimize(crypto::ComputeSecp256k1PKFromID(eth::asBytes(id)));
  }
}
BENCHMARK(BM_HashToPoint)->Unit(benchmark::kMicrosecond);

bls::G2Point targetPoint() { return bls::G2Point::generator() * bls::scalarFromBigEndian(eth::asBytes("reader key")); }

// The re-encryption key: inverse modulo r, the subgroup test of the target, the multiplication, encoding.
void BM_ReEncryptionKey(benchmark::State& state) {
  if (!bls::available()) return state.SkipWithError("built without blst");
  const auto t = targetPoint();
  const eth::Bytes s(48, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::GenerateReEncryptionKeyBytes(s, t));
}
BENCHMARK(BM_ReEncryptionKey)->Unit(benchmark::kMicrosecond);

// The whole request step around it: target text to point, the key, the "ktre" text.
void BM_ReEncryptionKeysFromTexts(benchmark::State& state) {
  if (!bls::available()) return state.SkipWithError("built without blst");
  const auto enc = targetPoint().encode();
  eth::Bytes kb{0x04};
  kb.insert(kb.end(), enc.begin(), enc.end());
  const std::string text = format::NewKID(format::TgtPublicKey, kb).String();
  const auto& record = fixture().record;
  for (auto _ : state) {
    auto target = format::ParseTargetPublicKey(text);
    benchmark::DoNotOptimize(format::MakeReEncryptionKeys(record, *target, text));
  }
}
BENCHMARK(BM_ReEncryptionKeysFromTexts)->Unit(benchmark::kMicrosecond);

#if defined(VYN_HAVE_BLST) && VYN_HAVE_BLST
blst_p2_affine libPoint() {
  const auto enc = targetPoint().encode();
  uint8_t serial[192];  // the library's order: x.b x.a y.b y.a
  for (int c = 0; c < 4; ++c) std::copy_n(enc.data() + 48 * (c ^ 1), 48, serial + 48 * c);
  blst_p2_affine a;
  blst_p2_deserialize(&a, serial);
  return a;
}

// Reference: blst's own multiplication of a subgroup point by a full-length scalar, to affine form.
void BM_LibP2Mult(benchmark::State& state) {
  const blst_p2_affine a = libPoint();
  blst_p2 p, out;
  blst_p2_from_affine(&p, &a);
  const auto k = *bls::scalarInverse(bls::scalarFromBigEndian(eth::Bytes(48, 0x5a)));
  blst_scalar le;
  blst_scalar_from_bendian(&le, k.data());
  for (auto _ : state) {
    blst_p2_mult(&out, &p, le.b, 256);
    blst_p2_affine r;
    blst_p2_to_affine(&r, &out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LibP2Mult)->Unit(benchmark::kMicrosecond);

// Reference: blst's subgroup test alone, the part of the key step that the safe form adds.
void BM_LibP2InG2(benchmark::State& state) {
  const blst_p2_affine a = libPoint();
  for (auto _ : state) benchmark::DoNotOptimize(blst_p2_affine_in_g2(&a));
}
BENCHMARK(BM_LibP2InG2)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
