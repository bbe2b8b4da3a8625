/*
 * Reads and writes trie nodes under two schemes. The hash scheme keys a node by its hash alone.
 * The path scheme keys it by path for the account trie, or by owning account hash plus path for a
 * storage trie. Each path-scheme read also hashes the stored bytes with Keccak, so ReadTrieNode
 * can check the node against the expected hash. A zero owner hash selects the account trie.
 */
#include "common/error.h"
#include "common/platform/thread.h"
#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/rawdb/store.h"
#include "crypto/crypto.h"

namespace quenbar::rawdb {

namespace {
// A read of a path-keyed node with its digest, from this thread's hasher.
TrieNodeRead ReadHashedNode(ethdb::KeyValueReader& db, common::BytesView key) {
  // A failed or missing read returns a default TrieNodeRead.
  auto r = db.Get(key);
  if (!r) return {};
  // Each thread gets its own hasher, reused across calls, so concurrent reads never share Keccak
  // state.
  constinit thread_local platform::ThreadOwned<crypto::KeccakState> hasher;
  common::Hash h = crypto::HashData(hasher.Get(), *r);
  return {std::move(*r), h};
}
}  // namespace

TrieNodeRead ReadAccountTrieNode(ethdb::KeyValueReader& db, common::BytesView path) {
  return ReadHashedNode(db, accountTrieNodeKey(path));
}

void WriteAccountTrieNode(ethdb::KeyValueWriter& db, common::BytesView path, common::BytesView node) {
  detail::Put(db, accountTrieNodeKey(path), node, "Failed to store account trie node");
}

void DeleteAccountTrieNode(ethdb::KeyValueWriter& db, common::BytesView path) {
  detail::Delete(db, accountTrieNodeKey(path), "Failed to delete account trie node");
}

TrieNodeRead ReadStorageTrieNode(ethdb::KeyValueReader& db, const common::Hash& accountHash,
                                 common::BytesView path) {
  return ReadHashedNode(db, storageTrieNodeKey(accountHash, path));
}

void WriteStorageTrieNode(ethdb::KeyValueWriter& db, const common::Hash& accountHash, common::BytesView path,
                          common::BytesView node) {
  detail::Put(db, storageTrieNodeKey(accountHash, path), node, "Failed to store storage trie node");
}

void DeleteStorageTrieNode(ethdb::KeyValueWriter& db, const common::Hash& accountHash, common::BytesView path) {
  detail::Delete(db, storageTrieNodeKey(accountHash, path), "Failed to delete storage trie node");
}

common::Bytes ReadLegacyTrieNode(ethdb::KeyValueReader& db, const common::Hash& hash) {
  return detail::Get(db, hash.View());
}

bool HasLegacyTrieNode(ethdb::KeyValueReader& db, const common::Hash& hash) {
  // A failed Has call counts the same as an absent node.
  auto r = db.Has(hash.View());
  return r && *r;
}

void WriteLegacyTrieNode(ethdb::KeyValueWriter& db, const common::Hash& hash, common::BytesView node) {
  detail::Put(db, hash.View(), node, "Failed to store legacy trie node");
}

common::Bytes ReadTrieNode(ethdb::KeyValueReader& db, const common::Hash& owner, common::BytesView path,
                           const common::Hash& hash, std::string_view scheme) {
  if (scheme == HashScheme) return ReadLegacyTrieNode(db, hash);
  // An unknown scheme is fatal rather than reported.
  if (scheme != PathScheme) common::Fatalf("Unknown scheme {}", scheme);
  TrieNodeRead got = owner.IsZero() ? ReadAccountTrieNode(db, path) : ReadStorageTrieNode(db, owner, path);
  // Stored bytes whose digest differs from the expected hash are treated as absent, and the result
  // is empty.
  if (got.hash != hash) return {};
  return std::move(got.node);
}

// Writes are not hash-checked. The path scheme ignores hash, and the hash scheme ignores owner and
// path.
void WriteTrieNode(ethdb::KeyValueWriter& db, const common::Hash& owner, common::BytesView path,
                   const common::Hash& hash, common::BytesView node, std::string_view scheme) {
  if (scheme == HashScheme) {
    WriteLegacyTrieNode(db, hash, node);
  } else if (scheme == PathScheme) {
    if (owner.IsZero()) {
      WriteAccountTrieNode(db, path, node);
    } else {
      WriteStorageTrieNode(db, owner, path, node);
    }
  } else {
    common::Fatalf("Unknown scheme {}", scheme);
  }
}

}  // namespace quenbar::rawdb
