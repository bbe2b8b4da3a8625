#include "core/vm/contracts.h"

namespace quenbar::vm {

// The nine BLS12-381 contracts (0x0a to 0x12) join this table together with
// the curve arithmetic they run on.
const PrecompiledContracts& PrecompiledContractsBLS() {
  static const PrecompiledContracts table;
  return table;
}

}  // namespace quenbar::vm
