// What the front end needs of every node database backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/display.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::trienode {
class MergedNodeSet;
}
namespace quenbar::triestate {
class Set;
}

namespace quenbar::triedb {

class backend {
 public:
  virtual ~backend() = default;
  virtual Result<void> Close() = 0;
  // Writes the state `root` into the store.
  virtual Result<void> Commit(const common::Hash& root, bool report) = 0;
  // Whether the store holds the state `genesisRoot`.
  [[nodiscard]] virtual bool Initialized(const common::Hash& genesisRoot) const = 0;
  // "hash" or "path".
  [[nodiscard]] virtual std::string_view Scheme() const = 0;
  // Memory held by diff layers, and by the dirty nodes of the bottom layer.
  [[nodiscard]] virtual std::pair<common::StorageSize, common::StorageSize> Size() const = 0;
  // Takes the nodes of the transition from `parent` to `root`.
  virtual Result<void> Update(const common::Hash& root, const common::Hash& parent, uint64_t block,
                              const trienode::MergedNodeSet& nodes,
                              const std::shared_ptr<triestate::Set>& states) = 0;
  // The same for sets the caller gives up, which the backend may take apart.
  virtual Result<void> Update(const common::Hash& root, const common::Hash& parent, uint64_t block,
                              trienode::MergedNodeSet&& nodes, const std::shared_ptr<triestate::Set>& states) {
    return Update(root, parent, block, static_cast<const trienode::MergedNodeSet&>(nodes), states);
  }
};

}  // namespace quenbar::triedb
