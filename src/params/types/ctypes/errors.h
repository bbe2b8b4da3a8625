// The two answers of a chain-configuration setter that cannot store a value.
// Callers pass them on; nothing tells the two apart.
#pragma once

#include "common/error.h"

namespace quenbar::ctypes {

// The layout cannot hold the value, and leaving it out changes nothing.
inline constexpr ErrorKind ErrUnsupportedConfigNoop{"unsupported config value (noop)"};
// The layout cannot hold the value.
inline constexpr ErrorKind ErrUnsupportedConfigFatal{"unsupported config value (fatal)"};

}  // namespace quenbar::ctypes
