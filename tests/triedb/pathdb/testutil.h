// Helpers of the path-keyed database tests: synthetic nodes whose hashes are
// real, node sets and state sets per block, and a peer into the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "trie/triestate/state.h"
#include "trie/trienode/node.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/pathdb.h"

namespace quenbar::pathdb {

struct DatabaseTestPeer {
  static layerTree& Tree(Database& db) { return *db.tree_; }
  static bool HasFreezer(const Database& db) { return db.freezer_ != nullptr; }
  static rawdb::ResettableFreezer& Freezer(Database& db) { return *db.freezer_; }
  static bool ReadOnly(const Database& db) { return db.readOnly_; }
  static int64_t BufferSize(const Database& db) { return db.bufferSize_; }
  static Result<std::shared_ptr<layer>> LoadJournal(Database& db, const Hash& root) { return db.loadJournal(root); }
};

namespace testing {

using common::Address;
using common::Bytes;
using common::Hash;

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string Path(std::initializer_list<uint8_t> nibbles) { return std::string(nibbles.begin(), nibbles.end()); }
inline common::BytesView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A node with a real hash: the blob names the block and the slot.
inline trienode::Node NodeFor(std::string_view tag) {
  Bytes blob = Text(tag);
  return trienode::New(crypto::Keccak256Hash(blob), blob);
}

// The state root of block n is the hash of the root node it writes, as in
// a real trie; block 0 is the empty state.
inline Hash RootFor(uint64_t n) {
  return n == 0 ? types::EmptyRootHash : NodeFor("root node " + std::to_string(n)).Hash;
}
inline Hash OwnerFor(uint64_t n) { return crypto::Keccak256Hash(Text("owner " + std::to_string(n))); }
inline Address AddressFor(uint64_t n) {
  Hash h = crypto::Keccak256Hash(Text("address " + std::to_string(n)));
  return common::BytesToAddress(h.View());
}

struct Entry {
  Hash owner;
  std::string path;
  trienode::Node node;
};

inline trienode::MergedNodeSet SetOf(const std::vector<Entry>& entries) {
  trienode::MergedNodeSet merged;
  std::unordered_map<Hash, std::shared_ptr<trienode::NodeSet>> sets;
  for (const auto& e : entries) {
    auto& set = sets[e.owner];
    if (set == nullptr) set = trienode::NewNodeSet(e.owner);
    set->AddNode(e.path, e.node);
  }
  for (auto& [owner, set] : sets) (void)merged.Merge(set);
  return merged;
}

// A small state set: one account with a value and two slots.
inline std::shared_ptr<triestate::Set> StatesFor(uint64_t n) {
  Address a = AddressFor(n);
  triestate::Set::AccountMap accounts{{a, Text("account before " + std::to_string(n))}};
  triestate::Set::StorageMap storages{
      {a, {{crypto::Keccak256Hash(Text("slot a")), Text("old a")}, {crypto::Keccak256Hash(Text("slot b")), {}}}}};
  return triestate::New(std::move(accounts), std::move(storages), {});
}

// Block n writes the account-trie node at [n % 16] and a storage node of
// owner n % 3, and rewrites the shared node at [].
inline std::vector<Entry> BlockEntries(uint64_t n) {
  return {
      {Hash{}, Path({static_cast<uint8_t>(n % 16)}), NodeFor("acct " + std::to_string(n))},
      {OwnerFor(n % 3), Path({1, 2}), NodeFor("slot " + std::to_string(n))},
      {Hash{}, "", NodeFor("root node " + std::to_string(n))},
  };
}

// Whether every layer's chain ends at the tree's disk layer.
inline bool EndsAtOneDiskLayer(const layerTree& tree) {
  auto bottom = tree.bottom();
  bool one = true;
  tree.forEach([&](const layer& l) {
    const layer* cur = &l;
    std::shared_ptr<layer> hold;  // keeps the layer below alive while it is looked at
    while (auto parent = cur->parentLayer()) {
      hold = std::move(parent);
      cur = hold.get();
    }
    if (cur != bottom.get()) one = false;
  });
  return one;
}

}  // namespace testing
}  // namespace quenbar::pathdb
