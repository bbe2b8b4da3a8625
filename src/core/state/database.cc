#include "core/state/database.h"

#include <string>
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

// A Merkle Patricia state trie as the world state uses it.
class MerkleTrieAdapter final : public Trie {
 public:
  explicit MerkleTrieAdapter(trie::StateTrie t) : trie_(std::move(t)) {}

  Result<TrieCommit> Commit(bool collectLeaf) override {
    ASSIGN_OR_RETURN(trie::CommitResult r, trie_.Commit(collectLeaf));
    return TrieCommit{r.root, std::move(r.nodes)};
  }
  Result<void> DeleteAccount(const common::Address& address) override { return trie_.DeleteAccount(address); }
  Result<void> DeleteStorage(const common::Address& address, common::BytesView key) override {
    return trie_.DeleteStorage(address, key);
  }
  Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address) override {
    return trie_.GetAccount(address);
  }
  common::Bytes GetKey(common::BytesView hashedKey) override {
    return trie_.GetKey(hashedKey).value_or(common::Bytes{});
  }
  Result<common::Bytes> GetStorage(const common::Address& address, common::BytesView key) override {
    ASSIGN_OR_RETURN(std::optional<common::Bytes> value, trie_.GetStorage(address, key));
    return std::move(value).value_or(common::Bytes{});
  }
  common::Hash Hash() override { return trie_.Hash(); }
  Result<trie::NodeIterator> NodeIterator(common::BytesView startKey) override {
    return trie_.NodeIterator(startKey);
  }
  Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof) override { return trie_.Prove(key, proof); }
  Result<void> UpdateAccount(const common::Address& address, const types::StateAccount& account) override {
    return trie_.UpdateAccount(address, account);
  }
  Result<void> UpdateAccountHashed(const common::Address& address, const common::Hash& addressHash,
                                  const types::StateAccount& account) override {
    return trie_.UpdateAccountHashed(address, addressHash, account);
  }
  Result<void> UpdateStorageHashed(const common::Address& address, common::BytesView key, const common::Hash& keyHash,
                                  common::BytesView value) override {
    return trie_.UpdateStorageHashed(address, key, keyHash, value);
  }
  Result<void> UpdateContractCode(const common::Address& address, const common::Hash& codeHash,
                                  common::BytesView code) override {
    return trie_.UpdateContractCode(address, codeHash, code);
  }
  Result<void> UpdateStorage(const common::Address& address, common::BytesView key,
                             common::BytesView value) override {
    return trie_.UpdateStorage(address, key, value);
  }

  [[nodiscard]] std::unique_ptr<Trie> Copy() const { return std::make_unique<MerkleTrieAdapter>(trie_.Copy()); }

 private:
  trie::StateTrie trie_;
};

// A Verkle trie as the world state uses it: accounts and storage in one tree.
class VerkleTrieAdapter final : public Trie {
 public:
  explicit VerkleTrieAdapter(trie::VerkleTrie t) : trie_(std::move(t)) {}

  Result<TrieCommit> Commit(bool collectLeaf) override {
    ASSIGN_OR_RETURN(trie::CommitResult r, trie_.Commit(collectLeaf));
    return TrieCommit{r.root, std::move(r.nodes)};
  }
  Result<void> DeleteAccount(const common::Address& address) override { return trie_.DeleteAccount(address); }
  Result<void> DeleteStorage(const common::Address& address, common::BytesView key) override {
    return trie_.DeleteStorage(address, key);
  }
  Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address) override {
    return trie_.GetAccount(address);
  }
  common::Bytes GetKey(common::BytesView key) override { return trie_.GetKey(key); }
  Result<common::Bytes> GetStorage(const common::Address& address, common::BytesView key) override {
    return trie_.GetStorage(address, key);
  }
  common::Hash Hash() override { return trie_.Hash(); }
  Result<trie::NodeIterator> NodeIterator(common::BytesView startKey) override {
    return trie_.NodeIterator(startKey);
  }
  Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof) override { return trie_.Prove(key, proof); }
  Result<void> UpdateAccount(const common::Address& address, const types::StateAccount& account) override {
    return trie_.UpdateAccount(address, account);
  }
  Result<void> UpdateContractCode(const common::Address& address, const common::Hash& codeHash,
                                  common::BytesView code) override {
    return trie_.UpdateContractCode(address, codeHash, code);
  }
  Result<void> UpdateStorage(const common::Address& address, common::BytesView key,
                             common::BytesView value) override {
    return trie_.UpdateStorage(address, key, value);
  }

 private:
  trie::VerkleTrie trie_;
};

// The account trie handed out again as a storage trie: in the Verkle mode
// storage lives in the account tree, so the state's storage tries of every
// account are that one tree. `self` must outlive it.
class SameTrie final : public Trie {
 public:
  explicit SameTrie(Trie& self) : self_(self) {}

