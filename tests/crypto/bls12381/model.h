// A big-integer model of the base field and Fp2 for the tests: plain
// integers modulo p, converted to and from the package's Montgomery form.
#pragma once

#include <random>

#include "big/big.h"
#include "common/bytes.h"
#include "crypto/bls12381/fp2.h"

namespace quenbar::bls12381::test {

using Big = big::Int;

inline const Big& P() { return ModulusInt(); }

inline Big FromFe(const fe& a) {
  uint8_t out[48];
  toBytes(std::span<uint8_t, 48>(out), a);
  return big::FromBytes(common::BytesView(out, 48));
}

inline common::Bytes BigBytes(const Big& v, size_t len) {
  common::Bytes out(len);
  if (!big::FillBytes(v, out)) std::abort();
  return out;
}

inline fe ToFe(const Big& v) {
  auto r = fromBytes(BigBytes(v % P(), 48));
  if (!r) std::abort();
  return *r;
}

inline Big RandomBelowP(std::mt19937_64& rng) {
  Big v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 64) | Big(rng());
  return v % P();
}

// 0, 1, 2, p - 1, p - 2, (p + 1)/2 and values just below p and 2^64.
inline std::vector<Big> EdgeValues() {
  return {0, 1, 2, P() - 1, P() - 2, (P() + 1) / 2, P() - 12345, Big(UINT64_MAX), (Big(1) << 380) - 1};
}

struct Fp2Model {
  Big c0, c1;
  bool operator==(const Fp2Model&) const = default;
};

inline fe2 ToFe2(const Fp2Model& v) { return {ToFe(v.c0), ToFe(v.c1)}; }
inline Fp2Model FromFe2(const fe2& a) { return {FromFe(a.c0), FromFe(a.c1)}; }
inline Fp2Model Mul(const Fp2Model& a, const Fp2Model& b) {
  return {(a.c0 * b.c0 + P() * P() - a.c1 * b.c1) % P(), (a.c0 * b.c1 + a.c1 * b.c0) % P()};
}

}  // namespace quenbar::bls12381::test
