// The world-state operations that execution rules need (balances, code,
// storage, refunds, logs, the access list of EIP-2929/2930 and the transient
// storage of EIP-1153). The world state (state::StateDB) implements it.
//
// Storage keys and values are 32-byte hashes; amounts are 256-bit unsigned
// integers. Values handed out by reference belong to the state: callers must
// not keep them past the next change of the same account.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "common/types.h"
#include "core/types/access_list.h"
#include "core/types/log.h"
#include "uint256/uint256.h"

namespace quenbar::vm {

class StateDB {
 public:
  virtual ~StateDB() = default;

  virtual void AddAddressToAccessList(const common::Address& addr) = 0;
  virtual void AddBalance(const common::Address& addr, const uint256::Int& amount) = 0;
  // The state fills in the transaction fields of the log and keeps it.
  virtual void AddLog(std::shared_ptr<types::Log> log) = 0;
  virtual void AddPreimage(const common::Hash& hash, common::BytesView preimage) = 0;
  virtual void AddRefund(uint64_t gas) = 0;
  virtual void AddSlotToAccessList(const common::Address& addr, const common::Hash& slot) = 0;
  [[nodiscard]] virtual bool AddressInAccessList(const common::Address& addr) const = 0;
  virtual void CreateAccount(const common::Address& addr) = 0;
  [[nodiscard]] virtual bool Empty(const common::Address& addr) = 0;
  [[nodiscard]] virtual bool Exist(const common::Address& addr) = 0;
  // The account's balance itself (a shared zero for a missing account).
  [[nodiscard]] virtual uint256::Int GetBalance(const common::Address& addr) = 0;
  [[nodiscard]] virtual common::Bytes GetCode(const common::Address& addr) = 0;
  [[nodiscard]] virtual common::Hash GetCodeHash(const common::Address& addr) = 0;
  [[nodiscard]] virtual int GetCodeSize(const common::Address& addr) = 0;
  [[nodiscard]] virtual common::Hash GetCommittedState(const common::Address& addr, const common::Hash& key) = 0;
  [[nodiscard]] virtual uint64_t GetNonce(const common::Address& addr) = 0;
  [[nodiscard]] virtual uint64_t GetRefund() const = 0;
  [[nodiscard]] virtual common::Hash GetState(const common::Address& addr, const common::Hash& key) = 0;
  [[nodiscard]] virtual common::Hash GetTransientState(const common::Address& addr, const common::Hash& key) const = 0;
  [[nodiscard]] virtual bool HasSelfDestructed(const common::Address& addr) = 0;
  // `dst` is absent (null) for a contract creation.
  virtual void Prepare(bool eip2930, bool eip3651, const common::Address& sender, const common::Address& coinbase,
                       const common::Address* dst, std::span<const common::Address> precompiles,
                       const types::AccessList& list) = 0;
  virtual void RevertToSnapshot(int revid) = 0;
  virtual void SelfDestruct(const common::Address& addr) = 0;
  virtual void Selfdestruct6780(const common::Address& addr) = 0;
  virtual void SetCode(const common::Address& addr, common::BytesView code) = 0;
  virtual void SetNonce(const common::Address& addr, uint64_t nonce) = 0;
  virtual void SetState(const common::Address& addr, const common::Hash& key, const common::Hash& value) = 0;
  virtual void SetTransientState(const common::Address& addr, const common::Hash& key, const common::Hash& value) = 0;
  // (address present, slot present).
  [[nodiscard]] virtual std::pair<bool, bool> SlotInAccessList(const common::Address& addr,
                                                               const common::Hash& slot) const = 0;
  [[nodiscard]] virtual int Snapshot() = 0;
  virtual void SubBalance(const common::Address& addr, const uint256::Int& amount) = 0;
  virtual void SubRefund(uint64_t gas) = 0;
};

}  // namespace quenbar::vm
