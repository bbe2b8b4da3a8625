/*
 * Implements the nine BLS12-381 precompiles and builds their address table. Add, Mul and MultiExp
 * are templates over the curve group (bls::G1 or bls::G2) and take that group's encoded point
 * size. Every Run first checks the exact input length, then decodes points through the group, so a
 * bad encoding or length comes back as an error rather than an empty output. Add, Mul and the maps
 * have fixed prices, MultiExp is priced by point count with a discount table, and Pairing is
 * priced per pair.
 */
#include "core/vm/contracts_bls.h"

#include <algorithm>
#include <vector>

#include "big/big.h"
#include "crypto/bls12381/pairing.h"
#include "params/vars/gas.h"

namespace quenbar::vm {

namespace bls = bls12381;

namespace {

// In bytes: a G1 point is 128, a G2 point 256, a scalar 32, and a padded field element 64.
constexpr size_t kG1Size = 128, kG2Size = 256, kScalarSize = 32, kFieldSize = 64;

// Reads exactly the first 32 bytes as the scalar; callers always pass a 32-byte slice.
big::Int Scalar(common::BytesView in) { return big::FromBytes(in.first(kScalarSize)); }

// The 48-byte value of a 64-byte field element whose top 16 bytes are zero.
Result<common::BytesView> decodeBLS12381FieldElement(common::BytesView in) {
  if (in.size() != kFieldSize) return Unexpected(errBLS12381InvalidInputLength);
  if (std::any_of(in.begin(), in.begin() + 16, [](uint8_t b) { return b != 0; })) {
    return Unexpected(errBLS12381InvalidFieldElementTopBytes);
  }
  // The returned view points into `in`, so it is valid only while the caller's input is.
  return in.subspan(16);
}

// Σ scalar·point over (point, scalar) records of `pairSize` bytes.
template <class Group>
Result<common::Bytes> MultiExp(common::BytesView input, size_t pointSize) {
  // For G1 each record is 160 bytes: 320 bytes gives k = 2, while 330 bytes is rejected by the
  // remainder check.
  const size_t pairSize = pointSize + kScalarSize;
  if (input.empty() || input.size() % pairSize != 0) return Unexpected(errBLS12381InvalidInputLength);
  Group g;
  size_t k = input.size() / pairSize;
  std::vector<decltype(g.New())> points;
  std::vector<big::Int> scalars;
  points.reserve(k);
  scalars.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    common::BytesView rec = input.subspan(i * pairSize, pairSize);
    // A single undecodable point fails the whole run, and nothing is computed.
    ASSIGN_OR_RETURN(auto p, g.DecodePoint(rec.first(pointSize)));
    points.push_back(p);
    scalars.push_back(Scalar(rec.subspan(pointSize)));
  }
  auto r = g.New();
  RETURN_IF_ERROR(g.MultiExp(r, points, scalars));
  return g.EncodePoint(r);
}

template <class Group>
Result<common::Bytes> Add(common::BytesView input, size_t pointSize) {
  // Input must be exactly two points, for example 256 bytes for G1 or 512 for G2.
  if (input.size() != 2 * pointSize) return Unexpected(errBLS12381InvalidInputLength);
  Group g;
  ASSIGN_OR_RETURN(auto p0, g.DecodePoint(input.first(pointSize)));
  ASSIGN_OR_RETURN(auto p1, g.DecodePoint(input.subspan(pointSize)));
  auto r = g.New();
  g.Add(r, p0, p1);
  return g.EncodePoint(r);
}

template <class Group>
Result<common::Bytes> Mul(common::BytesView input, size_t pointSize) {
  // A point followed by one 32-byte scalar, for example 160 bytes for G1.
  if (input.size() != pointSize + kScalarSize) return Unexpected(errBLS12381InvalidInputLength);
  Group g;
  ASSIGN_OR_RETURN(auto p, g.DecodePoint(input.first(pointSize)));
  auto r = g.New();
  g.MulScalar(r, p, Scalar(input.subspan(pointSize)));
  return g.EncodePoint(r);
}

}  // namespace

// The price is k·base·discount/1000, with the discount taken from the table at k−1 and, from k
// equal to the table size onward, its last entry. For example, k = 3 uses table[2]. An empty input
// gives k = 0 and costs 0.
uint64_t bls12381MultiExpPrice(uint64_t k, uint64_t base) noexcept {
  if (k == 0) return 0;
  const auto& table = vars::Bls12381MultiExpDiscountTable;
  uint64_t discount = k < table.size() ? table[k - 1] : table.back();
  // k·base·discount fits 128 bits for every 64-bit k.
  unsigned __int128 price = static_cast<unsigned __int128>(k) * base * discount / 1000;
  // A price beyond 64 bits is clamped to UINT64_MAX.
  return price > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(price);
}

// Built once on the first call, like the base table, from function-local statics that outlive
// every use of the table.
const PrecompiledContracts& PrecompiledContractsBLS() {
  static const bls12381G1Add kG1Add;
  static const bls12381G1Mul kG1Mul;
  static const bls12381G1MultiExp kG1MultiExp;
  static const bls12381G2Add kG2Add;
  static const bls12381G2Mul kG2Mul;
  static const bls12381G2MultiExp kG2MultiExp;
  static const bls12381Pairing kPairing;
  static const bls12381MapG1 kMapG1;
  static const bls12381MapG2 kMapG2;
  static const PrecompiledContracts table = {
      {PrecompileAddress(0x0a), &kG1Add},      {PrecompileAddress(0x0b), &kG1Mul},
      {PrecompileAddress(0x0c), &kG1MultiExp}, {PrecompileAddress(0x0d), &kG2Add},
      {PrecompileAddress(0x0e), &kG2Mul},      {PrecompileAddress(0x0f), &kG2MultiExp},
      {PrecompileAddress(0x10), &kPairing},    {PrecompileAddress(0x11), &kMapG1},
      {PrecompileAddress(0x12), &kMapG2},
  };
  return table;
}

