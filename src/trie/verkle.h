// The state trie of the Verkle mode: accounts, storage slots and contract
// code of every address in one Verkle tree, under the keys of
// trie/utils/verkle.h.
//
// Leaves under the account stem (tree index 0), each 32 bytes:
//   0        version: 32 zero bytes
//   1        balance: 256-bit little-endian
//   2        nonce: 8 bytes little-endian, then zeros
//   3        code hash, as the account record holds it
//   4        code size: 8 bytes little-endian, then zeros (written with code)
//   64..127  storage slots 0..63
//   128..255 code chunks 0..127
// Further code chunks go 256 to a stem (tree index 1, 2, …) and main storage
// under its own stems. A storage value is left-padded to 32 bytes (a longer
// one keeps its first 32).
//
// Code chunks (ChunkifyCode): 32 bytes each, byte 0 the number of leading
// bytes that are push data of an instruction begun in an earlier chunk (at
// most 31), bytes 1..31 the code bytes 31·i .. 31·i+30, zero-padded.
//
// A trie and its copies share the point cache and the node reader; one
// thread uses a trie at a time. Hashing and committing spread the root's
// changed subtrees over the trie package's workers.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/state_account.h"
#include "triedb/database/database.h"
#include "trie/iterator.h"
#include "trie/trie.h"
#include "trie/utils/verkle.h"
#include "trie/verkle/tree.h"

namespace quenbar::trie {

inline constexpr ErrorKind errInvalidRootType{"invalid node type for root"};
inline constexpr ErrorKind ErrNotImplemented{"not implemented"};

// Chunked code: 32-byte chunks, layout above.
using ChunkedCode = common::Bytes;
inline constexpr uint8_t PUSH1 = 0x60;
inline constexpr uint8_t PUSH32 = 0x7f;

[[nodiscard]] ChunkedCode ChunkifyCode(common::BytesView code);

// The leaves an account record writes under its stem: version, balance,
// nonce and code hash.
[[nodiscard]] std::vector<verkle::Entry> AccountLeaves(const types::StateAccount& account);
// A storage value as its 32-byte leaf.
[[nodiscard]] verkle::Value StorageLeaf(common::BytesView value);
// Calls fn(first chunk number, leaves) for each stem group of the code's
// chunks: chunks 0..127 with the code size (sub-index 4) for the account
// stem, then 256 chunks per stem. Empty code has no group.
void ForEachCodeGroup(common::BytesView code,
                      common::FunctionRef<void(uint64_t firstChunk, std::span<const verkle::Entry> leaves)> fn);

class VerkleTrie {
 public:
  // Opens the trie at `root`: nothing is read for the empty roots; otherwise
  // the root node is loaded through the database's reader for that state.
  [[nodiscard]] static Result<VerkleTrie> New(const common::Hash& root, database::Database* db,
                                              std::shared_ptr<utils::PointCache> cache);

  // Verkle keys are not hashed: the key is its own preimage.
  [[nodiscard]] common::Bytes GetKey(common::BytesView key) const { return {key.begin(), key.end()}; }
  // Absent when the account's stem is not in the tree, or holds a zero code
  // hash (a deleted account: see DeleteAccount). The storage root of the
  // record is the zero hash; the code hash is absent when never written.
  [[nodiscard]] Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address);
  // The slot's value without leading zero bytes (empty when absent or zero).
  [[nodiscard]] Result<common::Bytes> GetStorage(const common::Address& address, common::BytesView key);
  // Writes version, balance, nonce and code hash; code size, code and
  // storage leaves are left as they are.
  [[nodiscard]] Result<void> UpdateAccount(const common::Address& address, const types::StateAccount& account);
  [[nodiscard]] Result<void> UpdateStorage(const common::Address& address, common::BytesView key,
                                           common::BytesView value);
  // Zeroes all 256 leaves of the account stem (header storage and the first
  // 128 code chunks included); nothing under other stems changes. The
  // account then reads as absent.
  [[nodiscard]] Result<void> DeleteAccount(const common::Address& address);
  [[nodiscard]] Result<void> DeleteStorage(const common::Address& address, common::BytesView key);
  // Writes the code's chunks and size; `codeHash` is not used.
  [[nodiscard]] Result<void> UpdateContractCode(const common::Address& address, const common::Hash& codeHash,
                                                common::BytesView code);

  // The root commitment in serialised form (the zero hash for an empty tree).
  [[nodiscard]] common::Hash Hash();
  // The root and the nodes changed since the last commit, keyed by their
  // byte path, with the zero hash. The trie stays usable. `collectLeaf` is
  // ignored.
  [[nodiscard]] Result<CommitResult> Commit(bool collectLeaf);

  // Iteration and Merkle-style proofs do not exist for this trie; asking is
  // an error.
  [[nodiscard]] Result<trie::NodeIterator> NodeIterator(common::BytesView start) const;
  [[nodiscard]] Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof) const;

  [[nodiscard]] VerkleTrie Copy() const;
  [[nodiscard]] bool IsVerkle() const noexcept { return true; }
  [[nodiscard]] std::string ToDot() { return root_.ToDot(); }

  // Writes `leaves` under `stem` directly, for a caller that derived the
  // stem itself (the genesis allocation, whose keys are derived side by
  // side).
  [[nodiscard]] Result<void> InsertValuesAtStem(const verkle::Stem& stem, std::span<const verkle::Entry> leaves);

 private:
  VerkleTrie(verkle::Tree root, std::shared_ptr<utils::PointCache> cache, TrieReader reader)
      : root_(std::move(root)), cache_(std::move(cache)), reader_(std::move(reader)) {}

  [[nodiscard]] Result<common::Bytes> nodeResolver(common::BytesView path) const;
  [[nodiscard]] Result<void> InsertAtStem(const verkle::Stem& stem, std::span<const verkle::Entry> leaves,
                                          std::string_view context, const common::Address& address);

  verkle::Tree root_;
  std::shared_ptr<utils::PointCache> cache_;
  TrieReader reader_;
};

// VerkleTrie::New.
[[nodiscard]] inline Result<VerkleTrie> NewVerkleTrie(const common::Hash& root, database::Database* db,
                                                      std::shared_ptr<utils::PointCache> cache) {
  return VerkleTrie::New(root, db, std::move(cache));
}

}  // namespace quenbar::trie
