#include "eth/vm/modexp.hpp"
#include "eth/common/unit.hpp"

#include <gmp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace eth::vm {
namespace {

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  Mpz(Mpz&& o) noexcept {
    mpz_init(v);
    mpz_swap(v, o.v);
  }
  Mpz& operator=(Mpz&& o) noexcept {
    mpz_swap(v, o.v);
    return *this;
  }
};

// Work between two looks at the flag, in products of two limbs (a step of n limbs counts as (n + 2)^2, for
// the work around the products of small numbers): a few hundred microseconds.
constexpr uint64_t kWorkPerLook = uint64_t(1) << 20;
// Runs estimated below this much work (about a millisecond) go to the library's own exponentiation in one
// piece.
constexpr uint64_t kWorkInOnePiece = uint64_t(1) << 20;
// Odd moduli up to this many limbs are reduced by Montgomery's method one limb at a time (as fast as the
// library's own exponentiation there); past it a product is divided by the library's division (about a
// quarter slower than the library's exponentiation, which reduces by products).
constexpr size_t kMontgomeryLimbs = 64;

class Clock {
 public:
  explicit Clock(const std::atomic<bool>* abort) : abort_(abort) {}
  // Counts work done; false once the flag is seen raised.
  bool spend(uint64_t work) {
    spent_ += work;
    if (spent_ < kWorkPerLook) return true;
    spent_ = 0;
    return !eth::pollAbort(abort_);
  }

 private:
  const std::atomic<bool>* abort_;
  uint64_t spent_ = 0;
};

// Sliding window width for an exponent of `bits` bits.
int windowFor(size_t bits) {
  if (bits <= 8) return 1;
  if (bits <= 24) return 2;
  if (bits <= 80) return 3;
  if (bits <= 240) return 4;
  if (bits <= 672) return 5;
  if (bits <= 1792) return 6;
  return 7;
}

// Left-to-right sliding-window exponentiation in a ring R (Elem, mul(r, a, b) with r allowed to alias, a
// base() already in the ring, cost() of one multiplication); false once the clock stops. exp > 0.
template <class R>
bool slide(R& ring, typename R::Elem& acc, const mpz_t exp, Clock& clock) {
  using Elem = typename R::Elem;
  const size_t bits = mpz_sizeinbase(exp, 2);
  const int w = windowFor(bits);
  const uint64_t cost = ring.cost();
  // Odd powers base^1, base^3, ..., base^(2^w - 1).
  std::vector<Elem> odd;
  odd.reserve(size_t(1) << (w - 1));
  odd.push_back(ring.base());
  if (w > 1) {
    Elem sq = ring.copy(odd[0]);
    ring.mul(sq, odd[0], odd[0]);
    for (size_t i = 1; i < (size_t(1) << (w - 1)); ++i) {
      Elem next = ring.copy(odd[i - 1]);
      ring.mul(next, odd[i - 1], sq);
      odd.push_back(std::move(next));
      if (!clock.spend(cost)) return false;
    }
  }
  const mp_limb_t* limbs = mpz_limbs_read(exp);
  auto bit = [limbs](long i) { return unsigned(limbs[i >> 6] >> (i & 63)) & 1u; };
  bool started = false;
  for (long i = long(bits) - 1; i >= 0;) {
    if (!bit(i)) {
      ring.mul(acc, acc, acc);  // started: the top bit is set
      if (!clock.spend(cost)) return false;
      --i;
      continue;
    }
    long j = std::max(i - w + 1, 0L);
    while (!bit(j)) ++j;
    unsigned value = 0;
    for (long k = i; k >= j; --k) value = (value << 1) | bit(k);
    if (!started) {
      acc = ring.copy(odd[value >> 1]);
      started = true;
    } else {
      for (long k = i; k >= j; --k) {
        ring.mul(acc, acc, acc);
        if (!clock.spend(cost)) return false;
      }
      ring.mul(acc, acc, odd[value >> 1]);
      if (!clock.spend(cost)) return false;
    }
    i = j - 1;
  }
  return true;
}

