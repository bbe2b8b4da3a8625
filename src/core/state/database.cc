/*
 * Implements the caching state database and the adapters that present concrete tries as
 * state::Trie. OpenTrie picks a Verkle or a Merkle Patricia trie by the node database's mode and
 * wraps it. OpenStorageTrie, in the Verkle mode, returns a borrowing view of the caller's account
 * trie; otherwise it opens a separate trie named by the state root, the address hash and the
 * storage root. CopyTrie recovers the concrete adapter by dynamic_cast. Every code read from disk
 * goes through one helper that fills both the code cache and the size cache.
 */
#include "core/state/database.h"

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/platform/typename.h"
#include "core/rawdb/accessors.h"
#include "core/state/caching_db.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "trie/secure_trie.h"
#include "trie/trie.h"
#include "trie/utils/verkle.h"
#include "trie/verkle.h"
#include "triedb/triedb.h"

namespace quenbar::state {

namespace {

// Address points a Verkle trie keeps: 64 MiB at 84 bytes an entry.
constexpr long kVerklePointCacheEntries = 67108864 / 84;

// The stored bytes or nothing: the Merkle trie reports an absent preimage or
// slot as nullopt, the interface as empty bytes.
common::Bytes OrEmpty(common::Bytes b) { return b; }
// Overload resolution picks by the target's return type: plain bytes pass through unchanged, and
// an absent optional becomes empty bytes.
common::Bytes OrEmpty(std::optional<common::Bytes> b) { return std::move(b).value_or(common::Bytes{}); }

// A trie as the world state uses it: `Target` is held, or borrowed when it
// is a pointer (the pointee must outlive the adapter).
template <class Target>
class TrieAdapter final : public Trie {
 public:
  explicit TrieAdapter(Target t) : target_(std::move(t)) {}

  // The target's commit result is converted field by field into TrieCommit, and its node set is
  // moved, not shared.
  Result<TrieCommit> Commit(bool collectLeaf) override {
    ASSIGN_OR_RETURN(auto r, target().Commit(collectLeaf));
    return TrieCommit{r.root, std::move(r.nodes)};
  }
  Result<void> DeleteAccount(const common::Address& address) override { return target().DeleteAccount(address); }
  Result<void> DeleteStorage(const common::Address& address, common::BytesView key) override {
    return target().DeleteStorage(address, key);
  }
  Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address) override {
    return target().GetAccount(address);
  }
  common::Bytes GetKey(common::BytesView hashedKey) override { return OrEmpty(target().GetKey(hashedKey)); }
  Result<common::Bytes> GetStorage(const common::Address& address, common::BytesView key) override {
    ASSIGN_OR_RETURN(auto value, target().GetStorage(address, key));
    return OrEmpty(std::move(value));
  }
  Result<std::optional<types::StateAccount>> GetAccountHashed(const common::Address& address,
                                                              const common::Hash& addressHash) override {
    // The choice is made at compile time. A target with a by-hash lookup uses the caller's hash
    // and skips hashing again; any other target ignores the hash and looks up by address.
    if constexpr (requires { target().GetAccountByHash(addressHash); }) {
      return target().GetAccountByHash(addressHash);
    } else {
      return target().GetAccount(address);
    }
  }
  Result<common::Bytes> GetStorageHashed(const common::Address& address, common::BytesView key,
                                         const common::Hash& keyHash) override {
    if constexpr (requires { target().GetStorageByHash(keyHash); }) {
      ASSIGN_OR_RETURN(auto value, target().GetStorageByHash(keyHash));
      return OrEmpty(std::move(value));
    } else {
      // This goes through the adapter's own GetStorage, so an absent slot becomes empty bytes on
      // this path too.
      return GetStorage(address, key);
    }
  }
  common::Hash Hash() override { return target().Hash(); }
  Result<trie::NodeIterator> NodeIterator(common::BytesView startKey) override {
    return target().NodeIterator(startKey);
  }
  Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof) override {
    return target().Prove(key, proof);
  }
  Result<void> UpdateAccount(const common::Address& address, const types::StateAccount& account) override {
    return target().UpdateAccount(address, account);
  }
  // A target keyed by these hashes takes them as they are; any other gets the
  // plain address or key.
  Result<void> UpdateAccountHashed(const common::Address& address, const common::Hash& addressHash,
                                  const types::StateAccount& account) override {
    // When the target lacks the hashed form, the hash is dropped and the target receives the plain
    // address.
    if constexpr (requires { target().UpdateAccountHashed(address, addressHash, account); }) {
      return target().UpdateAccountHashed(address, addressHash, account);
    } else {
      return target().UpdateAccount(address, account);
    }
  }
  Result<void> UpdateStorageHashed(const common::Address& address, common::BytesView key, const common::Hash& keyHash,
                                  common::BytesView value) override {
    if constexpr (requires { target().UpdateStorageHashed(address, key, keyHash, value); }) {
      return target().UpdateStorageHashed(address, key, keyHash, value);
    } else {
      return target().UpdateStorage(address, key, value);
    }
  }
  Result<void> UpdateContractCode(const common::Address& address, const common::Hash& codeHash,
                                  common::BytesView code) override {
    return target().UpdateContractCode(address, codeHash, code);
  }
  // For a target without this operation the call does nothing, matching the interface's default.
  void SkipUnkeptPreimages() override {
    if constexpr (requires { target().SkipUnkeptPreimages(); }) target().SkipUnkeptPreimages();
  }
  Result<void> UpdateStorage(const common::Address& address, common::BytesView key,
                             common::BytesView value) override {
    return target().UpdateStorage(address, key, value);
  }

