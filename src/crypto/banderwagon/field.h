// Prime fields of at most 255 bits in Montgomery form, four 64-bit limbs.
//
// Two instances matter here: Fp, the base field of the Bandersnatch curve (it
// is also the scalar field of BLS12-381), and Fr, the curve's prime-order
// subgroup order, in which commitment scalars live. Values are constexpr
// value types; every operation returns a fully reduced element, so two equal
// elements have equal limbs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace quenbar::banderwagon {

// A 256-bit unsigned integer as little-endian 64-bit limbs.
using U256 = std::array<uint64_t, 4>;

#if defined(__x86_64__) && defined(__GNUC__)
#define QUENBAR_BANDERWAGON_MULX 1
#else
#define QUENBAR_BANDERWAGON_MULX 0
#endif

namespace detail {

using Uint128 = unsigned __int128;

#if QUENBAR_BANDERWAGON_MULX
// Whether the processor has mulx (BMI2) and adcx/adox (ADX); read once, at
// start-up, and constant afterwards.
inline const bool kHasMulx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}();
#else
inline constexpr bool kHasMulx = false;
#endif

[[nodiscard]] constexpr bool Less(const U256& a, const U256& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b with the borrow out.
constexpr uint64_t SubBorrow(U256& out, const U256& a, const U256& b) noexcept {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    Uint128 d = static_cast<Uint128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

constexpr uint64_t AddCarry(U256& out, const U256& a, const U256& b) noexcept {
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    Uint128 s = static_cast<Uint128>(a[i]) + b[i] + carry;
    out[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

[[nodiscard]] constexpr U256 ShiftRight(const U256& a, unsigned n) noexcept {
  U256 r{};
  const unsigned words = n / 64, bits = n % 64;
  for (unsigned i = 0; i + words < 4; ++i) {
    r[i] = a[i + words] >> bits;
    if (bits != 0 && i + words + 1 < 4) r[i] |= a[i + words + 1] << (64 - bits);
  }
  return r;
}

}  // namespace detail

// `Modulus` must be an odd prime below 2^255 (the spare top bit keeps sums of
// two reduced values within 256 bits).
template <const U256& Modulus>
class Field {
 public:
  static constexpr const U256& kModulus = Modulus;

  constexpr Field() noexcept = default;

  [[nodiscard]] static constexpr Field Zero() noexcept { return Field(); }
  [[nodiscard]] static constexpr Field One() noexcept { return FromMont(kR1); }
  // The field element of a canonical value; nullopt when v is not below the
  // modulus.
  [[nodiscard]] static constexpr std::optional<Field> FromCanonical(const U256& v) noexcept {
    if (!detail::Less(v, Modulus)) return std::nullopt;
    return FromMont(MulAny(v, kR2));
  }
  // Any 256-bit value, reduced modulo the modulus.
  [[nodiscard]] static constexpr Field FromReduced(U256 v) noexcept {
    while (!detail::Less(v, Modulus)) detail::SubBorrow(v, v, Modulus);
    return FromMont(MulAny(v, kR2));
  }
  [[nodiscard]] static constexpr Field FromUint64(uint64_t v) noexcept { return FromReduced(U256{v, 0, 0, 0}); }
  // Up to 32 bytes read as a little-endian number, reduced.
  [[nodiscard]] static constexpr Field FromLEBytes(std::span<const uint8_t> b) noexcept {
    U256 v{};
    for (size_t i = 0; i < b.size() && i < 32; ++i) v[i / 8] |= static_cast<uint64_t>(b[i]) << (8 * (i % 8));
    return FromReduced(v);
  }

  [[nodiscard]] constexpr U256 Canonical() const noexcept { return MulAny(m_, U256{1, 0, 0, 0}); }
  // The canonical value as 32 bytes, big-endian or little-endian.
  [[nodiscard]] constexpr std::array<uint8_t, 32> BytesBE() const noexcept {
    U256 v = Canonical();
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 32; ++i) out[31 - i] = static_cast<uint8_t>(v[i / 8] >> (8 * (i % 8)));
    return out;
  }
  [[nodiscard]] constexpr std::array<uint8_t, 32> BytesLE() const noexcept {
    auto be = BytesBE();
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 32; ++i) out[i] = be[31 - i];
    return out;
  }

  [[nodiscard]] constexpr bool IsZero() const noexcept { return (m_[0] | m_[1] | m_[2] | m_[3]) == 0; }
  [[nodiscard]] constexpr bool operator==(const Field&) const noexcept = default;

  // At run time on x86-64, sums and differences are carry chains that pick
  // their reduction with cmov: whether one is needed is a coin toss on
  // random values, and the compiler's code for the loops below was several
  // times longer, with a branch on each limb of the comparison.
  [[nodiscard, gnu::always_inline]] constexpr Field operator+(const Field& b) const noexcept {
#if QUENBAR_BANDERWAGON_MULX
    if (!std::is_constant_evaluated()) return FromMont(AddAsm(m_, b.m_));
#endif
    Field r;
    detail::AddCarry(r.m_, m_, b.m_);
    if (!detail::Less(r.m_, Modulus)) detail::SubBorrow(r.m_, r.m_, Modulus);
    return r;
  }
  [[nodiscard, gnu::always_inline]] constexpr Field operator-(const Field& b) const noexcept {
#if QUENBAR_BANDERWAGON_MULX
    if (!std::is_constant_evaluated()) return FromMont(SubAsm(m_, b.m_));
#endif
    Field r;
    if (detail::SubBorrow(r.m_, m_, b.m_)) detail::AddCarry(r.m_, r.m_, Modulus);
    return r;
  }
  // The loops above, which the chains replace at run time (tests compare).
  [[nodiscard]] static constexpr Field AddPortable(const Field& a, const Field& b) noexcept {
    Field r;
    detail::AddCarry(r.m_, a.m_, b.m_);
    if (!detail::Less(r.m_, Modulus)) detail::SubBorrow(r.m_, r.m_, Modulus);
    return r;
  }
  [[nodiscard]] static constexpr Field SubPortable(const Field& a, const Field& b) noexcept {
    Field r;
    if (detail::SubBorrow(r.m_, a.m_, b.m_)) detail::AddCarry(r.m_, r.m_, Modulus);
    return r;
  }
  [[nodiscard]] constexpr Field operator-() const noexcept { return Zero() - *this; }
  // -this when `negate`, else this, without a branch on `negate`.
  [[nodiscard, gnu::always_inline]] constexpr Field NegateIf(bool negate) const noexcept {
    const uint64_t mask = 0 - static_cast<uint64_t>(negate);
#if QUENBAR_BANDERWAGON_MULX
    if (!std::is_constant_evaluated()) return FromMont(NegateIfAsm(m_, mask));
#endif
    const Field n = -*this;
    Field r;
    for (int i = 0; i < 4; ++i) r.m_[i] = (n.m_[i] & mask) | (m_[i] & ~mask);
    return r;
  }
  [[nodiscard, gnu::always_inline]] constexpr Field operator*(const Field& b) const noexcept {
#if QUENBAR_BANDERWAGON_MULX
    if (!std::is_constant_evaluated() && detail::kHasMulx) return FromMont(MulMulx(m_, b.m_));
#endif
    return FromMont(MulRaw(m_, b.m_));
  }
  // The product with the choice between mulx and the portable form made by
  // the caller: a hot loop asks kHasMulx once and runs with one of the two
  // inlined, rather than loading and testing the flag at every product.
  // kMulx only where the processor has mulx and adx (a build without the
  // instructions takes the portable form either way).
  template <bool kMulx>
  [[nodiscard, gnu::always_inline]] static Field MulWith(const Field& a, const Field& b) noexcept {
#if QUENBAR_BANDERWAGON_MULX
    if constexpr (kMulx) return FromMont(MulMulx(a.m_, b.m_));
#endif
    return FromMont(MulRaw(a.m_, b.m_));
  }
  // The portable product, which operator* replaces where the processor has
  // mulx and adx (tests compare the two).
  [[nodiscard]] static constexpr Field MulPortable(const Field& a, const Field& b) noexcept {
    return FromMont(MulRaw(a.m_, b.m_));
  }
  constexpr Field& operator+=(const Field& b) noexcept { return *this = *this + b; }
  constexpr Field& operator-=(const Field& b) noexcept { return *this = *this - b; }
  constexpr Field& operator*=(const Field& b) noexcept { return *this = *this * b; }

  [[nodiscard]] constexpr Field Square() const noexcept { return *this * *this; }
  [[nodiscard]] constexpr Field Double() const noexcept { return *this + *this; }

  // this^e for a canonical exponent.
  [[nodiscard]] constexpr Field Pow(const U256& e) const noexcept {
    Field r = One();
    for (int i = 255; i >= 0; --i) {
      r = r.Square();
      if ((e[i / 64] >> (i % 64)) & 1) r *= *this;
    }
    return r;
  }
  // The inverse; zero maps to zero. At run time by the binary extended
  // Euclidean algorithm (a few times faster than the exponentiation; the
  // values here are public, so its data-dependent time does not matter).
  [[nodiscard]] constexpr Field Inverse() const noexcept {
    if (std::is_constant_evaluated() || IsZero()) return InverseFermat();
    return InverseBinary();
  }
  // By Fermat's little theorem, this^(p-2): what Inverse is held to.
  [[nodiscard]] constexpr Field InverseFermat() const noexcept { return Pow(kModulusMinus2); }
  // 1 for a non-zero square, -1 for a non-square, 0 for zero.
  [[nodiscard]] constexpr int Legendre() const noexcept {
    if (IsZero()) return 0;
    return Pow(kHalfOrder) == One() ? 1 : -1;
  }
  // A square root (Tonelli-Shanks with the field's 2-adicity), or nullopt
  // for a non-square. `nonResidue` is any quadratic non-residue.
  [[nodiscard]] constexpr std::optional<Field> Sqrt(const Field& nonResidue) const noexcept {
    if (IsZero()) return Field();
    if (Legendre() != 1) return std::nullopt;
    unsigned m = kTwoAdicity;
    Field c = nonResidue.Pow(kOddPart);
    Field t = Pow(kOddPart);
    Field r = Pow(kOddPartPlus1Half);
    while (t != One()) {
      unsigned i = 0;
      for (Field tt = t; tt != One() && i < m; tt = tt.Square()) ++i;
      Field b = c;
      for (unsigned j = 0; j + i + 1 < m; ++j) b = b.Square();
      m = i;
      c = b.Square();
      t *= c;
      r *= b;
    }
    return r;
  }

  // Whether the canonical value is above (modulus - 1) / 2, i.e. larger than
  // the canonical value of its negation.
  [[nodiscard]] constexpr bool IsLexicographicallyLargest() const noexcept {
    return detail::Less(kHalfOrder, Canonical());
  }

  // Limbs in Montgomery form, for code that copies elements around in bulk.
  [[nodiscard]] constexpr const U256& Mont() const noexcept { return m_; }

 private:
  [[nodiscard]] static constexpr Field FromMont(const U256& m) noexcept {
    Field f;
    f.m_ = m;
    return f;
  }

  // -Modulus^-1 mod 2^64 by Newton iteration.
  static constexpr uint64_t ComputeInv() noexcept {
    uint64_t x = 1;
    for (int i = 0; i < 7; ++i) x *= 2 - Modulus[0] * x;
    return ~x + 1;
  }
  // 2^k mod Modulus by doubling.
  static constexpr U256 PowerOfTwo(unsigned k) noexcept {
    U256 v{1, 0, 0, 0};
    for (unsigned i = 0; i < k; ++i) {
      detail::AddCarry(v, v, v);
      if (!detail::Less(v, Modulus)) detail::SubBorrow(v, v, Modulus);
    }
    return v;
  }
  static constexpr unsigned ComputeTwoAdicity() noexcept {
    U256 m = Modulus;
    m[0] -= 1;
    unsigned s = 0;
    while (((m[s / 64] >> (s % 64)) & 1) == 0) ++s;
    return s;
  }
  static constexpr U256 MinusSmall(uint64_t k) noexcept {
    U256 v;
    detail::SubBorrow(v, Modulus, U256{k, 0, 0, 0});
    return v;
  }

  // MulRaw, by mulx and adx at run time where the processor has them: the
  // conversions in and out of Montgomery form (every scalar's windows are
  // read from its canonical value, every commitment's scalar is made from
  // one) took the portable product's 38 ns for 24.
  [[nodiscard, gnu::always_inline]] static constexpr U256 MulAny(const U256& a, const U256& b) noexcept {
#if QUENBAR_BANDERWAGON_MULX
    if (!std::is_constant_evaluated() && detail::kHasMulx) return MulMulx(a, b);
#endif
    return MulRaw(a, b);
  }

  // Montgomery product a*b/2^256 mod Modulus: CIOS without the carry words,
  // which a modulus whose top limb is below 2^63 - 1 allows (both fields here).
  // Always inlined: with the conversions' calls (MulAny) besides the
  // products', the compiler made it a function of its own, called by each of
  // the portable mixed addition's eight products.
  [[nodiscard, gnu::always_inline]] static constexpr U256 MulRaw(const U256& a, const U256& b) noexcept {
    using detail::Uint128;
    static_assert(Modulus[3] < 0x7fffffffffffffff);
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (int i = 0; i < 4; ++i) {
      const uint64_t bi = b[i];
      Uint128 s = static_cast<Uint128>(a[0]) * bi + t0;
      uint64_t A = static_cast<uint64_t>(s >> 64);
      t0 = static_cast<uint64_t>(s);
      const uint64_t m = t0 * kInv;
      Uint128 r = static_cast<Uint128>(m) * Modulus[0] + t0;
      uint64_t C = static_cast<uint64_t>(r >> 64);

      s = static_cast<Uint128>(a[1]) * bi + t1 + A;
      A = static_cast<uint64_t>(s >> 64);
      r = static_cast<Uint128>(m) * Modulus[1] + static_cast<uint64_t>(s) + C;
      C = static_cast<uint64_t>(r >> 64);
      t0 = static_cast<uint64_t>(r);

      s = static_cast<Uint128>(a[2]) * bi + t2 + A;
      A = static_cast<uint64_t>(s >> 64);
      r = static_cast<Uint128>(m) * Modulus[2] + static_cast<uint64_t>(s) + C;
      C = static_cast<uint64_t>(r >> 64);
      t1 = static_cast<uint64_t>(r);

      s = static_cast<Uint128>(a[3]) * bi + t3 + A;
      A = static_cast<uint64_t>(s >> 64);
      r = static_cast<Uint128>(m) * Modulus[3] + static_cast<uint64_t>(s) + C;
      C = static_cast<uint64_t>(r >> 64);
      t2 = static_cast<uint64_t>(r);

      t3 = C + A;
    }
    U256 out{t0, t1, t2, t3};
    if (!detail::Less(out, Modulus)) detail::SubBorrow(out, out, Modulus);
    return out;
  }

  // For a non-zero element. u and v shrink to 1 while x1·m ≡ u and x2·m ≡ v
  // (mod Modulus) for the Montgomery limbs m = a·R: the x that reaches 1 is
  // m⁻¹ = a⁻¹·R⁻¹, and a Montgomery product with R³ makes it a⁻¹·R.
  [[nodiscard]] Field InverseBinary() const noexcept {
    U256 u = m_, v = Modulus, x1{1, 0, 0, 0}, x2{};
    auto halve = [](U256& x) {
      // x/2 mod Modulus: an odd x takes the (odd) modulus first; both are
      // below 2^255, so the sum fits.
      if (x[0] & 1) detail::AddCarry(x, x, Modulus);
      x = detail::ShiftRight(x, 1);
    };
    auto isOne = [](const U256& x) { return x[0] == 1 && (x[1] | x[2] | x[3]) == 0; };
    while (!isOne(u) && !isOne(v)) {
      while ((u[0] & 1) == 0) {
        u = detail::ShiftRight(u, 1);
        halve(x1);
      }
      while ((v[0] & 1) == 0) {
        v = detail::ShiftRight(v, 1);
        halve(x2);
      }
      if (!detail::Less(u, v)) {
        detail::SubBorrow(u, u, v);
        if (detail::SubBorrow(x1, x1, x2)) detail::AddCarry(x1, x1, Modulus);
      } else {
        detail::SubBorrow(v, v, u);
        if (detail::SubBorrow(x2, x2, x1)) detail::AddCarry(x2, x2, Modulus);
      }
    }
    return FromMont(MulRaw(isOne(u) ? x1 : x2, kR3));
  }

#if QUENBAR_BANDERWAGON_MULX
  // The same product as MulRaw with two carry chains (adcx on CF, adox on
  // OF) interleaved, which the compiler does not produce from MulRaw. Each
  // round adds a·b[i], then m·Modulus for m = t0·kInv, and drops the zero low
  // limb; the spare top bits of the modulus keep the running sum within five
  // limbs and the result below 2·Modulus. The rounds name their limbs anew
  // (the dropped limb's register takes the next top one) rather than moving
  // four registers down after each: sixteen moves of a product's 160 or so
  // instructions, and a mixed addition is eight products.
  [[nodiscard, gnu::always_inline]] static U256 MulMulx(const U256& a, const U256& b) noexcept {
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4, lo, hi;
    // Limbs A (lowest) … D in, E the new top; A is zero after the round.
#define QUENBAR_MULX_ROUND(bi, A, B, C, D, E)                                                               \
    "movq " bi ", %%rdx\n\t"                                                                                \
    "xorq %[" E "], %[" E "]\n\t"                                                                           \
    "mulxq %[a0], %[lo], %[hi]\n\t adoxq %[lo], %[" A "]\n\t adcxq %[hi], %[" B "]\n\t"                     \
    "mulxq %[a1], %[lo], %[hi]\n\t adoxq %[lo], %[" B "]\n\t adcxq %[hi], %[" C "]\n\t"                     \
    "mulxq %[a2], %[lo], %[hi]\n\t adoxq %[lo], %[" C "]\n\t adcxq %[hi], %[" D "]\n\t"                     \
    "mulxq %[a3], %[lo], %[hi]\n\t adoxq %[lo], %[" D "]\n\t adcxq %[hi], %[" E "]\n\t"                     \
    "adoxq %[zero], %[" E "]\n\t"                                                                           \
    "movq %[" A "], %%rdx\n\t imulq %[inv], %%rdx\n\t"                                                      \
    "xorq %[lo], %[lo]\n\t"                                                                                 \
    "mulxq %[p0], %[lo], %[hi]\n\t adoxq %[lo], %[" A "]\n\t adcxq %[hi], %[" B "]\n\t"                     \
    "mulxq %[p1], %[lo], %[hi]\n\t adoxq %[lo], %[" B "]\n\t adcxq %[hi], %[" C "]\n\t"                     \
    "mulxq %[p2], %[lo], %[hi]\n\t adoxq %[lo], %[" C "]\n\t adcxq %[hi], %[" D "]\n\t"                     \
    "mulxq %[p3], %[lo], %[hi]\n\t adoxq %[lo], %[" D "]\n\t adcxq %[hi], %[" E "]\n\t"                     \
    "adoxq %[zero], %[" E "]\n\t"
    // After the rounds the limbs are t4, t0, t1, t2; the result less the
    // modulus unless that borrows, chosen with cmov into lo, hi, t3 and
    // zero (no longer needed).
    uint64_t z = 0;
    asm(QUENBAR_MULX_ROUND("%[b0]", "t0", "t1", "t2", "t3", "t4")
            QUENBAR_MULX_ROUND("%[b1]", "t1", "t2", "t3", "t4", "t0")
                QUENBAR_MULX_ROUND("%[b2]", "t2", "t3", "t4", "t0", "t1")
                    QUENBAR_MULX_ROUND("%[b3]", "t3", "t4", "t0", "t1", "t2")
        "movq %[t4], %[lo]\n\t movq %[t0], %[hi]\n\t movq %[t1], %[t3]\n\t movq %[t2], %[zero]\n\t"
        "subq %[p0], %[lo]\n\t sbbq %[p1], %[hi]\n\t sbbq %[p2], %[t3]\n\t sbbq %[p3], %[zero]\n\t"
        "cmovcq %[t4], %[lo]\n\t cmovcq %[t0], %[hi]\n\t cmovcq %[t1], %[t3]\n\t cmovcq %[t2], %[zero]"
        : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "=&r"(t4), [lo] "=&r"(lo),
          [hi] "=&r"(hi), [zero] "+&r"(z)
        : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3]), [b0] "m"(b[0]), [b1] "m"(b[1]),
          [b2] "m"(b[2]), [b3] "m"(b[3]), [p0] "m"(Modulus[0]), [p1] "m"(Modulus[1]), [p2] "m"(Modulus[2]),
          [p3] "m"(Modulus[3]), [inv] "m"(kInv)
        : "rdx", "cc");
#undef QUENBAR_MULX_ROUND
    return U256{lo, hi, t3, z};
  }

  // a + b, less the modulus unless that borrows (both below the modulus,
  // which is below 2^255: the sum has no carry out).
  [[nodiscard, gnu::always_inline]] static U256 AddAsm(const U256& a, const U256& b) noexcept {
    uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], s0, s1, s2, s3;
    asm("addq %[b0], %[r0]\n\t adcq %[b1], %[r1]\n\t adcq %[b2], %[r2]\n\t adcq %[b3], %[r3]\n\t"
        "movq %[r0], %[s0]\n\t movq %[r1], %[s1]\n\t movq %[r2], %[s2]\n\t movq %[r3], %[s3]\n\t"
        "subq %[p0], %[s0]\n\t sbbq %[p1], %[s1]\n\t sbbq %[p2], %[s2]\n\t sbbq %[p3], %[s3]\n\t"
        "cmovcq %[r0], %[s0]\n\t cmovcq %[r1], %[s1]\n\t cmovcq %[r2], %[s2]\n\t cmovcq %[r3], %[s3]"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
          [s2] "=&r"(s2), [s3] "=&r"(s3)
        : [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3]), [p0] "m"(Modulus[0]),
          [p1] "m"(Modulus[1]), [p2] "m"(Modulus[2]), [p3] "m"(Modulus[3])
        : "cc");
    return U256{s0, s1, s2, s3};
  }
  // Modulus - a where `mask` is all ones and a is not zero, else a, in
  // general registers: the compiler's masked choice went through vector
  // registers and memory, some twenty instructions more in each of a mixed
  // addition's two negations.
  [[nodiscard, gnu::always_inline]] static U256 NegateIfAsm(const U256& a, uint64_t mask) noexcept {
    uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], n0, n1, n2, n3, pick;
    asm("movq %[p0], %[n0]\n\t movq %[p1], %[n1]\n\t movq %[p2], %[n2]\n\t movq %[p3], %[n3]\n\t"
        "subq %[r0], %[n0]\n\t sbbq %[r1], %[n1]\n\t sbbq %[r2], %[n2]\n\t sbbq %[r3], %[n3]\n\t"
        // pick: all ones when a is not zero (neg sets the carry), and the mask.
        "movq %[r0], %[pick]\n\t orq %[r1], %[pick]\n\t orq %[r2], %[pick]\n\t orq %[r3], %[pick]\n\t"
        "negq %[pick]\n\t sbbq %[pick], %[pick]\n\t andq %[mask], %[pick]\n\t"
        "cmovnzq %[n0], %[r0]\n\t cmovnzq %[n1], %[r1]\n\t cmovnzq %[n2], %[r2]\n\t cmovnzq %[n3], %[r3]"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [n0] "=&r"(n0), [n1] "=&r"(n1),
          [n2] "=&r"(n2), [n3] "=&r"(n3), [pick] "=&r"(pick)
        : [mask] "r"(mask), [p0] "m"(Modulus[0]), [p1] "m"(Modulus[1]), [p2] "m"(Modulus[2]),
          [p3] "m"(Modulus[3])
        : "cc");
    return U256{r0, r1, r2, r3};
  }
  // a - b, plus the modulus when that borrows.
  [[nodiscard, gnu::always_inline]] static U256 SubAsm(const U256& a, const U256& b) noexcept {
    uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], t0, t1, t2, t3;
    asm("movq $0, %[t0]\n\t movq $0, %[t1]\n\t movq $0, %[t2]\n\t movq $0, %[t3]\n\t"
        "subq %[b0], %[r0]\n\t sbbq %[b1], %[r1]\n\t sbbq %[b2], %[r2]\n\t sbbq %[b3], %[r3]\n\t"
        "cmovcq %[p0], %[t0]\n\t cmovcq %[p1], %[t1]\n\t cmovcq %[p2], %[t2]\n\t cmovcq %[p3], %[t3]\n\t"
        "addq %[t0], %[r0]\n\t adcq %[t1], %[r1]\n\t adcq %[t2], %[r2]\n\t adcq %[t3], %[r3]"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [t0] "=&r"(t0), [t1] "=&r"(t1),
          [t2] "=&r"(t2), [t3] "=&r"(t3)
        : [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3]), [p0] "m"(Modulus[0]),
          [p1] "m"(Modulus[1]), [p2] "m"(Modulus[2]), [p3] "m"(Modulus[3])
        : "cc");
    return U256{r0, r1, r2, r3};
  }
