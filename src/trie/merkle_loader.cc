/*
 * Adapts trie::Trie to the triestate::Trie interface so a state revert can open account and
 * storage tries through MerkleLoader. Each call forwards to the wrapped trie, and Commit repacks
 * the returned root and node set into triestate::Committed.
 */
#include "trie/merkle_loader.h"

#include "trie/trie.h"

namespace quenbar::trie {

namespace {

class MerkleTrie final : public triestate::Trie {
 public:
  explicit MerkleTrie(trie::Trie t) : t_(std::move(t)) {}
  Result<std::optional<common::Bytes>> Get(common::BytesView key) override { return t_.Get(key); }
  Result<void> Update(common::BytesView key, common::BytesView value) override { return t_.Update(key, value); }
  Result<void> Delete(common::BytesView key) override { return t_.Delete(key); }
  Result<triestate::Committed> Commit(bool collectLeaf) override {
    ASSIGN_OR_RETURN(CommitResult c, t_.Commit(collectLeaf));
    return triestate::Committed{c.root, std::move(c.nodes)};
  }

 private:
  trie::Trie t_;
};

// When Trie::New fails its error is returned and no wrapper is made. The database pointer is
// handed on, so it must outlive the opened trie.
Result<std::unique_ptr<triestate::Trie>> Open(const ID& id, database::Database* db) {
  ASSIGN_OR_RETURN(Trie t, Trie::New(id, db));
  return std::unique_ptr<triestate::Trie>(std::make_unique<MerkleTrie>(std::move(t)));
}

}  // namespace

Result<std::unique_ptr<triestate::Trie>> MerkleLoader::OpenTrie(const common::Hash& root) {
  return Open(TrieID(root), db_);
}

Result<std::unique_ptr<triestate::Trie>> MerkleLoader::OpenStorageTrie(const common::Hash& stateRoot,
                                                                       const common::Hash& owner,
                                                                       const common::Hash& root) {
  // A storage trie is identified by the state root, the owning account hash and its own root.
  return Open(StorageTrieID(stateRoot, owner, root), db_);
}

}  // namespace quenbar::trie