  Result<TrieCommit> Commit(bool collectLeaf) override { return self_.Commit(collectLeaf); }
  Result<void> DeleteAccount(const common::Address& address) override { return self_.DeleteAccount(address); }
  Result<void> DeleteStorage(const common::Address& address, common::BytesView key) override {
    return self_.DeleteStorage(address, key);
  }
  Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address) override {
    return self_.GetAccount(address);
  }
  common::Bytes GetKey(common::BytesView key) override { return self_.GetKey(key); }
  Result<common::Bytes> GetStorage(const common::Address& address, common::BytesView key) override {
    return self_.GetStorage(address, key);
  }
  common::Hash Hash() override { return self_.Hash(); }
  Result<trie::NodeIterator> NodeIterator(common::BytesView startKey) override {
    return self_.NodeIterator(startKey);
  }
  Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof) override { return self_.Prove(key, proof); }
  Result<void> UpdateAccount(const common::Address& address, const types::StateAccount& account) override {
    return self_.UpdateAccount(address, account);
  }
  Result<void> UpdateContractCode(const common::Address& address, const common::Hash& codeHash,
                                  common::BytesView code) override {
    return self_.UpdateContractCode(address, codeHash, code);
  }
  Result<void> UpdateStorage(const common::Address& address, common::BytesView key,
                             common::BytesView value) override {
    return self_.UpdateStorage(address, key, value);
  }

 private:
  Trie& self_;
};

}  // namespace

cachingDB::cachingDB(ethdb::Database& disk, std::shared_ptr<triedb::Database> triedb)
    : disk_(disk), triedb_(std::move(triedb)) {}

std::shared_ptr<Database> NewDatabaseWithConfig(ethdb::Database& db, const triedb::Config* config) {
  return std::make_shared<cachingDB>(db, std::shared_ptr<triedb::Database>(triedb::NewDatabase(db, config)));
}

std::shared_ptr<Database> NewDatabaseWithNodeDB(ethdb::Database& db, std::shared_ptr<triedb::Database> triedb) {
  return std::make_shared<cachingDB>(db, std::move(triedb));
}

Result<std::unique_ptr<Trie>> cachingDB::OpenTrie(const common::Hash& root) {
  if (triedb_->IsVerkle()) {
    // Each Verkle trie gets a point cache of its own.
    ASSIGN_OR_RETURN(trie::VerkleTrie t,
                     trie::NewVerkleTrie(root, triedb_.get(), utils::NewPointCache(kVerklePointCacheEntries)));
    return std::make_unique<VerkleTrieAdapter>(std::move(t));
  }
  ASSIGN_OR_RETURN(trie::StateTrie t, trie::StateTrie::New(trie::StateTrieID(root), triedb_.get()));
  return std::make_unique<MerkleTrieAdapter>(std::move(t));
}

Result<std::unique_ptr<Trie>> cachingDB::OpenStorageTrie(const common::Hash& stateRoot, const common::Address& address,
                                                         const common::Hash& root, Trie* self) {
  if (triedb_->IsVerkle()) {
    if (self == nullptr) return Unexpected(common::Error::New("verkle: no account trie to hold the storage"));
    return std::make_unique<SameTrie>(*self);
  }
  trie::ID id = trie::StorageTrieID(stateRoot, crypto::Keccak256Hash(address.View()), root);
  ASSIGN_OR_RETURN(trie::StateTrie t, trie::StateTrie::New(id, triedb_.get()));
  return std::make_unique<MerkleTrieAdapter>(std::move(t));
}

std::unique_ptr<Trie> cachingDB::CopyTrie(const Trie& t) {
  if (const auto* m = dynamic_cast<const MerkleTrieAdapter*>(&t)) return m->Copy();
  common::Fatalf("unknown trie type {}", platform::TypeName(typeid(t)));
}

ethdb::KeyValueStore& cachingDB::DiskDB() { return disk_; }

template <class Read>
Result<Code> cachingDB::contractCode(const common::Hash& codeHash, Read read) {
  if (auto cached = codeCache_.Get(codeHash); cached && *cached && !(*cached)->empty()) return *cached;
  common::Bytes code = read(codeHash);
  if (code.empty()) return Unexpected(common::Error::New("not found"));
  auto shared = std::make_shared<const common::Bytes>(std::move(code));
  codeCache_.Add(codeHash, shared);
  codeSizeCache_.Add(codeHash, static_cast<int>(shared->size()));
  return shared;
}

Result<Code> cachingDB::ContractCode(const common::Address& /*address*/, const common::Hash& codeHash) {
  return contractCode(codeHash, [this](const common::Hash& h) { return rawdb::ReadCode(disk_, h); });
}

Result<Code> cachingDB::ContractCodeWithPrefix(const common::Address& /*address*/, const common::Hash& codeHash) {
  return contractCode(codeHash, [this](const common::Hash& h) { return rawdb::ReadCodeWithPrefix(disk_, h); });
}

Result<int> cachingDB::ContractCodeSize(const common::Address& address, const common::Hash& codeHash) {
  if (auto cached = codeSizeCache_.Get(codeHash)) return *cached;
  auto code = ContractCode(address, codeHash);
  if (!code) return Unexpected(std::move(code).error());
  return static_cast<int>((*code)->size());
}

}  // namespace quenbar::state
