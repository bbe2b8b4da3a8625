#include "crypto/bls12381/g2.h"

#include <algorithm>

#include "crypto/bls12381/swu.h"

namespace quenbar::bls12381 {

Result<PointG2> G2::FromBytes(std::span<const uint8_t> in) const {
  if (in.size() != 192) return Unexpected(ErrG2PlainLength);
  PointG2 p;
  ASSIGN_OR_RETURN(p.x, fromBytes2(in.subspan(0, 96)));
  ASSIGN_OR_RETURN(p.y, fromBytes2(in.subspan(96, 96)));
  if (p.x.isZero() && p.y.isZero()) return Zero();
  p.z.one();
  if (!IsOnCurve(p)) return Unexpected(ErrPointNotOnCurve);
  return p;
}

Result<PointG2> G2::DecodePoint(std::span<const uint8_t> in) const {
  if (in.size() != 256) return Unexpected(ErrG2PointLength);
  // Padded words x.c0 x.c1 y.c0 y.c1 become the plain x.c1 x.c0 y.c1 y.c0.
  static constexpr int kOrder[] = {1, 0, 3, 2};
  common::Bytes plain;
  plain.reserve(192);
  RETURN_IF_ERROR(StripPadding(in, kOrder, plain));
  return FromBytes(plain);
}

common::Bytes G2::ToBytes(PointG2& p) const {
  common::Bytes out(192);
  if (IsZero(p)) return out;
  Affine(p);
  toBytes(std::span<uint8_t, 96>(out.data(), 96), p.x);
  toBytes(std::span<uint8_t, 96>(out.data() + 96, 96), p.y);
  return out;
}

common::Bytes G2::EncodePoint(PointG2& p) const {
  common::Bytes plain = ToBytes(p);
  common::Bytes out(256);
  static constexpr int kPlainWord[] = {1, 0, 3, 2};  // padded word i holds plain word kPlainWord[i]
  for (int i = 0; i < 4; ++i) std::copy_n(plain.begin() + kPlainWord[i] * 48, 48, out.begin() + i * 64 + 16);
  return out;
}

PointG2 G2::One() const noexcept {
  return {fe2FromHex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8",
                     "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"),
          fe2FromHex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801",
                     "0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be"),
          fe2FromHex("1", "0")};
}

bool G2::InCorrectSubgroup(const PointG2& p) const {
  PointG2 t;
  MulScalar(t, p, q());
  return IsZero(t);
}

Result<PointG2> G2::MapToCurve(std::span<const uint8_t> in) const {
  ASSIGN_OR_RETURN(fe2 u, fromBytes2(in));
  auto [x, y] = swuMapG2(u);
  isogenyMapG2(x, y);
  PointG2 p{x, y, {}};
  p.z.one();
  ClearCofactor(p);
  return Affine(p);
}

}  // namespace quenbar::bls12381
