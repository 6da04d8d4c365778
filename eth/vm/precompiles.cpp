/*
 * Prices and runs the precompiled contracts, keeps one table of them per rule set, and holds the
 * BLAKE2b compression that one of them needs. A caller takes a table snapshot from precompiles(),
 * looks up an address and passes the contract to runPrecompile, which asks RequiredGas first,
 * calls Run only if the gas covers it, and turns errors and exceptions into an outcome. The tables
 * are the shared state: a mutex guards the pointers to them, and registering swaps in a changed
 * copy. The contracts here hold nothing but prices, so one instance can serve several threads.
 */
#include "eth/vm/precompiles.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <system_error>

#include "eth/common/boundary.hpp"
#include "eth/common/unit.hpp"
#include "eth/common/uint256.hpp"
#include "eth/crypto/bn256.hpp"
#include "eth/crypto/secp256k1.hpp"
#include "eth/vm/modexp.hpp"

namespace eth::vm {
namespace {

// Rounds up to whole 32-byte words: 0 bytes give 0, 32 give 1 and 33 give 2.
uint64_t words(size_t n) { return (uint64_t(n) + 31) / 32; }

// Input bytes [off, off+n) with zeros past the end.
Bytes padded(BytesView in, uint64_t off, uint64_t n) {
  // All n bytes are allocated whatever the input holds, so callers must bound n first. With 40
  // input bytes, off 32 and n 32, 8 bytes are copied and 24 stay zero.
  Bytes out(n, 0);
  if (n && off < in.size()) std::memcpy(out.data(), in.data() + off, std::min<uint64_t>(n, in.size() - off));
  return out;
}

class Ecrecover final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView) const override { return 3000; }
  Result<Bytes> Run(BytesView input) const override {
    // Four 32-byte words: hash, v, r, s. A short input reads as if zero-filled, and bytes past 128
    // are ignored.
    Bytes in = padded(input, 0, 128);
    // v is a full word that must be 27 or 28; anything else yields empty output, not a failure.
    for (int i = 32; i < 63; ++i)
      if (in[size_t(i)] != 0) return Bytes{};
    uint8_t v = in[63];
    if (v != 27 && v != 28) return Bytes{};
    BytesView r(in.data() + 64, 32), s(in.data() + 96, 32);
    if (!ValidateSignatureValues(uint8_t(v - 27), r, s, false)) return Bytes{};
    // SigToAddress gets r, s and then the recovery id as 0 or 1 (v 27 gives 0, 28 gives 1). r and
    // s are adjacent in the input, so one 64-byte copy takes both.
    Bytes sig(65);
    std::memcpy(sig.data(), in.data() + 64, 64);
    sig[64] = uint8_t(v - 27);
    auto addr = SigToAddress(BytesView(in.data(), 32), sig);
    if (!addr) return Bytes{};
    Bytes out(32, 0);
    // The address is right-aligned in the 32-byte word, behind 12 zero bytes.
    std::memcpy(out.data() + 12, addr->data(), 20);
    return out;
  }
};

Bytes evpDigest(const EVP_MD* md, BytesView in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
  return Bytes(out, out + n);
}

class Sha256 final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView in) const override { return 60 + 12 * words(in.size()); }
  Result<Bytes> Run(BytesView in) const override { return evpDigest(EVP_sha256(), in); }
};

class Ripemd160 final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView in) const override { return 600 + 120 * words(in.size()); }
  Result<Bytes> Run(BytesView in) const override {
    Bytes d = evpDigest(EVP_ripemd160(), in);
    if (d.size() != 20) return fail("ripemd160 unavailable");
    // The 20-byte digest goes behind 12 zero bytes to fill a 32-byte word.
    Bytes out(12, 0);
    out.insert(out.end(), d.begin(), d.end());
    return out;
  }
};

class Identity final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView in) const override { return 15 + 3 * words(in.size()); }
  Result<Bytes> Run(BytesView in) const override { return Bytes(in.begin(), in.end()); }
};

