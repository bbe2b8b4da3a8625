// The loader through which a state revert (triestate::Apply) opens Merkle
// Patricia tries over a node database.
#pragma once

#include <memory>

#include "trie/triestate/apply.h"
#include "triedb/database/database.h"

namespace quenbar::trie {

class MerkleLoader final : public triestate::TrieLoader {
 public:
  // `db` must outlive the loader and the tries it opens.
  explicit MerkleLoader(database::Database* db) : db_(db) {}

  Result<std::unique_ptr<triestate::Trie>> OpenTrie(const common::Hash& root) override;
  Result<std::unique_ptr<triestate::Trie>> OpenStorageTrie(const common::Hash& stateRoot, const common::Hash& owner,
                                                           const common::Hash& root) override;

 private:
  database::Database* db_;
};

[[nodiscard]] inline MerkleLoader NewMerkleLoader(database::Database* db) { return MerkleLoader(db); }

}  // namespace quenbar::trie
