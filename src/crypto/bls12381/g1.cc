/*
 * Supplies G1Desc's generator and its map from a field element to a point, both of which the Group
 * template calls. Both points carry r1 as z.
 */
#include "crypto/bls12381/g1.h"

#include "crypto/bls12381/swu.h"

namespace quenbar::bls12381 {

PointG1 G1Desc::One() noexcept {
  return {feFromHex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
          feFromHex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
          r1};
}

PointG1 G1Desc::Map(const fe& u) noexcept {
  auto [x, y] = swuMapG1(u);
  // isogenyMapG1 rewrites the swuMapG1 output in place.
  isogenyMapG1(x, y);
  return {x, y, r1};
}

}  // namespace quenbar::bls12381
