/*
 * Supplies G2Desc's generator and its map from an Fp2 element to a point, both of which the Group
 * template calls. Both return z as one, so x and y stand as affine values.
 */
#include "crypto/bls12381/g2.h"

#include "crypto/bls12381/swu.h"

namespace quenbar::bls12381 {

PointG2 G2Desc::One() noexcept {
  return {fe2FromHex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8",
                     "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"),
          fe2FromHex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801",
                     "0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be"),
          fe2FromHex("1", "0")};
}

PointG2 G2Desc::Map(const fe2& u) noexcept {
  auto [x, y] = swuMapG2(u);
  isogenyMapG2(x, y);
  // The empty braces leave z zero, and the next line sets it to one.
  PointG2 p{x, y, {}};
  p.z.one();
  return p;
}

}  // namespace quenbar::bls12381