  // Copy is not virtual, so it is instantiated only where CopyTrie calls it, for the Merkle and
  // Verkle adapters; a pointer target has no Copy of its own.
  [[nodiscard]] std::unique_ptr<Trie> Copy() const { return std::make_unique<TrieAdapter>(target_.Copy()); }

 private:
  // Gives one access path to the trie for both ownership forms: it dereferences a borrowed pointer
  // and returns the held object as it is.
  auto& target() {
    if constexpr (std::is_pointer_v<Target>) {
      return *target_;
    } else {
      return target_;
    }
  }

  // This is either the trie itself, owned by the adapter, or a non-owning pointer for SameTrie.
  Target target_;
};

// A Merkle Patricia state trie.
using MerkleTrieAdapter = TrieAdapter<trie::StateTrie>;
// A Verkle trie: accounts and storage in one tree.
using VerkleTrieAdapter = TrieAdapter<trie::VerkleTrie>;
// The account trie handed out again as a storage trie: in the Verkle mode
// storage lives in the account tree, so the state's storage tries of every
// account are that one tree.
using SameTrie = TrieAdapter<Trie*>;

}  // namespace

// Both caches are built by their member initializers with the budgets from the header; only the
// disk reference and the node database are passed in.
cachingDB::cachingDB(ethdb::Database& disk, std::shared_ptr<triedb::Database> triedb)
    : disk_(disk), triedb_(std::move(triedb)) {}

std::shared_ptr<Database> NewDatabaseWithConfig(ethdb::Database& db, const triedb::Config* config) {
  // A new node database is created from `config` and held in shared ownership by the returned
  // database.
  return std::make_shared<cachingDB>(db, std::shared_ptr<triedb::Database>(triedb::NewDatabase(db, config)));
}

// Sharing an existing node database lets several state databases work over the same trie nodes.
std::shared_ptr<Database> NewDatabaseWithNodeDB(ethdb::Database& db, std::shared_ptr<triedb::Database> triedb) {
  return std::make_shared<cachingDB>(db, std::move(triedb));
}

Result<std::unique_ptr<Trie>> cachingDB::OpenTrie(const common::Hash& root) {
  // The node database's mode decides the trie kind for every trie opened through this database.
  if (triedb_->IsVerkle()) {
    // Each Verkle trie gets a point cache of its own.
    ASSIGN_OR_RETURN(trie::VerkleTrie t,
                     trie::NewVerkleTrie(root, triedb_.get(), utils::NewPointCache(kVerklePointCacheEntries)));
    return std::make_unique<VerkleTrieAdapter>(std::move(t));
  }
  // StateTrieID(root) names the account trie of the state with that root.
  ASSIGN_OR_RETURN(trie::StateTrie t, trie::StateTrie::New(trie::StateTrieID(root), triedb_.get()));
  return std::make_unique<MerkleTrieAdapter>(std::move(t));
}

