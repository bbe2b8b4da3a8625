// The maps from a field element to a curve point used by the map
// precompiles: the simplified SWU map of RFC 9380 (section 6.6.2) onto a
// curve isogenous to G1's or G2's, then the isogeny map onto the curve
// itself (RFC 9380 appendix E). Cofactor clearing is the caller's (g1.h,
// g2.h).
#pragma once

#include <utility>

#include "crypto/bls12381/fp2.h"

namespace quenbar::bls12381 {

// (x, y) on y² = x³ + A'x + B', the curve 11-isogenous to G1's.
[[nodiscard]] std::pair<fe, fe> swuMapG1(const fe& u) noexcept;
// (x, y) on the curve 3-isogenous to G2's.
[[nodiscard]] std::pair<fe2, fe2> swuMapG2(const fe2& u) noexcept;
// The image of (x, y) on y² = x³ + 4, in place.
void isogenyMapG1(fe& x, fe& y) noexcept;
// The image of (x, y) on y² = x³ + 4(u + 1), in place.
void isogenyMapG2(fe2& x, fe2& y) noexcept;

}  // namespace quenbar::bls12381
