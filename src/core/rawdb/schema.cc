/*
 * Builds the keys listed in schema.h by joining a prefix with hash bytes or a node path, and
 * encodes block numbers. Every builder goes through Key, which sums the part lengths first so that
 * the output is allocated once.
 */
#include "core/rawdb/schema.h"

namespace quenbar::rawdb {

namespace {
// prefix || parts..., allocated once at its exact length.
common::Bytes Key(std::string_view prefix, std::initializer_list<common::BytesView> parts) {
  // For storageSnapshotKey, n = 1 + 32 + 32 = 65.
  size_t n = prefix.size();
  for (auto p : parts) n += p.size();
  common::Bytes out;
  out.reserve(n);
  out.insert(out.end(), prefix.begin(), prefix.end());
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

common::Bytes accountSnapshotKey(const common::Hash& hash) { return Key(SnapshotAccountPrefix, {hash.View()}); }

common::Bytes storageSnapshotKey(const common::Hash& accountHash, const common::Hash& storageHash) {
  return Key(SnapshotStoragePrefix, {accountHash.View(), storageHash.View()});
}

// These 33 bytes begin every 65-byte storageSnapshotKey of the same account, so a prefix scan
// visits just that account's slots.
common::Bytes storageSnapshotsKey(const common::Hash& accountHash) {
  return Key(SnapshotStoragePrefix, {accountHash.View()});
}

common::Bytes codeKey(const common::Hash& hash) { return Key(CodePrefix, {hash.View()}); }

common::Bytes stateIDKey(const common::Hash& root) { return Key(stateIDPrefix, {root.View()}); }

common::Bytes preimageKey(const common::Hash& hash) { return Key(PreimagePrefix, {hash.View()}); }

// An empty path, which is a root node, gives the 1-byte key "A".
common::Bytes accountTrieNodeKey(common::BytesView path) { return Key(trieNodeAccountPrefix, {path}); }

common::Bytes storageTrieNodeKey(const common::Hash& accountHash, common::BytesView path) {
  return Key(trieNodeStoragePrefix, {accountHash.View(), path});
}

common::Bytes genesisStateSpecKey(const common::Hash& hash) { return Key(genesisPrefix, {hash.View()}); }

common::Bytes encodeBlockNumber(uint64_t number) {
  common::Bytes out(8);
  // The lowest byte goes to index 7 and each shift moves up one byte, so 0x0102 becomes 00 00 00
  // 00 00 00 01 02, and byte order matches numeric order.
  for (int i = 7; i >= 0; --i, number >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(number);
  return out;
}

}  // namespace quenbar::rawdb
