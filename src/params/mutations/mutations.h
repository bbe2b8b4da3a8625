// Constants of the state-changing rules applied at fork blocks (rewards and
// irregular changes). No such rule runs in a genesis computation.
#pragma once

#include "uint256/uint256.h"

namespace quenbar::mutations {

inline const uint256::Int big8{8};
inline const uint256::Int big32{32};

}  // namespace quenbar::mutations
