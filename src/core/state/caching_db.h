// The caching state database: opens Merkle Patricia state tries over a trie
// node database and serves code from the key-value store through a code
// cache (64 MiB of code) and a code-size cache (100,000 lengths). The record
// never changes after construction and both caches lock themselves, so tries
// may be opened and code read from several threads at once.
#pragma once

#include <memory>

#include "common/lru/blob_lru.h"
#include "common/lru/lru.h"
#include "core/state/database.h"

namespace quenbar::state {

inline constexpr long codeSizeCacheSize = 100000;
inline constexpr uint64_t codeCacheSize = 64 * 1024 * 1024;

class cachingDB final : public Database {
 public:
  // `disk` must outlive the database.
  cachingDB(ethdb::Database& disk, std::shared_ptr<triedb::Database> triedb);

  Result<Code> ContractCode(const common::Address& address, const common::Hash& codeHash) override;
  // As ContractCode, reading only the "c"-prefixed key.
  Result<Code> ContractCodeWithPrefix(const common::Address& address, const common::Hash& codeHash);
  Result<int> ContractCodeSize(const common::Address& address, const common::Hash& codeHash) override;
  std::unique_ptr<Trie> CopyTrie(const Trie& t) override;
  ethdb::KeyValueStore& DiskDB() override;
  Result<std::unique_ptr<Trie>> OpenStorageTrie(const common::Hash& stateRoot, const common::Address& address,
                                                const common::Hash& root, Trie* self) override;
  Result<std::unique_ptr<Trie>> OpenTrie(const common::Hash& root) override;
  triedb::Database& TrieDB() override { return *triedb_; }

 private:
  template <class Read>
  Result<Code> contractCode(const common::Hash& codeHash, Read read);

  ethdb::Database& disk_;
  lru::Cache<common::Hash, int> codeSizeCache_{codeSizeCacheSize};
  lru::SizeConstrainedCache<common::Hash, Code> codeCache_{codeCacheSize};
  std::shared_ptr<triedb::Database> triedb_;
};

}  // namespace quenbar::state
