// The trie database front end: the one object through which everything above
// the key-value store reaches trie nodes.
//
// It owns exactly one backend, chosen by the configuration when it is made:
// the hash-keyed node database (hashdb) or the path-keyed layered node
// database (pathdb). Operations every backend has are forwarded; operations
// only one backend has answer ErrNotSupported on the other. An optional
// preimage store keeps the unhashed keys of secure tries.
//
// The path-keyed backend's Recover rolls the state back through Merkle
// Patricia tries opened over this front end.
//
// The front end adds no lock of its own: each backend guards its own state,
// and the preimage store's lock is released before a backend is called.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include "common/bytes.h"
#include "common/display.h"
#include "common/error.h"
#include "common/types.h"
#include "triedb/database/database.h"
#include "triedb/hashdb/hashdb.h"

namespace quenbar::ethdb {
class Database;
}
namespace quenbar::pathdb {
struct Config;
class Database;
}  // namespace quenbar::pathdb

namespace quenbar::triedb {

// An operation that the configured backend does not offer.
inline constexpr ErrorKind ErrNotSupported{"not supported"};
// A node reader was asked of a backend the front end does not know.
inline constexpr ErrorKind ErrUnknownBackend{"unknown backend"};

struct Config {
  bool Preimages = false;  // record the preimages of hashed trie keys
  bool IsVerkle = false;   // the tries over this database are Verkle trees (told to the path backend)
  // Configuration of the hash-keyed backend; absent means its defaults.
  const hashdb::Config* HashDB = nullptr;
  // Configuration of the path-keyed backend; its presence selects it.
  const pathdb::Config* PathDB = nullptr;
};

// The hash-keyed backend without preimages and without a clean cache.
inline constexpr Config HashDefaults{false, false, &hashdb::Defaults, nullptr};

class backend;
class preimageStore;

class Database final : public database::Database {
 public:
  // Use NewDatabase.
  Database(ethdb::Database& diskdb, const Config* config);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The backend's node reader for the state with this root.
  [[nodiscard]] Result<std::shared_ptr<database::Reader>> Reader(const common::Hash& root) override;
  // The preimage of a hashed key, from memory or the store; absent without
  // a preimage store or when unknown.
  [[nodiscard]] std::optional<common::Bytes> Preimage(const common::Hash& hash) const override;
  // Records preimages (a held hash keeps its first preimage); ignored without
  // a preimage store.
  void InsertPreimage(const database::Preimages& preimages) override;
  [[nodiscard]] bool KeepsPreimages() const override { return preimages_ != nullptr; }

  // Writes the preimages once they exceed 4 MiB, then hands the node sets to
  // the backend.
  Result<void> Update(const common::Hash& root, const common::Hash& parent, uint64_t block,
                      const trienode::MergedNodeSet& nodes, const std::shared_ptr<triestate::Set>& states);
  // The same for sets the caller gives up: the backend may move their
  // encodings instead of copying them.
  Result<void> Update(const common::Hash& root, const common::Hash& parent, uint64_t block,
                      trienode::MergedNodeSet&& nodes, const std::shared_ptr<triestate::Set>& states);
  // Writes every preimage, then has the backend write the state `root`.
  Result<void> Commit(const common::Hash& root, bool report);
  // Memory of the backend's diff layers, of its dirty nodes, and of the
  // preimages held (0 without a preimage store).
  [[nodiscard]] std::tuple<common::StorageSize, common::StorageSize, common::StorageSize> Size() const;
  [[nodiscard]] bool Initialized(const common::Hash& genesisRoot) const;
  // "hash" or "path".
  [[nodiscard]] std::string_view Scheme() const;
  // Writes every preimage and closes the backend; the database is not used
  // afterwards.
  Result<void> Close();
  [[nodiscard]] bool IsVerkle() const noexcept { return config_->IsVerkle; }
  // Writes every preimage now; a failure keeps them for the next flush.
  void WritePreimages();

  // Hash-keyed backend only.
  Result<void> Cap(common::StorageSize limit);
  Result<void> Reference(const common::Hash& root, const common::Hash& parent);
  Result<void> Dereference(const common::Hash& root);

  // Path-keyed backend only.
  Result<void> Recover(const common::Hash& target);
  [[nodiscard]] Result<bool> Recoverable(const common::Hash& root);
  Result<void> Disable();
  Result<void> Enable(const common::Hash& root);
  Result<void> Journal(const common::Hash& root);
  Result<void> SetBufferSize(int size);

 private:
  friend struct DatabaseTestPeer;

  // Writes the preimages when over the threshold (or always with `force`);
  // the error is dropped, as the preimages stay held for the next flush.
  void flushPreimages(bool force);

  const Config* config_;  // never null
  ethdb::Database& diskdb_;
  std::unique_ptr<preimageStore> preimages_;  // absent unless Preimages is set
  std::unique_ptr<hashdb::Database> hashdb_;  // set while the hash backend is in use
  std::unique_ptr<pathdb::Database> pathdb_;  // set while the path backend is in use
  std::unique_ptr<backend> backend_;
};

// A front end over `diskdb`; an absent config means HashDefaults. Both
// `diskdb` and the config (with what it points to) must outlive it. A
// configuration that names both backends, or a Verkle database over the
// hash backend, ends the process through a critical log record (as does
// Recover on a Verkle database).
[[nodiscard]] std::unique_ptr<Database> NewDatabase(ethdb::Database& diskdb, const Config* config);

}  // namespace quenbar::triedb