// Big-endian length word at off, saturated to 2^64-1.
uint64_t lengthWord(BytesView in, uint64_t off) {
  // A length word missing from a short input reads as 0. Saturating matters for the price: cut to
  // 64 bits, a length of 2^64 + 1 would pass for 1.
  Bytes w = padded(in, off, 32);
  uint256 v = uint256::load32(w.data());
  return v.fitsU64() ? v.w[0] : UINT64_MAX;
}

class ModExp final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView in) const override {
    uint64_t lb = lengthWord(in, 0), le = lengthWord(in, 32), lm = lengthWord(in, 64);
    // The first up to 32 bytes of the exponent decide the adjusted exponent length.
    unsigned __int128 expHeadBits = 0;
    {
      uint64_t headLen = std::min<uint64_t>(le, 32);
      // This sum can wrap for a huge lb. The test below then skips the read, and the price ends at
      // UINT64_MAX anyway because lb is over the 2^40 limit.
      uint64_t off = 96 + lb;
      uint256 head;
      if (lb < UINT64_MAX - 96) {
        Bytes h = padded(in, off, headLen);
        head = uint256::fromBigEndian(h.data(), h.size());
      }
      expHeadBits = head.bitLength();
    }
    unsigned __int128 adj;
    // adj is the index of the exponent's highest set bit, taken from its first 32 bytes. For the
    // 33-byte exponent 2^256 the head is 2^248 with 249 bits, so adj = 8 * 1 + 248 = 256. If a
    // longer exponent has a zero head, only the length part counts.
    if (le <= 32) {
      adj = expHeadBits ? expHeadBits - 1 : 0;
    } else {
      adj = (unsigned __int128)8 * (le - 32) + (expHeadBits ? expHeadBits - 1 : 0);
    }
    // Exponents 0 and 1 have no higher bit to count but still pay for one step.
    if (adj == 0) adj = 1;
    unsigned __int128 x = std::max(lb, lm);
    unsigned __int128 mc;
    if (x > (uint64_t(1) << 40)) return UINT64_MAX;  // far beyond any gas limit
    // The three formulas meet at their borders: x = 1024 gives 357376 by the second and by the
    // third. With 64-byte base and modulus and exponent 3, mc is 4096 and adj is 1, so the price
    // is 4096 / 20 = 204.
    if (x <= 64)
      mc = x * x;
    else if (x <= 1024)
      mc = x * x / 4 + 96 * x - 3072;
    else
      mc = x * x / 16 + 480 * x - 199680;
    // Must come before the test on adj, which would otherwise price an empty base and modulus with
    // a huge exponent length at UINT64_MAX.
    if (mc == 0) return 0;  // no base and no modulus: free whatever the exponent's length
    // mc < 2^80 here; saturate the product.
    if (adj > ((unsigned __int128)1 << 60)) return UINT64_MAX;
    unsigned __int128 g = mc * adj / 20;
    return g > UINT64_MAX ? UINT64_MAX : uint64_t(g);
  }
  // A large exponent or modulus (seconds of work for the gas of a block) looks at the unit's flag as it goes.
  Result<Bytes> Run(BytesView in) const override {
    uint64_t lb = lengthWord(in, 0), le = lengthWord(in, 32), lm = lengthWord(in, 64);
    // Comes before the length limits so that the free case of RequiredGas, with any exponent
    // length, succeeds with empty output.
    if (lm == 0) return Bytes{};
    // Only reached after the gas was paid, which bounds the lengths (huge ones cost more than any block).
    if (lb > (1u << 30) || le > (1u << 30) || lm > (1u << 30)) return fail("modexp input too large");
    // The operands follow the 96-byte header back to back: with lengths 1, 2 and 1 the base is
    // byte 96, the exponent 97 and 98, the modulus 99. The 2^30 limits above keep these offset
    // sums from wrapping.
    Bytes b = padded(in, 96, lb), e = padded(in, 96 + lb, le), m = padded(in, 96 + lb + le, lm);
    auto out = modexp(b, e, m, unitAbortFlag());
    if (!out) return fail(ErrorKind::Stopped, "aborted");
    return std::move(*out);
  }
};

class Bn256Add final : public PrecompiledContract {
 public:
  // The price is fixed at construction, so one class serves rule sets that charge differently for
  // the same operation.
  explicit Bn256Add(uint64_t gas) : gas_(gas) {}
  uint64_t RequiredGas(BytesView) const override { return gas_; }
  Result<Bytes> Run(BytesView in) const override { return bn256Add(in); }

