// The flat snapshot as the world state sees it: a tree of layers keyed by
// state root, each answering account and slot reads by hashed key without
// touching the tries. This is only the seam; a state opened without a tree
// (the genesis computation) never reaches it.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/state_account.h"

namespace quenbar::snapshot {

// One layer: the state with root Root().
class Snapshot {
 public:
  virtual ~Snapshot() = default;

  [[nodiscard]] virtual common::Hash Root() const = 0;
  // The account under its hashed address; absent when the layer knows that
  // the account does not exist.
  [[nodiscard]] virtual Result<std::optional<types::SlimAccount>> Account(const common::Hash& hash) = 0;
  // The stored slot (an RLP string) under hashed account and slot keys; empty
  // when the slot does not exist.
  [[nodiscard]] virtual Result<common::Bytes> Storage(const common::Hash& accountHash,
                                                      const common::Hash& storageHash) = 0;
};

// The slots of one account in ascending slot-hash order.
class StorageIterator {
 public:
  virtual ~StorageIterator() = default;

  virtual bool Next() = 0;
  [[nodiscard]] virtual common::Hash Hash() const = 0;
  // The stored slot; valid until the next step.
  [[nodiscard]] virtual common::BytesView Slot() const = 0;
  [[nodiscard]] virtual Result<void> Error() const = 0;
  virtual void Release() = 0;
};

// Hashed account to stored value; an empty value is a deletion.
using AccountData = std::unordered_map<common::Hash, common::Bytes>;
using StorageData = std::unordered_map<common::Hash, std::unordered_map<common::Hash, common::Bytes>>;

class Tree {
 public:
  virtual ~Tree() = default;

  // The layer of the state with this root, or null.
  [[nodiscard]] virtual std::shared_ptr<snapshot::Snapshot> Snapshot(const common::Hash& root) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<snapshot::StorageIterator>> StorageIterator(
      const common::Hash& root, const common::Hash& account, const common::Hash& seek) = 0;
  // Adds the layer `root` on top of `parent` with the destructed accounts and
  // the written accounts and slots of one block.
  virtual Result<void> Update(const common::Hash& root, const common::Hash& parent,
                              const std::unordered_set<common::Hash>& destructs, const AccountData& accounts,
                              const StorageData& storages) = 0;
  // Keeps at most `layers` diff layers below `root`.
  virtual Result<void> Cap(const common::Hash& root, int layers) = 0;
};

}  // namespace quenbar::snapshot
