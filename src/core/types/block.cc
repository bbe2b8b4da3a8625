/*
 * Builds blocks and serves their cached hash. NewBlock fills a copied header's transaction,
 * receipt and uncle hashes (and the bloom when there are receipts), then wraps the header, the
 * transactions and copies of the uncles in shared read-only holders. Copies of a block, and blocks
 * made by WithWithdrawals, share those holders. The hash cache is an atomic shared pointer, and an
 * atomic member cannot be copied by defaulted members, so copy and assignment are written out.
 */
#include "core/types/block.h"

namespace quenbar::types {

// Copying the cached pointer lets the copy skip recomputing the hash; the pointee is const, so
// neither block can change it.
Block::Block(const Block& o)
    : header_(o.header_),
      uncles_(o.uncles_),
      transactions_(o.transactions_),
      withdrawals_(o.withdrawals_),
      certificate_(o.certificate_),
      hash_(o.hash_.load()) {}

Block& Block::operator=(const Block& o) {
  if (this == &o) return *this;
  header_ = o.header_;
  uncles_ = o.uncles_;
  transactions_ = o.transactions_;
  withdrawals_ = o.withdrawals_;
  certificate_ = o.certificate_;
  hash_.store(o.hash_.load());
  return *this;
}

common::Hash Block::Hash() const {
  // An empty cache means no call has stored a hash yet; the hash is then computed from the header
  // and stored for later calls.
  if (auto cached = hash_.load()) return *cached;
  auto h = std::make_shared<const common::Hash>(header_->Hash());
  hash_.store(h);
  return *h;
}

Block Block::WithWithdrawals(const std::optional<Withdrawals>& withdrawals) const {
  // hash_ is left empty here: the new block computes its hash on first use, and it gets the same
  // value because the header is shared.
  Block b;
  b.header_ = header_;
  b.uncles_ = uncles_;
  b.transactions_ = transactions_;
  b.certificate_ = certificate_;
  b.withdrawals_ = withdrawals;  // a new list; the records are shared
  return b;
}

namespace {
// The uncle list as one RLP list of header encodings.
struct UncleList {
  const std::vector<Header>& uncles;
  Result<void> EncodeRLP(rlp::EncoderBuffer& w) const {
    size_t l = w.List();
    for (const auto& u : uncles) RETURN_IF_ERROR(u.EncodeRLP(w));
    w.ListEnd(l);
    return {};
  }
};
}  // namespace

common::Hash CalcUncleHash(const std::vector<Header>& uncles) { return rlpHash(UncleList{uncles}); }

Block NewBlock(const Header& header, const Transactions& txs, const std::vector<Header>& uncles,
               const Receipts& receipts, TrieHasher* hasher) {
  Header h = CopyHeader(header);
  // The check comes before any DeriveSha, so a missing hasher stops the process with this message
  // instead of being dereferenced.
  if ((!txs.empty() || !receipts.empty()) && hasher == nullptr) {
    common::Fatal("types: NewBlock needs a list hasher for transactions or receipts");
  }
  h.TxHash = txs.empty() ? EmptyTxsHash : DeriveSha(txs, *hasher);
  if (receipts.empty()) {
    h.ReceiptHash = EmptyReceiptsHash;  // the bloom stays as given
  } else {
    h.ReceiptHash = DeriveSha(receipts, *hasher);
    h.Bloom = CreateBloom(receipts);
  }

  Block b;
  b.transactions_ = std::make_shared<const Transactions>(txs);
  // An empty uncle list still gets an empty holder, so uncles() can dereference uncles_ without a
  // check.
  if (uncles.empty()) {
    h.UncleHash = EmptyUncleHash;
    b.uncles_ = std::make_shared<const std::vector<Header>>();
  } else {
    h.UncleHash = CalcUncleHash(uncles);
    std::vector<Header> copies;
    copies.reserve(uncles.size());
    for (const auto& u : uncles) copies.push_back(CopyHeader(u));
    b.uncles_ = std::make_shared<const std::vector<Header>>(std::move(copies));
  }
  b.header_ = std::make_shared<const Header>(std::move(h));
  return b;
}

}  // namespace quenbar::types
