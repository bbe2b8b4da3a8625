// One executing contract frame: whose code runs, for whom, with what input
// and how much gas is left.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "common/bytes.h"
#include "common/types.h"
#include "uint256/uint256.h"

namespace quenbar::vm {

// An account taking part in a call.
class ContractRef {
 public:
  virtual ~ContractRef() = default;
  [[nodiscard]] virtual common::Address Address() const = 0;
};

// A byte string used as a bit vector (one bit per code byte).
using bitvec = common::Bytes;

// The fields are those of the frame record, in its order; the gas rules use
// only `Gas` and `self`.
struct Contract {
  // `caller_ref` and `self_ref` must outlive the frame; CallerAddress is
  // taken from the caller.
  Contract(const ContractRef& caller_ref, const ContractRef& self_ref, std::optional<uint256::Int> value_in,
           uint64_t gas)
      : CallerAddress(caller_ref.Address()),
        caller(&caller_ref),
        self(&self_ref),
        Gas(gas),
        value(std::move(value_in)) {}

  // Takes `amount` from the frame; false, and nothing taken, when it holds
  // less.
  [[nodiscard]] bool UseGas(uint64_t amount) noexcept {
    if (Gas < amount) return false;
    Gas -= amount;
    return true;
  }

  // The account whose code runs in this frame.
  [[nodiscard]] common::Address Address() const { return self->Address(); }

  common::Address CallerAddress;
  const ContractRef* caller;
  const ContractRef* self;
  // Jump-destination analyses shared between frames, by code hash (may be
  // null); `analysis` is this frame's own.
  std::map<common::Hash, bitvec>* jumpdests = nullptr;
  bitvec analysis;
  common::Bytes Code;
  common::Hash CodeHash;
  std::optional<common::Address> CodeAddr;
  common::Bytes Input;
  uint64_t Gas;                       // left to the frame
  std::optional<uint256::Int> value;  // absent for calls that carry none
};

}  // namespace quenbar::vm
