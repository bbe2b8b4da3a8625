/*
 * Computes the dynamic gas of memory growth, the four call opcodes, SSTORE, SELFDESTRUCT and the
 * copy opcodes, and builds the exported gas functions from a few factories. Memory fees go through
 * memoryGasCost, which keeps the fee already paid in the memory's lastGasCost so that only growth
 * is charged. Each call rule adds its fixed charges to the memory fee, then ends in
 * AddForwardedGas, where callGas caps the forwarded amount and leaves it in CallGasTemp. The
 * EIP-2929 wrapper runs around a call rule, charging a cold target before the inner rule. SSTORE
 * and SELFDESTRUCT also change the access list and the refund counter.
 */
#include "core/vm/gas_table.h"

#include <utility>

#include "common/math/math.h"
#include "core/vm/errors.h"
#include "core/vm/words.h"
#include "params/vars/gas.h"

namespace quenbar::vm {

namespace {

// The largest memory size whose fee is computed: its word count squared
// still fits in 64 bits.
constexpr uint64_t kMaxMemorySize = 0x1FFFFFFFE0;

Result<uint64_t> CheckedAdd(uint64_t a, uint64_t b) {
  auto [sum, overflow] = math::SafeAdd(a, b);
  if (overflow) return Unexpected(ErrGasUintOverflow);
  return sum;
}

Result<uint64_t> CheckedMul(uint64_t a, uint64_t b) {
  auto [product, overflow] = math::SafeMul(a, b);
  if (overflow) return Unexpected(ErrGasUintOverflow);
  return product;
}

// The low 160 bits of a stack word, as an address.
common::Address ToAddress(const uint256::Int& word) {
  auto bytes = uint256::Bytes32(word);
  return common::BytesToAddress(common::BytesView(bytes).subspan(12));
}

common::Hash ToHash(const uint256::Int& word) {
  common::Hash h;
  h.b = uint256::Bytes32(word);
  return h;
}

bool Active(const EVM& evm, ctypes::ChainConfigurator::ActivationGetter getter) {
  return evm.ChainConfig().IsEnabled(getter, &evm.Context.BlockNumber);
}

// The shared end of the four call rules: what the call forwards (also kept
// in CallGasTemp) added to the gas charged so far.
Result<uint64_t> AddForwardedGas(EVM& evm, Contract& contract, Stack& stack, uint64_t gas) {
  // The gas charged so far is passed as the base, so the EIP-150 cap applies to what the frame has
  // left after paying it.
  auto forwarded = callGas(Active(evm, &ctypes::ChainConfigurator::GetEIP150Transition), contract.Gas, gas,
                           stack.Back(0));
  if (!forwarded) {
    // Cleared on failure so a stale amount from an earlier call is never forwarded.
    evm.CallGasTemp = 0;
    return Unexpected(std::move(forwarded).error());
  }
  evm.CallGasTemp = *forwarded;
  return CheckedAdd(gas, *forwarded);
}

}  // namespace

Result<uint64_t> memoryGasCost(Memory& mem, uint64_t newMemSize) {
  // A zero size needs no memory, whatever its offset, and leaves lastGasCost as it was.
  if (newMemSize == 0) return 0;
  if (newMemSize > kMaxMemorySize) return Unexpected(ErrGasUintOverflow);
  const uint64_t words = toWordSize(newMemSize);
  // The current memory already covers these words, so nothing is owed and lastGasCost stays at the
  // fee for the current size.
  if (words * 32 <= mem.Len()) return 0;
  // Example: growing an empty memory to 64 bytes gives 2 words and 2·3 + 4/512 = 6; with
  // lastGasCost 0 the fee is 6 and 6 becomes the new lastGasCost.
  const uint64_t total = words * vars::MemoryGas + words * words / vars::QuadCoeffDiv;
  const uint64_t fee = total - mem.lastGasCost;
  mem.lastGasCost = total;
  return fee;
}

Result<uint64_t> callGas(bool isEip150, uint64_t availableGas, uint64_t base, const uint256::Int& callCost) {
  if (isEip150) {
    // Callers pass a base the frame can pay; should one not, nothing is left
    // to forward (a wrapped difference would forward almost 2^64).
    const uint64_t available = availableGas >= base ? availableGas - base : 0;
    // Example: 6400 available with base 0 gives a cap of 6400 - 100 = 6300, so a request of 10000
    // forwards 6300 and one of 5000 forwards 5000.
    const uint64_t cap = available - available / 64;
    // Under EIP-150 a request wider than 64 bits is capped rather than rejected.
    if (!uint256::IsUint64(callCost) || cap < uint256::Uint64(callCost)) return cap;
  }
  if (!uint256::IsUint64(callCost)) return Unexpected(ErrGasUintOverflow);
  return uint256::Uint64(callCost);
}

Result<uint64_t> gasCall(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize) {
  const bool transfersValue = !stack.Back(2).is_zero();
  const common::Address target = ToAddress(stack.Back(1));
  uint64_t gas = 0;
  // From EIP-161 only a value transfer to an empty account owes the new-account fee; before it,
  // any call to an account that does not exist does.
  if (Active(evm, &ctypes::ChainConfigurator::GetEIP161abcTransition)) {
    if (transfersValue && evm.StateDB->Empty(target)) gas += vars::CallNewAccountGas;
  } else if (!evm.StateDB->Exist(target)) {
    gas += vars::CallNewAccountGas;
  }
  // memoryGasCost updates lastGasCost here, before the forwarded gas is known.
  ASSIGN_OR_RETURN(uint64_t memoryGas, memoryGasCost(mem, memorySize));
  if (transfersValue) gas += vars::CallValueTransferGas;
  ASSIGN_OR_RETURN(gas, CheckedAdd(gas, memoryGas));
  return AddForwardedGas(evm, contract, stack, gas);
}

Result<uint64_t> gasCallCode(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize) {
  ASSIGN_OR_RETURN(uint64_t memoryGas, memoryGasCost(mem, memorySize));
  uint64_t gas = 0;
  // CALLCODE charges the value transfer but never the new-account fee, as no account check is
  // made.
  if (!stack.Back(2).is_zero()) gas += vars::CallValueTransferGas;
  ASSIGN_OR_RETURN(gas, CheckedAdd(gas, memoryGas));
  return AddForwardedGas(evm, contract, stack, gas);
}

Result<uint64_t> gasDelegateCall(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize) {
  // DELEGATECALL and STATICCALL take no value operand; their memory fee is the whole base.
  ASSIGN_OR_RETURN(uint64_t gas, memoryGasCost(mem, memorySize));
  return AddForwardedGas(evm, contract, stack, gas);
}

Result<uint64_t> gasStaticCall(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize) {
  return gasDelegateCall(evm, contract, stack, mem, memorySize);
}

gasFunc makeCallVariantGasCallEIP2929(gasFunc oldCalculator) {
  return [old = std::move(oldCalculator)](EVM& evm, Contract& contract, Stack& stack, Memory& mem,
                                          uint64_t memorySize) -> Result<uint64_t> {
    // All four call opcodes keep the target address one place below the gas operand.
    const common::Address target = ToAddress(stack.Back(1));
    const bool warm = evm.StateDB->AddressInAccessList(target);
    // The warm read cost is the opcode's constant gas; a cold target owes
    // the rest of the cold price.
    constexpr uint64_t coldCost = vars::ColdAccountAccessCostEIP2929 - vars::WarmStorageReadCostEIP2929;
    if (!warm) {
      evm.StateDB->AddAddressToAccessList(target);
      // Taken before the call's own rule runs, so that the forwarded gas is
      // computed on what is left after it.
      if (!contract.UseGas(coldCost)) return Unexpected(ErrOutOfGas);
    }
    auto gas = old(evm, contract, stack, mem, memorySize);
    // When the inner rule fails after a cold charge, the coldCost stays deducted from the frame.
    if (warm || !gas) return gas;
    // Given back and charged as dynamic gas instead, so that it shows in the
    // opcode's cost.
    contract.Gas += coldCost;
    // Example: a cold CALL whose inner rule gives 9000 returns 11500, and the frame's Gas is as
    // before the wrapper ran.
    return CheckedAdd(*gas, coldCost);
  };
}

gasFunc makeGasSStoreFunc(uint64_t clearingRefund) {
  return [clearingRefund](EVM& evm, Contract& contract, Stack& stack, Memory&, uint64_t) -> Result<uint64_t> {
    // EIP-2200: a write must leave more than a call stipend, so that a
    // callee given only the stipend cannot change storage.
    if (contract.Gas <= vars::SstoreSentryGasEIP2200) {
      return Unexpected(Error::New("not enough gas for reentrancy sentry"));
    }
    const common::Address self = contract.Address();
    const common::Hash key = ToHash(stack.peek());
    const common::Hash current = evm.StateDB->GetState(self, key);
    uint64_t cost = 0;
    // A cold slot costs the cold load price on top of whatever the write costs, and becomes warm
    // for later accesses.
    if (auto [addressPresent, slotPresent] = evm.StateDB->SlotInAccessList(self, key); !slotPresent) {
      cost = vars::ColdSloadCostEIP2929;
      evm.StateDB->AddSlotToAccessList(self, key);
      // The running contract's own address is required to be in the access list already; otherwise
      // the process stops.
      if (!addressPresent) {
        common::Fatal("impossible case: address was not present in access list during sstore op");
      }
    }
    const common::Hash value = ToHash(stack.Back(1));
    // Writing the value the slot already holds costs only a warm read and changes no refund.
    if (current == value) return cost + vars::WarmStorageReadCostEIP2929;  // no-op

    const common::Hash committed = evm.StateDB->GetCommittedState(self, key);
    if (committed == current) {  // clean slot
      if (committed.IsZero()) return cost + vars::SstoreSetGasEIP2200;
      if (value.IsZero()) evm.StateDB->AddRefund(clearingRefund);
      // The cold load part of the reset price is left out, since a cold slot was already charged
      // it through cost.
      return cost + (vars::SstoreResetGasEIP2200 - vars::ColdSloadCostEIP2929);
    }
    // Dirty slot: undo or adjust the refunds of earlier writes in this
    // transaction.
    if (!committed.IsZero()) {
      if (current.IsZero()) {
        evm.StateDB->SubRefund(clearingRefund);
      } else if (value.IsZero()) {
        evm.StateDB->AddRefund(clearingRefund);
      }
    }
    // Example: committed 0, current 5 and value 0 refunds the set price minus a warm read, so the
    // two writes together cost about a warm read each.
    if (committed == value) {  // back to the original value
      if (committed.IsZero()) {
        evm.StateDB->AddRefund(vars::SstoreSetGasEIP2200 - vars::WarmStorageReadCostEIP2929);
      } else {
        evm.StateDB->AddRefund(vars::SstoreResetGasEIP2200 - vars::ColdSloadCostEIP2929 -
                               vars::WarmStorageReadCostEIP2929);
      }
    }
    return cost + vars::WarmStorageReadCostEIP2929;
  };
}

gasFunc makeSelfdestructGasFn(bool refundsEnabled) {
  return [refundsEnabled](EVM& evm, Contract& contract, Stack& stack, Memory&, uint64_t) -> Result<uint64_t> {
    const common::Address beneficiary = ToAddress(stack.peek());
    const common::Address self = contract.Address();
    uint64_t gas = 0;
    if (!evm.StateDB->AddressInAccessList(beneficiary)) {
      evm.StateDB->AddAddressToAccessList(beneficiary);
      gas = vars::ColdAccountAccessCostEIP2929;
    }
    // The new-account fee applies only when the beneficiary is empty and a nonzero balance would
    // be moved to it.
    if (evm.StateDB->Empty(beneficiary) && !evm.StateDB->GetBalance(self).is_zero()) {
      gas += vars::CreateBySelfdestructGas;
    }
    // Checking HasSelfDestructed keeps a second SELFDESTRUCT of the same account from earning a
    // second refund.
    if (refundsEnabled && !evm.StateDB->HasSelfDestructed(self)) evm.StateDB->AddRefund(vars::SelfdestructRefundGas);
    return gas;
  };
}

gasFunc memoryCopierGas(size_t stackpos) {
  return [stackpos](EVM&, Contract&, Stack& stack, Memory& mem, uint64_t memorySize) -> Result<uint64_t> {
    ASSIGN_OR_RETURN(uint64_t gas, memoryGasCost(mem, memorySize));
    const uint256::Int& count = stack.Back(stackpos);
    // A byte count wider than 64 bits is an overflow before any word rounding.
    if (!uint256::IsUint64(count)) return Unexpected(ErrGasUintOverflow);
    // Example: 33 bytes round up to 2 words, costing 2·CopyGas on top of the memory fee.
    ASSIGN_OR_RETURN(uint64_t copyGas, CheckedMul(toWordSize(uint256::Uint64(count)), vars::CopyGas));
    return CheckedAdd(gas, copyGas);
  };
}

// The byte count is the third operand (destination, offset, size); EXTCODECOPY puts the address
// first, so its count is one place deeper.
const gasFunc gasCallDataCopy = memoryCopierGas(2);
const gasFunc gasCodeCopy = memoryCopierGas(2);
const gasFunc gasMcopy = memoryCopierGas(2);
const gasFunc gasExtCodeCopy = memoryCopierGas(3);
const gasFunc gasReturnDataCopy = memoryCopierGas(2);
const gasFunc gasCallEIP2929 = makeCallVariantGasCallEIP2929(gasCall);
const gasFunc gasDelegateCallEIP2929 = makeCallVariantGasCallEIP2929(gasDelegateCall);
const gasFunc gasStaticCallEIP2929 = makeCallVariantGasCallEIP2929(gasStaticCall);
const gasFunc gasCallCodeEIP2929 = makeCallVariantGasCallEIP2929(gasCallCode);
const gasFunc gasSelfdestructEIP2929 = makeSelfdestructGasFn(true);
const gasFunc gasSelfdestructEIP3529 = makeSelfdestructGasFn(false);
const gasFunc gasSStoreEIP2929 = makeGasSStoreFunc(vars::SstoreClearsScheduleRefundEIP2200);
const gasFunc gasSStoreEIP3529 = makeGasSStoreFunc(vars::SstoreClearsScheduleRefundEIP3529);

}  // namespace quenbar::vm
