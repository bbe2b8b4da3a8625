/*
 * Raises a big integer to a power; negative exponents give zero.
 */
#include "common/math/math.h"

namespace quenbar::math {

big::Int BigPow(int64_t a, int64_t b) {
  if (b < 0) return big::Int(0);
  return big::Pow(big::Int(a), static_cast<unsigned>(b));
}

}  // namespace quenbar::math
