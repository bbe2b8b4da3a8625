// The iterators of single layers. A diff iterator walks the layer's sorted
// key list, which is built once and never changed, so it holds no lock
// between calls; it reads values under the layer's read lock and stops for
// good once the layer went stale. A disk iterator walks the store under the
// snapshot prefixes.
#include <algorithm>
#include <array>
#include <mutex>

#include "core/rawdb/schema.h"
#include "core/state/snapshot/iterator.h"

namespace quenbar::snapshot {

namespace {

// Fields shared by both diff iterators.
class DiffIteratorBase : public LayerIterator {
 public:
  DiffIteratorBase(std::shared_ptr<diffLayer> layer, std::shared_ptr<const std::vector<common::Hash>> keys,
                   const common::Hash& seek)
      : layer_(std::move(layer)), keys_(std::move(keys)) {
    if (keys_) pos_ = static_cast<size_t>(std::lower_bound(keys_->begin(), keys_->end(), seek) - keys_->begin());
  }

  bool Next() override {
    if (fail_) common::Fatalf("called Next of failed iterator: {}", fail_->Message());
    if (!keys_ || pos_ == keys_->size()) return false;
    if (layer_->Stale()) {
      fail_ = common::Error(ErrSnapshotStale);
      pos_ = keys_->size();
      return false;
    }
    cur_ = (*keys_)[pos_++];
    return true;
  }
  [[nodiscard]] Result<void> Error() const override {
    if (fail_) return Unexpected(*fail_);
    return {};
  }
  [[nodiscard]] common::Hash Hash() const override { return cur_; }
  void Release() override {}

 protected:
  // A layer merged into by its child handed its maps to the merged layer:
  // a key missing from them then means staleness, not a broken list.
  bool goneStale() const { return layer_->Stale(); }

  void checkStale() {
    if (layer_->Stale()) {
      fail_ = common::Error(ErrSnapshotStale);
      if (keys_) pos_ = keys_->size();
    }
  }

  std::shared_ptr<diffLayer> layer_;
  std::shared_ptr<const std::vector<common::Hash>> keys_;
  size_t pos_ = 0;
  common::Hash cur_;
  std::optional<common::Error> fail_;
};

}  // namespace

class diffAccountIterator final : public DiffIteratorBase {
 public:
  using DiffIteratorBase::DiffIteratorBase;

  std::optional<common::Bytes> Value() override {
    std::optional<common::Bytes> value(std::in_place);
    if (!ReadValue(*value)) value.reset();
    return value;
  }
  bool ReadValue(common::Bytes& out) override {
    bool present = false;
    {
      std::shared_lock lock(layer_->lock_);
      auto it = layer_->accountData_.find(cur_);
      if (it != layer_->accountData_.end()) {
        out.assign(it->second.begin(), it->second.end());
        present = true;
      } else if (!layer_->destructSet_.contains(cur_) && !goneStale()) {
        common::Fatalf("iterator referenced non-existent account: {:x}", cur_);
      }
    }
    checkStale();
    return present;
  }
};

class diffStorageIterator final : public DiffIteratorBase {
 public:
  diffStorageIterator(std::shared_ptr<diffLayer> layer, std::shared_ptr<const std::vector<common::Hash>> keys,
                      const common::Hash& account, const common::Hash& seek)
      : DiffIteratorBase(std::move(layer), std::move(keys), seek), account_(account) {}

  std::optional<common::Bytes> Value() override {
    std::optional<common::Bytes> value(std::in_place);
    if (!ReadValue(*value)) value.reset();
    return value;
  }
  bool ReadValue(common::Bytes& out) override {
    bool present = false;
    {
      std::shared_lock lock(layer_->lock_);
      auto it = layer_->storageData_.find(account_);
      if (it == layer_->storageData_.end()) {
        if (!goneStale()) common::Fatalf("iterator referenced non-existent account storage: {:x}", account_);
      } else if (auto jt = it->second.find(cur_); jt != it->second.end()) {
        out.assign(jt->second.begin(), jt->second.end());
        present = true;
      } else if (!goneStale()) {
        common::Fatalf("iterator referenced non-existent storage slot: {:x}", cur_);
      }
    }
    checkStale();
    return present;
  }

