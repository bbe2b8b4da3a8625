#include "crypto/bls12381/g1.h"

#include <algorithm>

#include "crypto/bls12381/swu.h"

namespace quenbar::bls12381 {

Result<void> StripPadding(std::span<const uint8_t> in, std::span<const int> order, common::Bytes& out) {
  for (size_t w = 0; w < in.size() / 64; ++w) {
    auto word = in.subspan(w * 64, 16);
    if (std::any_of(word.begin(), word.end(), [](uint8_t v) { return v != 0; })) {
      return Unexpected(ErrFieldElementTopBytes);
    }
  }
  for (int w : order) {
    auto value = in.subspan(static_cast<size_t>(w) * 64 + 16, 48);
    out.insert(out.end(), value.begin(), value.end());
  }
  return {};
}

Result<PointG1> G1::FromBytes(std::span<const uint8_t> in) const {
  if (in.size() != 96) return Unexpected(ErrG1PlainLength);
  PointG1 p;
  ASSIGN_OR_RETURN(p.x, fromBytes(in.subspan(0, 48)));
  ASSIGN_OR_RETURN(p.y, fromBytes(in.subspan(48, 48)));
  if (p.x.isZero() && p.y.isZero()) return Zero();
  p.z.one();
  if (!IsOnCurve(p)) return Unexpected(ErrPointNotOnCurve);
  return p;
}

Result<PointG1> G1::DecodePoint(std::span<const uint8_t> in) const {
  if (in.size() != 128) return Unexpected(ErrG1PointLength);
  static constexpr int kOrder[] = {0, 1};
  common::Bytes plain;
  plain.reserve(96);
  RETURN_IF_ERROR(StripPadding(in, kOrder, plain));
  return FromBytes(plain);
}

common::Bytes G1::ToBytes(PointG1& p) const {
  common::Bytes out(96);
  if (IsZero(p)) return out;
  Affine(p);
  toBytes(std::span<uint8_t, 48>(out.data(), 48), p.x);
  toBytes(std::span<uint8_t, 48>(out.data() + 48, 48), p.y);
  return out;
}

common::Bytes G1::EncodePoint(PointG1& p) const {
  common::Bytes plain = ToBytes(p);
  common::Bytes out(128);
  std::copy_n(plain.begin(), 48, out.begin() + 16);
  std::copy_n(plain.begin() + 48, 48, out.begin() + 80);
  return out;
}

PointG1 G1::One() const noexcept {
  return {feFromHex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
          feFromHex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
          r1};
}

bool G1::InCorrectSubgroup(const PointG1& p) const {
  PointG1 t;
  MulScalar(t, p, q());
  return IsZero(t);
}

Result<PointG1> G1::MapToCurve(std::span<const uint8_t> in) const {
  ASSIGN_OR_RETURN(fe u, fromBytes(in));
  auto [x, y] = swuMapG1(u);
  isogenyMapG1(x, y);
  PointG1 p{x, y, r1};
  ClearCofactor(p);
  return Affine(p);
}

}  // namespace quenbar::bls12381
