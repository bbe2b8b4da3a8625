// Big-integer views of hashes and addresses, and shared big-integer constants.
// Kept apart from types.h so that the hash and address header stays light.
#pragma once

#include "big/big.h"
#include "common/types.h"
#include "uint256/uint256.h"

namespace quenbar::common {

// The unsigned integer whose big-endian bytes are the hash or address.
[[nodiscard]] inline big::Int Big(const Hash& h) { return big::FromBytes(h.View()); }
[[nodiscard]] inline big::Int Big(const Address& a) { return big::FromBytes(a.View()); }

// Shared constants, made once before main; never modify them, and do not
// read them from another static initializer.
inline const big::Int Big0{0};
inline const big::Int Big1{1};
inline const big::Int Big2{2};
inline const big::Int Big3{3};
inline const big::Int Big32{32};
inline const big::Int Big256{256};
inline const big::Int Big257{257};
inline const uint256::Int U2560{0};

}  // namespace quenbar::common
