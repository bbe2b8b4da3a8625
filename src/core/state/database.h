// The world state's road to stored data: the interface state::Database, which
// opens the account trie and storage tries of a state and serves contract
// code, and state::Trie, the operations the state needs of a trie. The one
// implementation, made by NewDatabaseWithConfig or NewDatabaseWithNodeDB,
// opens Merkle Patricia state tries over a trie node database and caches
// code twice: whole code under a byte budget and code lengths under an entry
// budget, so a size query answered from the size cache never loads code.
#pragma once

#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/state/storage.h"
#include "core/types/state_account.h"
#include "trie/iterator.h"
#include "trie/trienode/node.h"

namespace quenbar::ethdb {
class Database;
class KeyValueStore;
class KeyValueWriter;
}  // namespace quenbar::ethdb
namespace quenbar::triedb {
class Database;
struct Config;
}  // namespace quenbar::triedb

namespace quenbar::state {

// The root of a committed trie and its changed nodes (null when nothing
// changed).
struct TrieCommit {
  common::Hash root;
  std::shared_ptr<trienode::NodeSet> nodes;
};

// An account trie or a storage trie.
class Trie {
 public:
  virtual ~Trie() = default;

  // Commits the trie into a node set; with `collectLeaf` the set also holds
  // every leaf value. The trie refuses further use afterwards.
  [[nodiscard]] virtual Result<TrieCommit> Commit(bool collectLeaf) = 0;
  [[nodiscard]] virtual Result<void> DeleteAccount(const common::Address& address) = 0;
  [[nodiscard]] virtual Result<void> DeleteStorage(const common::Address& address, common::BytesView key) = 0;
  // Absent when the trie holds no such account.
  [[nodiscard]] virtual Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address) = 0;
  // The preimage of a hashed key; empty when none is recorded.
  [[nodiscard]] virtual common::Bytes GetKey(common::BytesView hashedKey) = 0;
  // The slot's content without its RLP string header; empty when absent.
  [[nodiscard]] virtual Result<common::Bytes> GetStorage(const common::Address& address, common::BytesView key) = 0;
  // GetAccount and GetStorage for a caller that already holds the
  // Keccak-256 of the address or of the slot key, which a trie keyed by
  // that hash need not compute again.
  [[nodiscard]] virtual Result<std::optional<types::StateAccount>> GetAccountHashed(
      const common::Address& address, const common::Hash& /*addressHash*/) {
    return GetAccount(address);
  }
  [[nodiscard]] virtual Result<common::Bytes> GetStorageHashed(const common::Address& address, common::BytesView key,
                                                              const common::Hash& /*keyHash*/) {
    return GetStorage(address, key);
  }
  [[nodiscard]] virtual common::Hash Hash() = 0;
  // A node iterator from `startKey`, a position in the hashed key space;
  // refused once the trie is committed.
  [[nodiscard]] virtual Result<trie::NodeIterator> NodeIterator(common::BytesView startKey) = 0;
  // Writes the Merkle proof of a hashed key into `proof`.
  [[nodiscard]] virtual Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof) = 0;
  [[nodiscard]] virtual Result<void> UpdateAccount(const common::Address& address,
                                                   const types::StateAccount& account) = 0;
  // Hands code to a trie that stores it; the Merkle trie ignores it.
  [[nodiscard]] virtual Result<void> UpdateContractCode(const common::Address& address, const common::Hash& codeHash,
                                                        common::BytesView code) = 0;
  // Stores `value` as an RLP string.
  [[nodiscard]] virtual Result<void> UpdateStorage(const common::Address& address, common::BytesView key,
                                                   common::BytesView value) = 0;
  // UpdateAccount and UpdateStorage for a caller that already holds the
  // Keccak-256 of the address or of the slot key, which a trie keyed by
  // that hash need not compute again.
  [[nodiscard]] virtual Result<void> UpdateAccountHashed(const common::Address& address,
                                                         const common::Hash& /*addressHash*/,
                                                         const types::StateAccount& account) {
    return UpdateAccount(address, account);
  }
  [[nodiscard]] virtual Result<void> UpdateStorageHashed(const common::Address& address, common::BytesView key,
                                                         const common::Hash& /*keyHash*/, common::BytesView value) {
    return UpdateStorage(address, key, value);
  }
  // From here to the commit, writes keep no key preimages that the node
  // database would drop: for a caller that commits before it reads keys
  // back. A trie that keeps none ignores this.
  virtual void SkipUnkeptPreimages() {}
};

class Database {
 public:
  virtual ~Database() = default;

  // The code under its hash; "not found" when nothing is stored. The
  // address is not used.
  [[nodiscard]] virtual Result<Code> ContractCode(const common::Address& address, const common::Hash& codeHash) = 0;
  [[nodiscard]] virtual Result<int> ContractCodeSize(const common::Address& address,
                                                     const common::Hash& codeHash) = 0;
  // An independent copy of a trie this database opened. A Verkle storage
  // trie is its account trie and has no copy of its own: it is opened again
  // over the copied account trie (copying it stops the process).
  [[nodiscard]] virtual std::unique_ptr<Trie> CopyTrie(const Trie& t) = 0;
  [[nodiscard]] virtual ethdb::KeyValueStore& DiskDB() = 0;
  // The storage trie of `address` with root `root` in the state `stateRoot`;
  // `self` is that state's account trie.
  [[nodiscard]] virtual Result<std::unique_ptr<Trie>> OpenStorageTrie(const common::Hash& stateRoot,
                                                                      const common::Address& address,
                                                                      const common::Hash& root, Trie* self) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Trie>> OpenTrie(const common::Hash& root) = 0;
  [[nodiscard]] virtual triedb::Database& TrieDB() = 0;
};

// The caching database over `db` (which must outlive it) with a new trie
// node database of the given configuration (absent: the hash-keyed scheme
// without preimages or clean cache).
[[nodiscard]] std::shared_ptr<Database> NewDatabaseWithConfig(ethdb::Database& db, const triedb::Config* config);
// The same over an open trie node database.
[[nodiscard]] std::shared_ptr<Database> NewDatabaseWithNodeDB(ethdb::Database& db,
                                                              std::shared_ptr<triedb::Database> triedb);

}  // namespace quenbar::state
