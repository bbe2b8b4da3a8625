// The dynamic gas rules of memory growth, the four call opcodes, storage
// writes, self-destruct and the copy opcodes.
//
//  * Memory: 3 per word plus words^2 / 512, only the increase over what the
//    current size already paid.
//  * Calls forward at most all but one 64th of the gas left (EIP-150); value
//    transfers cost 9000, and a value transfer to an empty account (EIP-161;
//    before it, a call to a missing one) 25000 more; a cold target account
//    2500 on top of the warm price (EIP-2929).
//  * Storage writes follow EIP-2200 with the EIP-2929 prices; the refund for
//    clearing a slot is a parameter (15000, or 4800 after EIP-3529).
//
// A gas function gives the opcode's dynamic gas or an error (no amount with
// it). All sums and products are checked: an overflow is
// ErrGasUintOverflow. Besides the gas, the functions write the execution
// record's CallGasTemp, the memory's lastGasCost, the frame's Gas (the cold
// call rule) and, through the world state, the access list and the refund
// counter.
#pragma once

#include <cstdint>
#include <functional>

#include "common/error.h"
#include "core/vm/contract.h"
#include "core/vm/evm.h"
#include "core/vm/stack.h"
#include "uint256/uint256.h"

namespace quenbar::vm {

// (record, frame, operand stack, memory, memory size the opcode needs).
using gasFunc = std::function<Result<uint64_t>(EVM&, Contract&, Stack&, Memory&, uint64_t)>;

// The fee for growing the memory to newMemSize bytes; sizes above
// 2^37 - 32, whose squared word count could overflow, are
// ErrGasUintOverflow.
[[nodiscard]] Result<uint64_t> memoryGasCost(Memory& mem, uint64_t newMemSize);

// The gas a call forwards when callCost is requested and base is already
// owed. Under EIP-150 the request is capped at all but one 64th of what is
// left after base; a base above availableGas leaves 0 to forward rather than
// wrapping to a huge amount. Without EIP-150 a request beyond 64 bits is
// ErrGasUintOverflow.
[[nodiscard]] Result<uint64_t> callGas(bool isEip150, uint64_t availableGas, uint64_t base,
                                       const uint256::Int& callCost);

// Stack: gas, address, value (CALL, CALLCODE) from the top. Each sets
// CallGasTemp (0 on error).
[[nodiscard]] Result<uint64_t> gasCall(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize);
[[nodiscard]] Result<uint64_t> gasCallCode(EVM& evm, Contract& contract, Stack& stack, Memory& mem,
                                           uint64_t memorySize);
[[nodiscard]] Result<uint64_t> gasDelegateCall(EVM& evm, Contract& contract, Stack& stack, Memory& mem,
                                               uint64_t memorySize);
[[nodiscard]] Result<uint64_t> gasStaticCall(EVM& evm, Contract& contract, Stack& stack, Memory& mem,
                                             uint64_t memorySize);

// The cold-account surcharge over one of the four. The surcharge is taken
// from the frame before oldCalculator runs, so a cold call forwards less;
// ErrOutOfGas when the frame cannot pay it (the target stays warm).
[[nodiscard]] gasFunc makeCallVariantGasCallEIP2929(gasFunc oldCalculator);
// SSTORE (stack: key, value), refunding clearingRefund for clearing a slot.
[[nodiscard]] gasFunc makeGasSStoreFunc(uint64_t clearingRefund);
// SELFDESTRUCT (stack: beneficiary); never fails.
[[nodiscard]] gasFunc makeSelfdestructGasFn(bool refundsEnabled);
// A copy opcode whose byte count is the operand stackpos places below the top.
[[nodiscard]] gasFunc memoryCopierGas(size_t stackpos);

extern const gasFunc gasCallDataCopy;      // CALLDATACOPY
extern const gasFunc gasCodeCopy;          // CODECOPY
extern const gasFunc gasMcopy;             // MCOPY
extern const gasFunc gasExtCodeCopy;       // EXTCODECOPY
extern const gasFunc gasReturnDataCopy;    // RETURNDATACOPY
extern const gasFunc gasCallEIP2929;       // CALL
extern const gasFunc gasDelegateCallEIP2929;  // DELEGATECALL
extern const gasFunc gasStaticCallEIP2929;    // STATICCALL
extern const gasFunc gasCallCodeEIP2929;      // CALLCODE
extern const gasFunc gasSelfdestructEIP2929;  // SELFDESTRUCT with its refund
extern const gasFunc gasSelfdestructEIP3529;  // SELFDESTRUCT without a refund
extern const gasFunc gasSStoreEIP2929;        // SSTORE, clearing refund 15000
extern const gasFunc gasSStoreEIP3529;        // SSTORE, clearing refund 4800

}  // namespace quenbar::vm
