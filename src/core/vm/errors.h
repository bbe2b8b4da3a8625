// Fixed errors of the execution rules.
#pragma once

#include "common/error.h"

namespace quenbar::vm {

inline constexpr ErrorKind ErrOutOfGas{"out of gas"};
inline constexpr ErrorKind ErrGasUintOverflow{"gas uint64 overflow"};

}  // namespace quenbar::vm
