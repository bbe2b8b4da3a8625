// The block: a header with its transactions, uncles and withdrawals, and the
// cached block hash (Keccak-256 of the header's RLP encoding). A block is
// immutable once built; operations that change one return a new block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/types.h"
#include "core/types/hashes.h"
#include "core/types/header.h"
#include "core/types/receipt.h"
#include "core/types/transaction.h"

namespace quenbar::types {


// A validator withdrawal (EIP-4895).
struct Withdrawal {
  uint64_t Index = 0;
  uint64_t Validator = 0;
  common::Address Address;
  uint64_t Amount = 0;

  bool operator==(const Withdrawal&) const = default;
};
using Withdrawals = std::vector<std::shared_ptr<Withdrawal>>;

class Block {
 public:
  [[nodiscard]] const Header& header() const noexcept { return *header_; }
  [[nodiscard]] const std::vector<Header>& uncles() const noexcept { return *uncles_; }
  [[nodiscard]] const Transactions& transactions() const noexcept { return *transactions_; }
  // Absent unless set by WithWithdrawals.
  [[nodiscard]] const std::optional<Withdrawals>& withdrawals() const noexcept { return withdrawals_; }

  // The header hash, computed on the first call and then served from the
  // cache; safe to call from several threads.
  [[nodiscard]] common::Hash Hash() const;
  // A new block sharing this one's header, uncles, transactions and
  // certificate, holding its own copy of `withdrawals` (absent stays absent).
  [[nodiscard]] Block WithWithdrawals(const std::optional<Withdrawals>& withdrawals) const;

  Block(const Block& o);
  Block& operator=(const Block& o);

 private:
  friend Block NewBlock(const Header&, const Transactions&, const std::vector<Header>&, const Receipts&,
                        TrieHasher*);
  Block() = default;

  // Shared with the blocks made by WithWithdrawals; never changed after NewBlock.
  std::shared_ptr<const Header> header_;
  std::shared_ptr<const std::vector<Header>> uncles_;
  std::shared_ptr<const Transactions> transactions_;
  std::optional<Withdrawals> withdrawals_;
  std::shared_ptr<const common::Bytes> certificate_;  // PUoW certificate; nothing fills it here
  // Empty until the first Hash; two threads that race store equal values.
  mutable std::atomic<std::shared_ptr<const common::Hash>> hash_;
};

// A block over a copy of `header` with its list hashes filled in: the empty
// hashes for empty lists, else the list roots by `hasher`, which must be given
// when the transaction or receipt list is non-empty (the bloom then becomes
// the receipts' filter). Uncles are copied; the transactions are shared;
// the receipts are not kept.
[[nodiscard]] Block NewBlock(const Header& header, const Transactions& txs, const std::vector<Header>& uncles,
                             const Receipts& receipts, TrieHasher* hasher);

// The hash of the RLP list of the uncle headers.
[[nodiscard]] common::Hash CalcUncleHash(const std::vector<Header>& uncles);

}  // namespace quenbar::types