#endif

  static constexpr uint64_t kInv = ComputeInv();
  static constexpr U256 kR1 = PowerOfTwo(256);
  static constexpr U256 kR2 = PowerOfTwo(512);
  static constexpr U256 kR3 = PowerOfTwo(768);
  static constexpr U256 kModulusMinus2 = MinusSmall(2);
  static constexpr U256 kHalfOrder = detail::ShiftRight(MinusSmall(1), 1);
  static constexpr unsigned kTwoAdicity = ComputeTwoAdicity();
  static constexpr U256 kOddPart = detail::ShiftRight(MinusSmall(1), kTwoAdicity);
  static constexpr U256 kOddPartPlus1Half = [] {
    U256 v = kOddPart;
    detail::AddCarry(v, v, U256{1, 0, 0, 0});
    return detail::ShiftRight(v, 1);
  }();

  U256 m_{};
};

// The Bandersnatch base field: p = 0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001.
inline constexpr U256 kFpModulus{0xffffffff00000001, 0x53bda402fffe5bfe, 0x3339d80809a1d805, 0x73eda753299d7d48};
// The order of the prime-order subgroup (Banderwagon's order):
// r = 0x1cfb69d4ca675f520cce760202687600ff8f87007419047174fd06b52876e7e1.
inline constexpr U256 kFrModulus{0x74fd06b52876e7e1, 0xff8f870074190471, 0x0cce760202687600, 0x1cfb69d4ca675f52};

using Fp = Field<kFpModulus>;
using Fr = Field<kFrModulus>;

// Replaces every element by its inverse with one field inversion (Montgomery's
// trick); zeros stay zero.
void BatchInvert(std::span<Fp> values);

}  // namespace quenbar::banderwagon