// Residues modulo an odd m of n limbs in Montgomery form (x * 2^(64n) mod m).
class Montgomery {
 public:
  using Elem = std::vector<mp_limb_t>;
  Montgomery(const mpz_t m, const mpz_t base) : n_(mpz_size(m)), m_(n_), t_(2 * n_), carries_(n_) {
    mpn_copyi(m_.data(), mpz_limbs_read(m), mp_size_t(n_));
    mpz_set(mpzM_.v, m);
    // -1/m mod 2^64 by Newton's iteration (each step doubles the correct low bits).
    mp_limb_t inv = m_[0];
    for (int i = 0; i < 6; ++i) inv *= 2 - m_[0] * inv;
    minv_ = mp_limb_t(0) - inv;
    base_ = to(base);
  }
  Elem base() const { return base_; }
  Elem copy(const Elem& e) const { return e; }
  uint64_t cost() const { return 2 * uint64_t(n_ + 2) * (n_ + 2); }
  void mul(Elem& r, const Elem& a, const Elem& b) {
    const mp_size_t n = mp_size_t(n_);
    if (&a == &b)
      mpn_sqr(t_.data(), a.data(), n);
    else
      mpn_mul_n(t_.data(), a.data(), b.data(), n);
    reduce(r);
  }
  // x (below m) into the form.
  Elem to(const mpz_t x) const {
    Mpz s;
    mpz_mul_2exp(s.v, x, mp_bitcnt_t(64 * n_));
    mpz_tdiv_r(s.v, s.v, mpzM_.v);
    return limbs(s.v);
  }
  // Out of the form.
  void from(mpz_t out, const Elem& a) {
    std::fill(t_.begin(), t_.end(), 0);
    std::copy(a.begin(), a.end(), t_.begin());
    Elem r(n_);
    reduce(r);
    mpz_import(out, n_, -1, sizeof(mp_limb_t), 0, 0, r.data());
  }

 private:
  // r = t / 2^(64n) mod m for t below m * 2^(64n).
  void reduce(Elem& r) {
    const mp_size_t n = mp_size_t(n_);
    mp_limb_t* t = t_.data();
    for (size_t i = 0; i < n_; ++i) carries_[i] = mpn_addmul_1(t + i, m_.data(), n, t[i] * minv_);
    const mp_limb_t cy = mpn_add_n(r.data(), t + n, carries_.data(), n);
    if (cy || mpn_cmp(r.data(), m_.data(), n) >= 0) mpn_sub_n(r.data(), r.data(), m_.data(), n);
  }
  Elem limbs(const mpz_t x) const {
    Elem out(n_, 0);
    mpn_copyi(out.data(), mpz_limbs_read(x), mp_size_t(mpz_size(x)));
    return out;
  }

  size_t n_;
  Elem m_;
  Mpz mpzM_;
  Elem t_, carries_;
  mp_limb_t minv_ = 0;
  Elem base_;
};

// Residues modulo an odd m of exactly N limbs (up to four) in Montgomery form, multiplied and reduced word
// by word in one loop: for such small numbers the calls into the library would cost more than the products.
template <size_t N>
class SmallMontgomery {
 public:
  using Elem = std::array<mp_limb_t, N>;
  SmallMontgomery(const mpz_t m, const mpz_t base) {
    mpn_copyi(m_.data(), mpz_limbs_read(m), mp_size_t(N));
    mpz_set(mpzM_.v, m);
    mp_limb_t inv = m_[0];
    for (int i = 0; i < 6; ++i) inv *= 2 - m_[0] * inv;
    minv_ = mp_limb_t(0) - inv;
    Mpz s;
    mpz_mul_2exp(s.v, base, mp_bitcnt_t(64 * N));
    mpz_tdiv_r(s.v, s.v, m);
    base_.fill(0);
    mpn_copyi(base_.data(), mpz_limbs_read(s.v), mp_size_t(mpz_size(s.v)));
  }
  Elem base() const { return base_; }
  Elem copy(const Elem& e) const { return e; }
  uint64_t cost() const { return 2 * uint64_t(N + 2) * (N + 2); }
  // r = a * b / 2^(64N) mod m, operand scanning with the reduction interleaved.
  void mul(Elem& r, const Elem& a, const Elem& b) const {
    using U = unsigned __int128;
    mp_limb_t t[N + 2] = {};
    for (size_t i = 0; i < N; ++i) {
      U c = 0;
      for (size_t j = 0; j < N; ++j) {
        c += U(a[j]) * b[i] + t[j];
        t[j] = mp_limb_t(c);
        c >>= 64;
      }
      c += t[N];
      t[N] = mp_limb_t(c);
      t[N + 1] = mp_limb_t(c >> 64);
      const mp_limb_t q = t[0] * minv_;
      c = (U(q) * m_[0] + t[0]) >> 64;
      for (size_t j = 1; j < N; ++j) {
        c += U(q) * m_[j] + t[j];
        t[j - 1] = mp_limb_t(c);
        c >>= 64;
      }
      c += t[N];
      t[N - 1] = mp_limb_t(c);
      t[N] = t[N + 1] + mp_limb_t(c >> 64);
    }
    // t < 2m: once more m off when it is not below m, chosen without a branch (it goes either way at random).
    mp_limb_t d[N];
    mp_limb_t borrow = 0;
    for (size_t j = 0; j < N; ++j) {
      const U diff = U(t[j]) - m_[j] - borrow;
      d[j] = mp_limb_t(diff);
      borrow = mp_limb_t(diff >> 64) & 1;
    }
    // Keep t when the subtraction borrowed past the top word: t[N] - borrow < 0.
    const mp_limb_t keep = mp_limb_t(0) - mp_limb_t(t[N] < borrow);
    for (size_t j = 0; j < N; ++j) t[j] = (t[j] & keep) | (d[j] & ~keep);
    std::copy_n(t, N, r.begin());
  }
  void from(mpz_t out, const Elem& a) const {
    Elem one{};
    one[0] = 1;
    Elem r;
    mul(r, a, one);
    mpz_import(out, N, -1, sizeof(mp_limb_t), 0, 0, r.data());
  }