 private:
  uint64_t gas_;
};
class Bn256Mul final : public PrecompiledContract {
 public:
  explicit Bn256Mul(uint64_t gas) : gas_(gas) {}
  uint64_t RequiredGas(BytesView) const override { return gas_; }
  Result<Bytes> Run(BytesView in) const override { return bn256ScalarMul(in); }

 private:
  uint64_t gas_;
};
class Bn256Pairing final : public PrecompiledContract {
 public:
  Bn256Pairing(uint64_t base, uint64_t perPair) : base_(base), perPair_(perPair) {}
  // A pair takes 192 bytes and a trailing part of one adds nothing to the price. 400 bytes count
  // as 2 pairs, which at 45000 and 34000 cost 113000; empty input costs the base alone.
  uint64_t RequiredGas(BytesView in) const override { return base_ + perPair_ * (in.size() / 192); }
  // Many pairs (a second or more of work for the gas of a block) look at the unit's flag as they go.
  Result<Bytes> Run(BytesView in) const override { return bn256Pairing(in, unitAbortFlag()); }

 private:
  uint64_t base_, perPair_;
};

class Blake2F final : public PrecompiledContract {
 public:
  uint64_t RequiredGas(BytesView in) const override {
    // The input is 4 bytes of rounds, 64 of h, 128 of m, 16 of t and 1 flag, 213 in total. Any
    // other size costs nothing here and is then rejected by Run, which uses up the call's gas. A
    // valid input pays 1 gas per round.
    if (in.size() != 213) return 0;
    return (uint64_t(in[0]) << 24) | (uint64_t(in[1]) << 16) | (uint64_t(in[2]) << 8) | in[3];
  }
  // Up to 2^32 - 1 rounds (a second or more of work for the gas of a block) look at the unit's flag as they go.
  Result<Bytes> Run(BytesView in) const override {
    if (in.size() != 213) return fail("invalid input length");
    if (in[212] > 1) return fail("invalid final flag");
    // The round count is big-endian, unlike the words of h, m and t, which are little-endian.
    uint32_t rounds = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
    uint64_t h[8], m[16], t[2];
    // memcpy because the offsets (4, 12, 20 and so on) are not multiples of 8 and the input may be
    // unaligned.
    auto le64 = [&](size_t off) {
      uint64_t v;
      std::memcpy(&v, in.data() + off, 8);
      return v;  // little endian host
    };
    for (int i = 0; i < 8; ++i) h[i] = le64(4 + 8 * size_t(i));
    for (int i = 0; i < 16; ++i) m[i] = le64(68 + 8 * size_t(i));
    t[0] = le64(196);
    t[1] = le64(204);
    if (!blake2bCompress(h, m, t, in[212] == 1, rounds, unitAbortFlag())) return fail(ErrorKind::Stopped, "aborted");
    Bytes out(64);
    std::memcpy(out.data(), h, 64);
    return out;
  }
};

// mu guards the three pointers, not the tables behind them, which are not changed once published.
// The index is the numeric value of PrecompileSet.
struct Tables {
  std::mutex mu;
  std::shared_ptr<const PrecompileTable> sets[3];
};

Tables& tables() {
  // Built once, on first use, and never deleted, so it stays usable while the process shuts down.
  static Tables* t = [] {
    auto* tb = new Tables;
    auto base = std::make_shared<PrecompileTable>();
    (*base)[precompileAddress(1)] = std::make_shared<Ecrecover>();
    (*base)[precompileAddress(2)] = std::make_shared<Sha256>();
    (*base)[precompileAddress(3)] = std::make_shared<Ripemd160>();
    (*base)[precompileAddress(4)] = std::make_shared<Identity>();
    auto byz = std::make_shared<PrecompileTable>(*base);
    (*byz)[precompileAddress(5)] = std::make_shared<ModExp>();
    // Copied after ModExp is added, so both sets share that instance, and before the curve
    // contracts, which each set gets at its own prices.
    auto ist = std::make_shared<PrecompileTable>(*byz);
    (*byz)[precompileAddress(6)] = std::make_shared<Bn256Add>(500);
    (*byz)[precompileAddress(7)] = std::make_shared<Bn256Mul>(40000);
    (*byz)[precompileAddress(8)] = std::make_shared<Bn256Pairing>(100000, 80000);
    (*ist)[precompileAddress(6)] = std::make_shared<Bn256Add>(150);
    (*ist)[precompileAddress(7)] = std::make_shared<Bn256Mul>(6000);
    (*ist)[precompileAddress(8)] = std::make_shared<Bn256Pairing>(45000, 34000);
    (*ist)[precompileAddress(9)] = std::make_shared<Blake2F>();
    tb->sets[0] = base;
    tb->sets[1] = byz;
    tb->sets[2] = ist;
    return tb;
  }();
  return *t;
}