 private:
  common::Hash account_;
};

namespace {

// Entries of one key length under a prefix; keys of other lengths that share
// the prefix are skipped.
class DiskIterator final : public LayerIterator {
 public:
  DiskIterator(std::unique_ptr<ethdb::Iterator> it, size_t keyLength) : it_(std::move(it)), keyLength_(keyLength) {}
  ~DiskIterator() override { Release(); }

  bool Next() override {
    if (!it_) return false;
    while (true) {
      if (!it_->Next()) {
        // Keep the store's verdict: an iteration that stopped on a failure
        // must still report it after the store iterator is gone.
        if (auto r = it_->Error(); !r) err_ = std::move(r).error();
        Release();
        return false;
      }
      if (it_->Key()->size() == keyLength_) return true;
    }
  }
  [[nodiscard]] Result<void> Error() const override {
    if (err_) return Unexpected(*err_);
    if (!it_) return {};
    return it_->Error();
  }
  [[nodiscard]] common::Hash Hash() const override { return common::BytesToHash(*it_->Key()); }
  std::optional<common::Bytes> Value() override {
    common::BytesView v = *it_->Value();
    return common::Bytes(v.begin(), v.end());
  }
  bool ReadValue(common::Bytes& out) override {
    common::BytesView v = *it_->Value();
    out.assign(v.begin(), v.end());
    return true;
  }
  void Release() override {
    if (it_) {
      it_->Release();
      it_.reset();
    }
  }

 private:
  std::unique_ptr<ethdb::Iterator> it_;
  size_t keyLength_;
  std::optional<common::Error> err_;
};

}  // namespace

std::unique_ptr<LayerIterator> diffLayer::AccountIterator(const common::Hash& seek) {
  return std::make_unique<diffAccountIterator>(shared_from_this(), AccountList(), seek);
}

std::pair<std::unique_ptr<LayerIterator>, bool> diffLayer::StorageIterator(const common::Hash& account,
                                                                           const common::Hash& seek) {
  auto [list, destructed] = StorageList(account);
  return {std::make_unique<diffStorageIterator>(shared_from_this(), std::move(list), account, seek), destructed};
}

std::unique_ptr<LayerIterator> diskLayer::AccountIterator(const common::Hash& seek) {
  common::Bytes prefix(rawdb::SnapshotAccountPrefix.begin(), rawdb::SnapshotAccountPrefix.end());
  return std::make_unique<DiskIterator>(diskdb_->NewIterator(prefix, common::TrimRightZeroes(seek.View())),
                                        prefix.size() + common::HashLength);
}

std::pair<std::unique_ptr<LayerIterator>, bool> diskLayer::StorageIterator(const common::Hash& account,
                                                                           const common::Hash& seek) {
  // Opened once per account by a storage walk: the prefix stays on the stack.
  std::array<uint8_t, 1 + common::HashLength> prefix;
  static_assert(rawdb::SnapshotStoragePrefix.size() == 1);
  prefix[0] = static_cast<uint8_t>(rawdb::SnapshotStoragePrefix[0]);
  std::copy(account.b.begin(), account.b.end(), prefix.begin() + 1);
  auto it = std::make_unique<DiskIterator>(diskdb_->NewIterator(prefix, common::TrimRightZeroes(seek.View())),
                                           prefix.size() + common::HashLength);
  return {std::move(it), false};
}

void holdableIterator::Hold() {
  auto key = it_->Key();
  if (!key) return;
  key_ = common::Bytes(key->begin(), key->end());
  auto val = it_->Value();
  val_ = common::Bytes(val->begin(), val->end());
  atHeld_ = false;
}

bool holdableIterator::Next() {
  if (!atHeld_ && key_) {
    atHeld_ = true;
    return true;
  }
  if (atHeld_) {
    atHeld_ = false;
    key_.reset();
    val_.reset();
  }
  return it_->Next();
}

std::optional<common::BytesView> holdableIterator::Key() const {
  if (key_) return common::BytesView(*key_);
  return it_->Key();
}

std::optional<common::BytesView> holdableIterator::Value() const {
  if (val_) return common::BytesView(*val_);
  return it_->Value();
}

void holdableIterator::Release() {
  atHeld_ = false;
  key_.reset();
  val_.reset();
  it_->Release();
}

}  // namespace quenbar::snapshot