 private:
  Elem m_{}, base_{};
  Mpz mpzM_;
  mp_limb_t minv_ = 0;
};

// Residues modulo 2^k for k up to 64 in one machine word: products wrap modulo 2^64, which 2^k divides.
class Word2k {
 public:
  using Elem = uint64_t;
  Word2k(const mpz_t base, mp_bitcnt_t k) : mask_(k >= 64 ? ~uint64_t(0) : (uint64_t(1) << k) - 1) {
    base_ = mpz_size(base) ? mpz_getlimbn(base, 0) : 0;
  }
  Elem base() const { return base_; }
  Elem copy(Elem e) const { return e; }
  uint64_t cost() const { return 9; }
  void mul(Elem& r, Elem a, Elem b) const { r = a * b; }
  void from(mpz_t out, Elem a) const { mpz_set_ui(out, a & mask_); }

 private:
  uint64_t mask_;
  uint64_t base_ = 0;
};

template <class R>
bool powIn(R& ring, mpz_t r, const mpz_t e, Clock& clock) {
  typename R::Elem acc{};
  if (!slide(ring, acc, e, clock)) return false;
  ring.from(r, acc);
  return true;
}

template <size_t N>
bool powSmall(mpz_t r, const mpz_t base, const mpz_t e, const mpz_t m, Clock& clock) {
  SmallMontgomery<N> ring(m, base);
  return powIn(ring, r, e, clock);
}

// Residues modulo m by the library's product and division (or, for a power of two, truncation).
class Plain {
 public:
  using Elem = Mpz;
  Plain(const mpz_t m, const mpz_t base, mp_bitcnt_t twoExp) : twoExp_(twoExp) {
    mpz_set(m_.v, m);
    mpz_set(base_.v, base);
    reduceInto(base_.v);
    const uint64_t n = std::max<uint64_t>(1, twoExp ? (twoExp + 63) / 64 : mpz_size(m));
    cost_ = 3 * (n + 2) * (n + 2);
  }
  Elem base() const { return copy(base_); }
  Elem copy(const Elem& e) const {
    Mpz out;
    mpz_set(out.v, e.v);
    return out;
  }
  uint64_t cost() const { return cost_; }
  void mul(Elem& r, const Elem& a, const Elem& b) {
    mpz_mul(t_.v, a.v, b.v);
    reduceInto(t_.v);
    mpz_swap(r.v, t_.v);
  }

 private:
  void reduceInto(mpz_t x) {
    if (twoExp_)
      mpz_tdiv_r_2exp(x, x, twoExp_);
    else
      mpz_tdiv_r(x, x, m_.v);
  }
  mp_bitcnt_t twoExp_;  // nonzero: m is 2^twoExp_
  Mpz m_, base_, t_;
  uint64_t cost_ = 0;
};