constexpr uint64_t kBlakeIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                  0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                  0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
// Row r lists, in pairs, the message words that the eight mixing steps of round r take: the first
// step of row 1 takes m[14] and m[10].
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must be 1 to 63, as a shift by 64 is undefined.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

Address precompileAddress(uint8_t last) {
  Address a;
  a[19] = last;
  return a;
}

std::shared_ptr<const PrecompileTable> precompiles(PrecompileSet set) {
  auto& t = tables();
  std::lock_guard lk(t.mu);
  // The caller's copy of the pointer keeps this table alive and unchanged even if a registration
  // replaces it.
  return t.sets[static_cast<int>(set)];
}

void registerPrecompile(PrecompileSet set, const Address& a, std::shared_ptr<const PrecompiledContract> c) {
  auto& t = tables();
  // Held across the copy as well as the swap: two registrations copying the same old table would
  // lose one of the two entries.
  std::lock_guard lk(t.mu);
  auto& cur = t.sets[static_cast<int>(set)];
  auto next = std::make_shared<PrecompileTable>(*cur);
  (*next)[a] = std::move(c);
  cur = std::move(next);
}

PrecompileResult runPrecompile(const PrecompiledContract& c, BytesView input, int64_t gas, const Address* at, Host* host) {
  using Outcome = PrecompileResult::Outcome;
  // Used inside the catch handlers below, so it swallows its own exceptions; one thrown there
  // would leave runPrecompile.
  auto report = [&](const std::string& what) {
    try {
      reportEscape(at ? "precompiled contract " + at->hex() : std::string("precompiled contract"), what);
    } catch (...) {
      // out of memory even for the report
    }
  };
  // A boundary: an exception escaping the contract is reported once and never leaves here.
  try {
    PrecompileResult r;
    uint64_t need = c.RequiredGas(input);
    // A negative gas is tested first because the cast would make it huge. r is still Failed with
    // no gas left, which is the out-of-gas result. Past this line need fits in int64_t, so the
    // subtraction below cannot overflow.
    if (gas < 0 || need > uint64_t(gas)) return r;
    auto out = host ? c.RunIn(input, *host) : c.Run(input);
    if (!out) {
      // A stop is never the input's doing, whoever raised it: the unit's flag or the process's end of every
      // outgoing transfer.
      if (out.error().is(ErrorKind::Stopped)) r.outcome = Outcome::Aborted;
      // Any other error kind leaves the outcome at Failed, a verdict on the input.
      if (out.error().is(ErrorKind::MachineFault)) {
        r.outcome = Outcome::Machine;
        r.fault = out.error().message;
      }
      return r;
    }
    r.outcome = Outcome::Ok;
    r.gasLeft = gas - int64_t(need);
    r.output = std::move(*out);
    return r;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack with this exception, and the C++ runtime ends the
    // process if a handler swallows it.
    throw;
  } catch (const std::bad_alloc&) {
    report(escapedText());
    PrecompileResult r;
    r.outcome = Outcome::Machine;
    r.fault = "out of memory";
    return r;
  } catch (const std::system_error& e) {
    std::string what = escapedText();
    report(what);
    PrecompileResult r;
    // Set before the text is copied: if that copy runs out of memory, the outcome still stands,
    // with an empty fault.
    r.outcome = Outcome::Machine;
    try {
      r.fault = what;
    } catch (...) {
    }
    return r;
  } catch (...) {
    report(escapedText());
    // The default result: Failed, no gas left, no output.
    return PrecompileResult{};
  }
}