uint64_t bls12381G1Add::RequiredGas(common::BytesView) const noexcept { return vars::Bls12381G1AddGas; }
Result<common::Bytes> bls12381G1Add::Run(common::BytesView input) const { return Add<bls::G1>(input, kG1Size); }

uint64_t bls12381G1Mul::RequiredGas(common::BytesView) const noexcept { return vars::Bls12381G1MulGas; }
Result<common::Bytes> bls12381G1Mul::Run(common::BytesView input) const { return Mul<bls::G1>(input, kG1Size); }

uint64_t bls12381G1MultiExp::RequiredGas(common::BytesView input) const noexcept {
  // k comes from integer division, so trailing bytes of a partial record are not charged: 170
  // bytes prices as k = 1. Run rejects such an input.
  return bls12381MultiExpPrice(input.size() / (kG1Size + kScalarSize), vars::Bls12381G1MulGas);
}
Result<common::Bytes> bls12381G1MultiExp::Run(common::BytesView input) const {
  return MultiExp<bls::G1>(input, kG1Size);
}

uint64_t bls12381G2Add::RequiredGas(common::BytesView) const noexcept { return vars::Bls12381G2AddGas; }
Result<common::Bytes> bls12381G2Add::Run(common::BytesView input) const { return Add<bls::G2>(input, kG2Size); }

uint64_t bls12381G2Mul::RequiredGas(common::BytesView) const noexcept { return vars::Bls12381G2MulGas; }
Result<common::Bytes> bls12381G2Mul::Run(common::BytesView input) const { return Mul<bls::G2>(input, kG2Size); }

uint64_t bls12381G2MultiExp::RequiredGas(common::BytesView input) const noexcept {
  return bls12381MultiExpPrice(input.size() / (kG2Size + kScalarSize), vars::Bls12381G2MulGas);
}
Result<common::Bytes> bls12381G2MultiExp::Run(common::BytesView input) const {
  return MultiExp<bls::G2>(input, kG2Size);
}

uint64_t bls12381Pairing::RequiredGas(common::BytesView input) const noexcept {
  // Each pair is 384 bytes: 768 bytes costs the base price plus two pair prices.
  return vars::Bls12381PairingBaseGas + input.size() / (kG1Size + kG2Size) * vars::Bls12381PairingPerPairGas;
}

Result<common::Bytes> bls12381Pairing::Run(common::BytesView input) const {
  constexpr size_t kPairSize = kG1Size + kG2Size;
  // An empty input is rejected as well, not treated as a product of zero pairs.
  if (input.empty() || input.size() % kPairSize != 0) return Unexpected(errBLS12381InvalidInputLength);
  bls::Engine e = bls::NewPairingEngine();
  for (size_t off = 0; off < input.size(); off += kPairSize) {
    ASSIGN_OR_RETURN(auto p1, e.g1.DecodePoint(input.subspan(off, kG1Size)));
    ASSIGN_OR_RETURN(auto p2, e.g2.DecodePoint(input.subspan(off + kG1Size, kG2Size)));
    // Among these contracts, only Pairing checks the subgroup of the decoded points.
    if (!e.g1.InCorrectSubgroup(p1)) return Unexpected(errBLS12381G1PointSubgroup);
    if (!e.g2.InCorrectSubgroup(p2)) return Unexpected(errBLS12381G2PointSubgroup);
    e.AddPair(p1, p2);
  }
  // The result is a 32-byte word: 1 in the last byte when the pairing check holds, all zero
  // otherwise.
  common::Bytes out(32);
  if (e.Check()) out[31] = 1;
  return out;
}

uint64_t bls12381MapG1::RequiredGas(common::BytesView) const noexcept { return vars::Bls12381MapG1Gas; }

Result<common::Bytes> bls12381MapG1::Run(common::BytesView input) const {
  // A single 64-byte padded field element.
  if (input.size() != kFieldSize) return Unexpected(errBLS12381InvalidInputLength);
  ASSIGN_OR_RETURN(common::BytesView u, decodeBLS12381FieldElement(input));
  bls::G1 g;
  ASSIGN_OR_RETURN(auto p, g.MapToCurve(u));
  return g.EncodePoint(p);
}

uint64_t bls12381MapG2::RequiredGas(common::BytesView) const noexcept { return vars::Bls12381MapG2Gas; }

Result<common::Bytes> bls12381MapG2::Run(common::BytesView input) const {
  // Two padded field elements, read in input order as c0 then c1, 128 bytes in total.
  if (input.size() != 2 * kFieldSize) return Unexpected(errBLS12381InvalidInputLength);
  ASSIGN_OR_RETURN(common::BytesView c0, decodeBLS12381FieldElement(input.first(kFieldSize)));
  ASSIGN_OR_RETURN(common::BytesView c1, decodeBLS12381FieldElement(input.subspan(kFieldSize)));
  // The Fp2 wire form is c1 then c0.
  common::Bytes u(c1.begin(), c1.end());
  // u is 96 bytes: the 48-byte c1 followed by the 48-byte c0.
  u.insert(u.end(), c0.begin(), c0.end());
  bls::G2 g;
  ASSIGN_OR_RETURN(auto p, g.MapToCurve(u));
  return g.EncodePoint(p);
}

}  // namespace quenbar::vm
