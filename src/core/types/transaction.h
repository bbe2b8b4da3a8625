// Transactions as far as this build carries them: the signer interface, the
// envelope's sender cell and the sender cache on it. The payload types, the
// encodings and the concrete signers come with the transaction types; no
// road of this program makes a transaction.
#pragma once

#include <atomic>
#include <memory>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::types {

inline constexpr ErrorKind ErrTxTypeNotSupported{"transaction type not supported"};

class Transaction;

// The R, S and V values a signature gives for a transaction.
struct SignatureValuesT {
  big::Int R, S, V;
};

// One family of signature rules. Signers hold no mutable state and are
// shared between threads.
class Signer {
 public:
  virtual ~Signer() = default;
  // The signer's chain ID, or nullptr for the signers without one.
  [[nodiscard]] virtual const big::Int* ChainID() const = 0;
  // A test of kind and chain ID, not of behaviour.
  [[nodiscard]] virtual bool Equal(const Signer& other) const = 0;
  // The hash the sender signs.
  [[nodiscard]] virtual common::Hash Hash(const Transaction& tx) const = 0;
  // Recovers the sender.
  [[nodiscard]] virtual Result<common::Address> Sender(const Transaction& tx) const = 0;
  // The values a 65-byte signature gives for tx.
  [[nodiscard]] virtual Result<SignatureValuesT> SignatureValues(const Transaction& tx,
                                                                 common::BytesView sig) const = 0;
};

// The sender cache record: the signer used and the sender it recovered.
struct sigCache {
  std::shared_ptr<const Signer> signer;
  common::Address from;
};

class Transaction {
 public:
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  friend Result<common::Address> Sender(const std::shared_ptr<const Signer>& signer, const Transaction& tx);

  // The sender cell, read and replaced as a whole record: several threads
  // may recover the same transaction, and the last store wins.
  mutable std::atomic<std::shared_ptr<const sigCache>> from_;
};

// The sender of tx. A record cached by a signer that calls the given one
// Equal answers at once; otherwise the signer recovers the sender and, on
// success, the record is replaced. Errors are never cached.
[[nodiscard]] Result<common::Address> Sender(const std::shared_ptr<const Signer>& signer, const Transaction& tx);

}  // namespace quenbar::types
