// Undoing one state transition: the tries of the post-transition state are
// opened, every changed account and slot gets back the value it had before,
// and the result must hash to the pre-transition root.
//
// The tries are reached through two small interfaces, so that this package
// does not depend on a trie implementation: trie::MerkleLoader serves the
// Merkle Patricia tries.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "trie/triestate/state.h"
#include "trie/trienode/node.h"

namespace quenbar::triestate {

// A root and the node set of a committed trie (null when nothing changed).
struct Committed {
  common::Hash root;
  std::shared_ptr<trienode::NodeSet> nodes;
};

// The trie operations a revert needs; keys are trie keys (already hashed).
class Trie {
 public:
  virtual ~Trie() = default;
  [[nodiscard]] virtual Result<std::optional<common::Bytes>> Get(common::BytesView key) = 0;
  [[nodiscard]] virtual Result<void> Update(common::BytesView key, common::BytesView value) = 0;
  [[nodiscard]] virtual Result<void> Delete(common::BytesView key) = 0;
  [[nodiscard]] virtual Result<Committed> Commit(bool collectLeaf) = 0;
};

class TrieLoader {
 public:
  virtual ~TrieLoader() = default;
  // The account trie of the state with `root`.
  [[nodiscard]] virtual Result<std::unique_ptr<Trie>> OpenTrie(const common::Hash& root) = 0;
  // The storage trie of `owner` with `root`, read through that state's nodes.
  [[nodiscard]] virtual Result<std::unique_ptr<Trie>> OpenStorageTrie(const common::Hash& stateRoot,
                                                                     const common::Hash& owner,
                                                                     const common::Hash& root) = 0;
};

// Owner (zero for the account trie) to the nodes of that trie, by path.
using FlatNodes = std::unordered_map<common::Hash, std::shared_ptr<trienode::NodeMap>>;

// Reverts the transition from prevRoot to postRoot whose overwritten values
// are `accounts` and `storages` (a Set's maps), returning the trie nodes of
// the reverted state. Every failure returns no nodes; the tries opened are
// the revert's own, so nothing is changed anywhere.
[[nodiscard]] Result<FlatNodes> Apply(const common::Hash& prevRoot, const common::Hash& postRoot,
                                      const Set::AccountMap& accounts, const Set::StorageMap& storages,
                                      TrieLoader& loader);

}  // namespace quenbar::triestate