Result<std::unique_ptr<Trie>> cachingDB::OpenStorageTrie(const common::Hash& stateRoot, const common::Address& address,
                                                         const common::Hash& root, Trie* self) {
  if (triedb_->IsVerkle()) {
    // A Verkle storage trie is only a view of the account trie, so without `self` there is nothing
    // to view.
    if (self == nullptr) return Unexpected(common::Error::New("verkle: no account trie to hold the storage"));
    return std::make_unique<SameTrie>(self);
  }
  // A Merkle storage trie is found by three things: the state it belongs to, the Keccak-256 of the
  // address, and its own root.
  trie::ID id = trie::StorageTrieID(stateRoot, crypto::Keccak256Hash(address.View()), root);
  ASSIGN_OR_RETURN(trie::StateTrie t, trie::StateTrie::New(id, triedb_.get()));
  return std::make_unique<MerkleTrieAdapter>(std::move(t));
}

std::unique_ptr<Trie> cachingDB::CopyTrie(const Trie& t) {
  // The concrete adapter type is recovered by downcast. Only the three adapter types defined here
  // are recognised; anything else stops the process.
  if (const auto* m = dynamic_cast<const MerkleTrieAdapter*>(&t)) return m->Copy();
  // The point cache stays shared: it locks itself.
  if (const auto* v = dynamic_cast<const VerkleTrieAdapter*>(&t)) return v->Copy();
  // A copy of a view would still write into the source's account trie.
  if (dynamic_cast<const SameTrie*>(&t) != nullptr) {
    common::Fatalf("a Verkle storage trie is its account trie: open it again over the copied account trie");
  }
  // This stops the process and names the dynamic type, so a trie from another implementation is
  // reported instead of being copied wrongly.
  common::Fatalf("unknown trie type {}", platform::TypeName(typeid(t)));
}

ethdb::KeyValueStore& cachingDB::DiskDB() { return disk_; }

template <class Read>
Result<Code> cachingDB::contractCode(const common::Hash& codeHash, Read read) {
  // A hit counts only for a non-null, non-empty entry; anything else falls through to the disk
  // read.
  if (auto cached = codeCache_.Get(codeHash); cached && *cached && !(*cached)->empty()) return *cached;
  common::Bytes code = read(codeHash);
  // An empty read means "not found". Empty code is never cached, so each such query reads the disk
  // again.
  if (code.empty()) return Unexpected(common::Error::New("not found"));
  auto shared = std::make_shared<const common::Bytes>(std::move(code));
  // Filling the size cache here lets a later ContractCodeSize for this hash answer without loading
  // code.
  codeCache_.Add(codeHash, shared);
  codeSizeCache_.Add(codeHash, static_cast<int>(shared->size()));
  return shared;
}

Result<Code> cachingDB::ContractCode(const common::Address& /*address*/, const common::Hash& codeHash) {
  // The two public readers differ only in the disk reader they pass; they share both caches, so
  // code loaded by either serves the other.
  return contractCode(codeHash, [this](const common::Hash& h) { return rawdb::ReadCode(disk_, h); });
}

Result<Code> cachingDB::ContractCodeWithPrefix(const common::Address& /*address*/, const common::Hash& codeHash) {
  return contractCode(codeHash, [this](const common::Hash& h) { return rawdb::ReadCodeWithPrefix(disk_, h); });
}

Result<int> cachingDB::ContractCodeSize(const common::Address& address, const common::Hash& codeHash) {
  // On a size-cache miss the whole code is loaded through ContractCode, which also fills the size
  // cache for the next query.
  if (auto cached = codeSizeCache_.Get(codeHash)) return *cached;
  auto code = ContractCode(address, codeHash);
  if (!code) return Unexpected(std::move(code).error());
  return static_cast<int>((*code)->size());
}

}  // namespace quenbar::state
