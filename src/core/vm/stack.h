// The operand stack and the memory of a frame, as the gas rules read them.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "uint256/uint256.h"

namespace quenbar::vm {

struct Stack {
  std::vector<uint256::Int> data;  // the last element is the top

  [[nodiscard]] uint256::Int& peek() { return Back(0); }
  // The element n places below the top (0 is the top), in place. The
  // interpreter checks the stack height before an opcode's gas is computed,
  // so reading below the bottom is a broken invariant and stops the process.
  [[nodiscard]] uint256::Int& Back(size_t n) {
    if (n >= data.size()) common::Fatalf("vm: stack operand {} read from a stack of {}", n, data.size());
    return data[data.size() - 1 - n];
  }
};

struct Memory {
  common::Bytes store;
  uint64_t lastGasCost = 0;  // the memory fee already charged for the current size

  [[nodiscard]] uint64_t Len() const noexcept { return store.size(); }
};

}  // namespace quenbar::vm
