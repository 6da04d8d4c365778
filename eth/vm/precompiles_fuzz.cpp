// The precompiled contracts 0x01 to 0x09 of the Istanbul table on arbitrary input (the first byte picks
// the contract, the rest is its input), with what their results must satisfy:
//   - gas: running with the required gas gives Run's result; one unit less runs out of gas;
//   - modexp: the result, and that of the stepped way a long run takes, equals OpenSSL's BN_mod_exp (another
//     big-number library than the contract's) for operands up to 512 bytes;
//   - alt_bn128, on points made from scalars of the input (s*G and t*G, so they are valid): P + 0 = P,
//     0 + P = P, P + P = 2P, P + Q = Q + P, s*G + G = (s+1)*G, the point at infinity times anything is
//     itself; on the pairing contract's inputs, the pairing of (P, G2), (-P, G2) is 1 while that of
//     (G, G2) alone is 0.
#include <openssl/bn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "eth/common/uint256.hpp"
#include "eth/vm/modexp.hpp"
#include "eth/vm/precompiles.hpp"

namespace {

using namespace eth;
using namespace eth::vm;

const PrecompiledContract& contract(uint8_t n) {
  static const auto table = precompiles(PrecompileSet::Istanbul);
  auto it = table->find(precompileAddress(n));
  if (it == table->end()) std::abort();
  return *it->second;
}

Result<Bytes> run(uint8_t n, BytesView in) { return contract(n).Run(in); }

void require(bool ok) {
  if (!ok) std::abort();
}

// ---- modexp against OpenSSL

uint64_t lengthWord(BytesView in, size_t at) {
  uint8_t w[32] = {};
  if (at < in.size()) std::copy_n(in.begin() + ptrdiff_t(at), std::min<size_t>(32, in.size() - at), w);
  for (int i = 0; i < 24; ++i)
    if (w[i]) return UINT64_MAX;
  uint64_t v = 0;
  for (int i = 24; i < 32; ++i) v = (v << 8) | w[i];
  return v;
}

// Bytes [at, at + n) of the input, zeros past its end.
Bytes slice(BytesView in, uint64_t at, uint64_t n) {
  Bytes out(n, 0);
  if (at < in.size()) std::copy_n(in.begin() + ptrdiff_t(at), std::min<uint64_t>(n, in.size() - at), out.begin());
  return out;
}

void checkModexp(BytesView in, const Bytes& got) {
  const uint64_t lb = lengthWord(in, 0), le = lengthWord(in, 32), lm = lengthWord(in, 64);
  if (lb > 512 || le > 512 || lm > 512) return;
  const Bytes b = slice(in, 96, lb), e = slice(in, 96 + lb, le), m = slice(in, 96 + lb + le, lm);
  require(got.size() == lm);
  Bytes want(lm, 0);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> B(BN_bin2bn(b.data(), int(b.size()), nullptr), BN_free),
      E(BN_bin2bn(e.data(), int(e.size()), nullptr), BN_free), M(BN_bin2bn(m.data(), int(m.size()), nullptr), BN_free),
      R(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  require(B && E && M && R && ctx);
  if (!BN_is_zero(M.get())) {
    if (BN_is_one(M.get())) {
      BN_zero(R.get());
    } else {
      require(BN_mod_exp(R.get(), B.get(), E.get(), M.get(), ctx.get()) == 1);
    }
    if (lm) require(BN_bn2binpad(R.get(), want.data(), int(lm)) == int(lm));
  }
  require(got == want);
  // The stepped way a long run takes gives the same.
  auto stepped = modexpInSteps(b, e, m, nullptr);
  require(stepped && *stepped == want);
}

// ---- alt_bn128 algebra

Bytes word(const uint256& v) {
  Bytes w(32);
  v.store32(w.data());
  return w;
}

Bytes cat(std::initializer_list<BytesView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kG1 = cat({word(uint256(1)), word(uint256(2))});
const Bytes kZero(64, 0);

Bytes mul(BytesView p, const uint256& s) {
  auto r = run(7, cat({p, word(s)}));
  require(r && r->size() == 64);
  return *r;
}
Bytes add(BytesView p, BytesView q) {
  auto r = run(6, cat({p, q}));
  require(r && r->size() == 64);
  return *r;
}
Bytes negate(BytesView p) {
  if (Bytes(p.begin(), p.end()) == kZero) return kZero;
  static const uint256 kP = *uint256::fromHex("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
  const uint256 y = uint256::load32(p.data() + 32);
  return cat({p.subspan(0, 32), word(kP - y)});
}
bool pairingIsOne(BytesView pairs) {
  auto r = run(8, pairs);
  require(r && r->size() == 32);
  for (int i = 0; i < 31; ++i) require((*r)[i] == 0);
  require((*r)[31] <= 1);
  return (*r)[31] == 1;
}

// The generator of the twisted curve's group: x.imag x.real y.imag y.real.
Bytes g2() {
  Bytes out;
  for (const char* h : {"198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2",
                        "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed",
                        "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b",
                        "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa"}) {
    auto w = word(*uint256::fromHex(h));
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

void checkCurve(BytesView in) {
  const Bytes padded = slice(in, 0, 64);
  const uint256 s = uint256::load32(padded.data()), t = uint256::load32(padded.data() + 32);
  const Bytes P = mul(kG1, s), Q = mul(kG1, t);
  require(add(P, kZero) == P);
  require(add(kZero, P) == P);
  require(add(P, P) == mul(P, uint256(2)));
  require(add(P, Q) == add(Q, P));
  require(add(P, negate(P)) == kZero);
  if (s != ~uint256(0)) require(add(P, kG1) == mul(kG1, s + uint256(1)));
  require(mul(kZero, t) == kZero);
  require(mul(P, uint256(0)) == kZero);
  require(mul(P, uint256(1)) == P);
}

// Pairings cost far more than the rest: they are checked on the inputs of the pairing contract only.
void checkPairing(BytesView in) {
  const Bytes padded = slice(in, 0, 32);
  const Bytes P = mul(kG1, uint256::load32(padded.data()));
  static const Bytes G2 = g2();
  require(pairingIsOne(cat({P, G2, negate(P), G2})));
  require(!pairingIsOne(cat({kG1, G2})));
  require(pairingIsOne({}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t n = uint8_t(1 + data[0] % 9);
  const BytesView in(data + 1, size - 1);
  const PrecompiledContract& c = contract(n);
  const uint64_t need = c.RequiredGas(in);
  // What a block's gas cannot pay for never runs.
  if (need <= 30'000'000) {
    Result<Bytes> direct = c.Run(in);
    PrecompileResult enough = runPrecompile(c, in, int64_t(need));
    require(enough.ok() == bool(direct));
    if (enough.ok()) require(enough.gasLeft == 0 && enough.output == *direct);
    if (need > 0) require(!runPrecompile(c, in, int64_t(need - 1)).ok());
    if (n == 5 && direct) checkModexp(in, *direct);
  }
  if (n == 6 || n == 7) checkCurve(in);
  if (n == 8) checkPairing(in);
  return 0;
}
