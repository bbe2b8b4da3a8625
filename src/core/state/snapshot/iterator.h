// Iterators of the single layers, the merged iterator over all layers of a
// root, and the holdable store iterator of generation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/state/snapshot/layers.h"

namespace quenbar::snapshot {

// One layer's entries in ascending hash order. The value is absent for an
// entry that the layer records as deleted.
class LayerIterator {
 public:
  virtual ~LayerIterator() = default;

  virtual bool Next() = 0;
  [[nodiscard]] virtual Result<void> Error() const = 0;
  [[nodiscard]] virtual common::Hash Hash() const = 0;
  // Reads the current value (a copy); may set the iterator's error.
  [[nodiscard]] virtual std::optional<common::Bytes> Value() = 0;
  // Value into `out`, reusing its storage; false for an absent value (`out`
  // is then unspecified). The merged iterator reads every entry this way.
  virtual bool ReadValue(common::Bytes& out) {
    std::optional<common::Bytes> v = Value();
    if (!v) return false;
    out = std::move(*v);
    return true;
  }
  virtual void Release() = 0;
};

// Walks a root's layers at once: each hash once, with the newest layer's
// value, without the entries the newest holder deleted. Made by the tree.
class fastIterator final : public AccountIterator, public StorageIterator {
 public:
  // "unknown snapshot: %x" when the tree has no layer for root.
  [[nodiscard]] static Result<std::unique_ptr<fastIterator>> New(Tree& tree, const common::Hash& root,
                                                                 const common::Hash& account,
                                                                 const common::Hash& seek, bool accountMode);

  bool Next() override;
  [[nodiscard]] Result<void> Error() const override;
  [[nodiscard]] common::Hash Hash() const override;
  [[nodiscard]] common::BytesView Account() const override { return cur_; }
  [[nodiscard]] common::BytesView Slot() const override { return cur_; }
  void Release() override;
  // "[p=<priority> v=<first hash byte>] " per live iterator, then a line break.
  void Debug() const;

 private:
  struct weightedIterator {
    std::unique_ptr<LayerIterator> it;
    int priority;
    // Hash order, the newer layer first on equal hashes.
    [[nodiscard]] int Cmp(const weightedIterator& o) const;
  };

  fastIterator() = default;
  void init();
  bool next(size_t idx);
  void move(size_t from, size_t to);
  // Reads the front value; false with fail_ set on an error.
  bool readFront(bool& present);

  std::vector<weightedIterator> iterators_;
  common::Bytes cur_;
  bool initiated_ = false;
  std::optional<common::Error> fail_;
};

// A store iterator that can put its current element back: after Hold, the
// next Next serves the held element again.
class holdableIterator final : public ethdb::Iterator {
 public:
  explicit holdableIterator(std::unique_ptr<ethdb::Iterator> it) : it_(std::move(it)) {}

  void Hold();
  bool Next() override;
  [[nodiscard]] std::optional<common::BytesView> Key() const override;
  [[nodiscard]] std::optional<common::BytesView> Value() const override;
  [[nodiscard]] Result<void> Error() const override { return it_->Error(); }
  void Release() override;

 private:
  std::unique_ptr<ethdb::Iterator> it_;
  std::optional<common::Bytes> key_, val_;
  bool atHeld_ = false;
};

}  // namespace quenbar::snapshot