// r = b^e mod m for an odd m > 1 and e > 0; false once the clock stops.
bool powOdd(mpz_t r, const mpz_t b, const mpz_t e, const mpz_t m, Clock& clock) {
  Mpz base;
  mpz_tdiv_r(base.v, b, m);
  switch (mpz_size(m)) {
    case 1: return powSmall<1>(r, base.v, e, m, clock);
    case 2: return powSmall<2>(r, base.v, e, m, clock);
    case 3: return powSmall<3>(r, base.v, e, m, clock);
    case 4: return powSmall<4>(r, base.v, e, m, clock);
    default: break;
  }
  if (mpz_size(m) <= kMontgomeryLimbs) {
    Montgomery ring(m, base.v);
    Montgomery::Elem acc;
    if (!slide(ring, acc, e, clock)) return false;
    ring.from(r, acc);
    return true;
  }
  Plain ring(m, base.v, 0);
  Mpz acc;
  if (!slide(ring, acc, e, clock)) return false;
  mpz_swap(r, acc.v);
  return true;
}

// r = b^e mod m for m > 1 and e > 0: an even m = odd * 2^k is put together from both parts.
bool powMod(mpz_t r, const mpz_t b, const mpz_t e, const mpz_t m, Clock& clock) {
  const mp_bitcnt_t k = mpz_scan1(m, 0);
  if (k == 0) return powOdd(r, b, e, m, clock);
  Mpz odd, low, high, two;
  mpz_tdiv_q_2exp(odd.v, m, k);
  mpz_set_ui(two.v, 0);
  mpz_setbit(two.v, k);
  if (k <= 64) {
    Word2k ring(b, k);
    if (!powIn(ring, low.v, e, clock)) return false;
  } else {
    Plain ring(two.v, b, k);
    if (!slide(ring, low, e, clock)) return false;
  }
  if (mpz_cmp_ui(odd.v, 1) == 0) {
    mpz_swap(r, low.v);
    return true;
  }
  if (!powOdd(high.v, b, e, odd.v, clock)) return false;
  // x = high + odd * ((low - high) / odd mod 2^k): high mod odd, low mod 2^k.
  Mpz inv, d;
  mpz_invert(inv.v, odd.v, two.v);
  mpz_sub(d.v, low.v, high.v);
  mpz_mul(d.v, d.v, inv.v);
  mpz_fdiv_r_2exp(d.v, d.v, k);
  mpz_mul(d.v, d.v, odd.v);
  mpz_add(r, high.v, d.v);
  return true;
}

}  // namespace

namespace {

std::optional<Bytes> run(BytesView base, BytesView exp, BytesView mod, const std::atomic<bool>* abort, bool steps) {
  Bytes out(mod.size(), 0);
  Mpz b, e, m, r;
  mpz_import(b.v, base.size(), 1, 1, 1, 0, base.data());
  mpz_import(e.v, exp.size(), 1, 1, 1, 0, exp.data());
  mpz_import(m.v, mod.size(), 1, 1, 1, 0, mod.data());
  if (mpz_sgn(m.v) == 0) return out;
  const uint64_t bits = mpz_sizeinbase(e.v, 2), n = mpz_size(m.v);
  const bool small = n <= (uint64_t(1) << 20) && bits * (n + 2) * (n + 2) < kWorkInOnePiece;
  if (mpz_cmp_ui(m.v, 1) == 0) {
    mpz_set_ui(r.v, 0);
  } else if (mpz_sgn(e.v) == 0) {
    mpz_set_ui(r.v, 1);
  } else if (!steps && (small || !abort)) {
    mpz_powm(r.v, b.v, e.v, m.v);
  } else {
    Clock clock(abort);
    if ((abort && abort->load(std::memory_order_relaxed)) || !powMod(r.v, b.v, e.v, m.v, clock)) return std::nullopt;
  }
  size_t count = 0;
  const size_t need = (mpz_sizeinbase(r.v, 2) + 7) / 8;
  if (mpz_sgn(r.v) != 0 && need <= out.size()) mpz_export(out.data() + (out.size() - need), &count, 1, 1, 1, 0, r.v);
  return out;
}

}  // namespace

std::optional<Bytes> modexp(BytesView base, BytesView exp, BytesView mod, const std::atomic<bool>* abort) {
  return run(base, exp, mod, abort, false);
}

std::optional<Bytes> modexpInSteps(BytesView base, BytesView exp, BytesView mod, const std::atomic<bool>* abort) {
  return run(base, exp, mod, abort, true);
}

}  // namespace eth::vm
