/*
 * Builds the trie database front end over a key-value store. The constructor selects the path
 * backend when a path configuration is given and the hash backend otherwise, wraps it in
 * BackendOf, and creates a preimage store only when preimages are configured. Operations both
 * backends have go through backend_. Backend-specific ones test hashdb_ or pathdb_ and answer
 * ErrNotSupported when it is null. Update and Cap flush preimages only past the threshold, and
 * Commit and Close force the flush, each before calling the backend.
 */
#include "triedb/triedb.h"

#include <type_traits>

#include "core/rawdb/accessors.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "trie/committer.h"
#include "trie/merkle_loader.h"
#include "triedb/backend.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/preimages.h"

namespace quenbar::triedb {

using common::Hash;

namespace {

// The Merkle trie's node decoder, seen as the hash backend's resolver.
class MerkleChildResolver final : public hashdb::ChildResolver {
 public:
  void ForEach(common::BytesView node, const std::function<void(const Hash&)>& onChild) const override {
    // A fresh MerkleResolver decodes the node and reports each child hash to the hash backend.
    trie::MerkleResolver{}.ForEach(node, onChild);
  }
};

// The front end's view of either node database; only the hash-keyed one
// can take a transition's nodes by move.
template <class Db>
class BackendOf final : public backend {
 public:
  explicit BackendOf(Db& db) : db_(db) {}

  Result<void> Close() override { return db_.Close(); }
  Result<void> Commit(const Hash& root, bool report) override { return db_.Commit(root, report); }
  bool Initialized(const Hash& genesisRoot) const override { return db_.Initialized(genesisRoot); }
  std::string_view Scheme() const override { return db_.Scheme(); }
  std::pair<common::StorageSize, common::StorageSize> Size() const override { return db_.Size(); }
  Result<void> Update(const Hash& root, const Hash& parent, uint64_t block, const trienode::MergedNodeSet& nodes,
                      const std::shared_ptr<triestate::Set>& states) override {
    return db_.Update(root, parent, block, nodes, states);
  }
  Result<void> Update(const Hash& root, const Hash& parent, uint64_t block, trienode::MergedNodeSet&& nodes,
                      const std::shared_ptr<triestate::Set>& states) override {
    // Only hashdb::Database gets the rvalue set. The path backend receives it as an lvalue, so its
    // const-reference Update is called.
    if constexpr (std::is_same_v<Db, hashdb::Database>) {
      return db_.Update(root, parent, block, std::move(nodes), states);
    } else {
      return db_.Update(root, parent, block, nodes, states);
    }
  }