void blake2bCompress(uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last, uint32_t rounds) {
  (void)blake2bCompress(h, m, t, last, rounds, nullptr);
}

bool blake2bCompress(uint64_t h[8], const uint64_t m[16], const uint64_t t[2], bool last, uint32_t rounds,
                     const std::atomic<bool>* abort) {
  // The work is done on local copies; h is written only after the last round.
  uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  uint64_t v8 = kBlakeIV[0], v9 = kBlakeIV[1], v10 = kBlakeIV[2], v11 = kBlakeIV[3];
  // The counter t is mixed into v12 and v13, and the last block is marked by inverting every bit
  // of v14.
  uint64_t v12 = kBlakeIV[4] ^ t[0], v13 = kBlakeIV[5] ^ t[1], v14 = last ? ~kBlakeIV[6] : kBlakeIV[6];
  uint64_t v15 = kBlakeIV[7];
// Mixes two message words into four state words in place. a to d are evaluated and assigned
// repeatedly, so they must be plain variables.
#define ETH_B2_G(a, b, c, d, x, y) \
  a = a + b + (x);                 \
  d = rotr(d ^ a, 32);             \
  c = c + d;                       \
  b = rotr(b ^ c, 24);             \
  a = a + b + (y);                 \
  d = rotr(d ^ a, 16);             \
  c = c + d;                       \
  b = rotr(b ^ c, 63);
// Four steps on the columns of the 4 by 4 state, then four on its diagonals (v0, v5, v10, v15
// first). r indexes kSigma and must be 0 to 9.
#define ETH_B2_ROUND(r)                                                     \
  do {                                                                      \
    const uint8_t* s = kSigma[r];                                           \
    ETH_B2_G(v0, v4, v8, v12, m[s[0]], m[s[1]])                             \
    ETH_B2_G(v1, v5, v9, v13, m[s[2]], m[s[3]])                             \
    ETH_B2_G(v2, v6, v10, v14, m[s[4]], m[s[5]])                            \
    ETH_B2_G(v3, v7, v11, v15, m[s[6]], m[s[7]])                            \
    ETH_B2_G(v0, v5, v10, v15, m[s[8]], m[s[9]])                            \
    ETH_B2_G(v1, v6, v11, v12, m[s[10]], m[s[11]])                          \
    ETH_B2_G(v2, v7, v8, v13, m[s[12]], m[s[13]])                           \
    ETH_B2_G(v3, v4, v9, v14, m[s[14]], m[s[15]])                           \
  } while (0)
  // Whole groups of ten rounds unrolled (the message schedule repeats every ten), then the rest.
  uint32_t r = 0;
  // Written as a subtraction because r + 10 could wrap when rounds is near 2^32; r never exceeds
  // rounds. As r moves in tens it mostly steps over multiples of 65536, so the poll accepts the
  // first value at or after one: 65540 & 0xffff is 4. Runs shorter than that do not poll.
  for (; rounds - r >= 10; r += 10) {
    // Every 2^16 rounds (well under a millisecond) the abort flag.
    if ((r & 0xffff) < 10 && r >= 10 && eth::pollAbort(abort)) return false;
    ETH_B2_ROUND(0);
    ETH_B2_ROUND(1);
    ETH_B2_ROUND(2);
    ETH_B2_ROUND(3);
    ETH_B2_ROUND(4);
    ETH_B2_ROUND(5);
    ETH_B2_ROUND(6);
    ETH_B2_ROUND(7);
    ETH_B2_ROUND(8);
    ETH_B2_ROUND(9);
  }
  // r is a multiple of ten here, so i starting at 0 picks the right schedule row. 12 rounds make
  // one group and then rows 0 and 1; 0 rounds run neither loop.
  for (uint32_t i = 0; r < rounds; ++r, ++i) ETH_B2_ROUND(i);
#undef ETH_B2_ROUND
#undef ETH_B2_G
  // Both halves of the state are folded into the old h. With 0 rounds v0 still equals h[0], so
  // h[0] becomes kBlakeIV[0].
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
  return true;
}

}  // namespace eth::vm