 private:
  Db& db_;
};

Unexpected NotSupported() { return Unexpected(ErrNotSupported); }

}  // namespace

Database::Database(ethdb::Database& diskdb, const Config* config)
    : config_(config != nullptr ? config : &HashDefaults), diskdb_(diskdb) {
  if (config_->Preimages) preimages_ = std::make_unique<preimageStore>(diskdb_);
  // Naming both backends is rejected through a critical log record, which ends the process.
  if (config_->HashDB != nullptr && config_->PathDB != nullptr) {
    log::Crit("Both 'hash' and 'path' mode are configured");
  }
  if (config_->PathDB != nullptr) {
    // The path configuration is copied so IsVerkle can be set from the front-end config without
    // changing the caller's.
    pathdb::Config conf = *config_->PathDB;
    conf.IsVerkle = config_->IsVerkle;
    pathdb_ = pathdb::New(diskdb_, &conf);
    backend_ = std::make_unique<BackendOf<pathdb::Database>>(*pathdb_);
    return;
  }
  // The hash backend has no Verkle resolver, so this combination also ends the process.
  if (config_->IsVerkle) log::Crit("Verkle node resolver is not defined");
  // On this path hashdb_ is set and pathdb_ stays null; the backend-specific methods below rely on
  // that to tell the backends apart.
  hashdb_ = hashdb::New(diskdb_, config_->HashDB, std::make_shared<MerkleChildResolver>());
  backend_ = std::make_unique<BackendOf<hashdb::Database>>(*hashdb_);
}

Database::~Database() = default;

std::unique_ptr<Database> NewDatabase(ethdb::Database& diskdb, const Config* config) {
  return std::make_unique<Database>(diskdb, config);
}

Result<std::shared_ptr<database::Reader>> Database::Reader(const Hash& root) {
  // Goes to the concrete databases, not backend_; the unknown-backend error is reached only if
  // neither is set.
  if (hashdb_ != nullptr) return hashdb_->Reader(root);
  if (pathdb_ != nullptr) return pathdb_->Reader(root);
  return Unexpected(ErrUnknownBackend);
}

std::optional<common::Bytes> Database::Preimage(const Hash& hash) const {
  if (preimages_ == nullptr) return std::nullopt;
  return preimages_->preimage(hash);
}

void Database::InsertPreimage(const database::Preimages& preimages) {
  if (preimages_ != nullptr) preimages_->insertPreimage(preimages);
}

void Database::flushPreimages(bool force) {
  // The commit error is dropped because a failed batch leaves the preimages and their count held,
  // so a later flush retries them.
  if (preimages_ != nullptr) (void)preimages_->commit(force);
}

void Database::WritePreimages() { flushPreimages(true); }

Result<void> Database::Update(const Hash& root, const Hash& parent, uint64_t block,
                              const trienode::MergedNodeSet& nodes, const std::shared_ptr<triestate::Set>& states) {
  // The preimage flush runs before the backend update and is not undone if the update then fails.
  flushPreimages(false);
  return backend_->Update(root, parent, block, nodes, states);
}

Result<void> Database::Update(const Hash& root, const Hash& parent, uint64_t block, trienode::MergedNodeSet&& nodes,
                              const std::shared_ptr<triestate::Set>& states) {
  flushPreimages(false);
  return backend_->Update(root, parent, block, std::move(nodes), states);
}

Result<void> Database::Commit(const Hash& root, bool report) {
  // Forcing the flush first puts every held preimage in the store before the backend commits the
  // root.
  flushPreimages(true);
  return backend_->Commit(root, report);
}

std::tuple<common::StorageSize, common::StorageSize, common::StorageSize> Database::Size() const {
  auto [diffs, nodes] = backend_->Size();
  common::StorageSize preimages = preimages_ != nullptr ? preimages_->size() : common::StorageSize{0};
  return {diffs, nodes, preimages};
}

bool Database::Initialized(const Hash& genesisRoot) const { return backend_->Initialized(genesisRoot); }

std::string_view Database::Scheme() const { return backend_->Scheme(); }

Result<void> Database::Close() {
  flushPreimages(true);
  return backend_->Close();
}

Result<void> Database::Cap(common::StorageSize limit) {
  // Only the hash backend can be capped; preimages past the threshold are flushed before nodes are
  // trimmed.
  if (hashdb_ == nullptr) return NotSupported();
  flushPreimages(false);
  return hashdb_->Cap(limit);
}

Result<void> Database::Reference(const Hash& root, const Hash& parent) {
  if (hashdb_ == nullptr) return NotSupported();
  hashdb_->Reference(root, parent);
  return {};
}

Result<void> Database::Dereference(const Hash& root) {
  if (hashdb_ == nullptr) return NotSupported();
  hashdb_->Dereference(root);
  return {};
}

Result<void> Database::Recover(const Hash& target) {
  if (pathdb_ == nullptr) return NotSupported();
  // MerkleLoader opens tries through this front end for the rollback; Verkle has no loader, so it
  // ends the process.
  if (config_->IsVerkle) log::Crit("Verkle loader is not defined");
  trie::MerkleLoader loader(this);
  return pathdb_->Recover(target, loader);
}

Result<bool> Database::Recoverable(const Hash& root) {
  if (pathdb_ == nullptr) return NotSupported();
  return pathdb_->Recoverable(root);
}

Result<void> Database::Disable() {
  if (pathdb_ == nullptr) return NotSupported();
  return pathdb_->Disable();
}

Result<void> Database::Enable(const Hash& root) {
  if (pathdb_ == nullptr) return NotSupported();
  return pathdb_->Enable(root);
}

Result<void> Database::Journal(const Hash& root) {
  if (pathdb_ == nullptr) return NotSupported();
  return pathdb_->Journal(root);
}

Result<void> Database::SetBufferSize(int size) {
  if (pathdb_ == nullptr) return NotSupported();
  return pathdb_->SetBufferSize(size);
}

}  // namespace quenbar::triedb
