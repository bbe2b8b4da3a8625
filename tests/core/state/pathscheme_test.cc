// The world state committed over the path-keyed node database, block after
// block, as a node runs it: accounts created, changed, destructed and
// created again with storage, roots that come back, restarts from the
// journals, and rolling the persisted state back through its histories.
// The storage wipe of destructed accounts, the prior values each commit
// hands down and the histories built from them must agree for every root
// to read back as it was committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "pathstate.h"
#include "rlp/encbuffer.h"
#include "statetest.h"
#include "trie/trie.h"

namespace quenbar::pathstate {
namespace {

using statetest::Addr;
using statetest::Slot;

const common::Address A = Addr(1), B = Addr(2), C = Addr(3), D = Addr(4);
const std::vector<common::Address> kAddrs = {A, B, C, D};
const std::vector<common::Hash> kKeys = {Slot(1), Slot(2), Slot(3), Slot(4)};

Op create(const common::Address& a, uint64_t nonce, uint64_t balance,
          std::map<common::Hash, common::Hash> slots, common::Bytes code = {}) {
  return Op{.kind = Op::Create,
            .addr = a,
            .nonce = nonce,
            .balance = balance,
            .code = std::move(code),
            .slots = std::move(slots)};
}
Op set(const common::Address& a, uint64_t key, uint64_t value) {
  return Op{.kind = Op::SetSlot, .addr = a, .key = Slot(key), .value = Slot(value)};
}
Op nonce(const common::Address& a, uint64_t n) { return Op{.kind = Op::SetNonce, .addr = a, .nonce = n}; }
Op balance(const common::Address& a, uint64_t b) {
  return Op{.kind = Op::SetBalance, .addr = a, .balance = b};
}
Op destroy(const common::Address& a) { return Op{.kind = Op::Destroy, .addr = a}; }
Op storage(const common::Address& a, std::map<common::Hash, common::Hash> slots) {
  return Op{.kind = Op::SetStorage, .addr = a, .slots = std::move(slots)};
}
std::map<common::Hash, common::Hash> slots(std::initializer_list<std::pair<uint64_t, uint64_t>> kv) {
  std::map<common::Hash, common::Hash> m;
  for (auto [k, v] : kv) m[Slot(k)] = Slot(v);
  return m;
}

// The blocks, with what each is for. Block 4 undoes block 3, so its root is
// block 2's; block 6 destructs every account, so its root is the empty
// root of the disk layer the database started with.
struct Step {
  const char* what;
  Block block;
  bool restartAfter = false;
};
std::vector<Step> Steps() {
  return {
      {"three accounts, two with storage, one with code",
       {{create(A, 1, 10, slots({{1, 1}, {2, 2}, {3, 3}})), create(B, 1, 5, {}, common::Bytes{0x60, 0x01}),
         create(C, 1, 0, slots({{1, 7}, {2, 6}, {4, 5}}))}}},
      {"slots changed and deleted, an account with storage destructed",
       {{set(A, 1, 9), set(A, 3, 0), destroy(C), nonce(B, 2)}}},
      {"the destructed account created again; another destructed and created again in the same block",
       {{create(C, 1, 0, slots({{2, 8}})), destroy(A)}, {create(A, 1, 0, slots({{4, 4}}))}}},
      {"the previous block undone: fresh storage, a destruction",
       {{destroy(C), storage(A, slots({{1, 9}, {2, 2}})), balance(A, 10)}},
       true},
      {"a new account; a slot deleted", {{create(D, 1, 1, slots({{1, 1}, {3, 3}})), set(A, 1, 0)}}},
      {"every account destructed", {{destroy(A), destroy(B), destroy(D)}}},
      {"an account that held code comes back with storage only",
       {{create(B, 3, 0, slots({{3, 3}, {4, 4}}))}},
       true},
      {"an account emptied with its storage, another created",
       {{balance(B, 0), nonce(B, 0)}, {create(C, 2, 2, slots({{1, 1}, {2, 2}}))}}},
  };
}

// The paths of the storage-trie nodes that a trie of exactly `slots` stores.
std::set<std::string> NodePaths(const std::map<common::Hash, common::Hash>& slots) {
  trie::Trie t = trie::Trie::NewEmpty(nullptr);
  for (const auto& [k, v] : slots) {
    rlp::EncoderBuffer w;
    w.WriteBytes(common::TrimLeftZeroes(v.View()));
    EXPECT_TRUE(t.Update(crypto::Keccak256Hash(k.View()).View(), w.ToBytes()));
  }
  std::set<std::string> paths;
  auto c = t.Commit(false);
  EXPECT_TRUE(c);
  if (c && c->nodes) {
    for (const auto& [path, node] : c->nodes->Nodes) paths.insert(path);
  }
  return paths;
}

// The paths of the storage-trie nodes stored for `a`.
std::set<std::string> StoredPaths(ethdb::Database& disk, const common::Address& a) {
  common::Bytes prefix{'O'};
  common::Hash owner = crypto::Keccak256Hash(a.View());
  prefix.insert(prefix.end(), owner.b.begin(), owner.b.end());
  std::set<std::string> paths;
  auto it = disk.NewIterator(prefix, {});
  while (it->Next()) {
    common::BytesView key = *it->Key();
    paths.insert(std::string(common::AsText(key.subspan(prefix.size()))));
  }
  it->Release();
  return paths;
}

class PathSchemeState : public ::testing::TestWithParam<bool> {};

TEST_P(PathSchemeState, BlocksRestartsAndRollbacks) {
  Node node(Options{.snapshots = GetParam()});
  std::vector<common::Hash> roots = {types::EmptyRootHash};
  std::vector<World> worlds = {{}};

  // Every root since the disk layer reads back as committed.
  auto checkAll = [&](const std::string& when) {
    for (size_t n = 0; n < roots.size(); ++n) {
      EXPECT_EQ(node.Check(roots[n], worlds[n], kAddrs, kKeys), "") << when << ", root of block " << n;
    }
  };

  std::vector<Step> steps = Steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "block " << i + 1 << ": " << steps[i].what);
    World w = worlds.back();
    for (const Tx& tx : steps[i].block) ApplyTx(w, tx);
    auto root = node.Commit(roots.back(), i + 1, steps[i].block);
    ASSERT_TRUE(root) << root.error().Message();
    ASSERT_EQ(*root, RootOf(w));
    roots.push_back(*root);
    worlds.push_back(std::move(w));
    checkAll("after the commit");
    if (steps[i].restartAfter) {
      ASSERT_TRUE(node.Restart(*root));
      if (node.Snapshots()) {
        EXPECT_NE(node.Snapshots()->Snapshot(*root), nullptr) << "no snapshot at the head";
      }
      checkAll("after the restart");
    }
  }
  ASSERT_EQ(roots[4], roots[2]) << "the undoing block gives its parent's parent's root";
  ASSERT_EQ(roots[6], types::EmptyRootHash);

  // Everything written down: each account's stored storage nodes are
  // exactly those of its storage, none left over from storage destructed
  // before.
  common::Hash head = roots.back();
  ASSERT_TRUE(node.TrieDB().Commit(head, false));
  for (const auto& a : kAddrs) {
    auto it = worlds.back().find(a);
    EXPECT_EQ(
        StoredPaths(node.Disk(), a),
        NodePaths(it == worlds.back().end() ? std::map<common::Hash, common::Hash>{} : it->second.slots))
        << a.LowerHex();
  }
  EXPECT_EQ(node.Check(head, worlds.back(), kAddrs, kKeys), "");

  // Back through the histories, one root at a time. A root that comes back
  // later is found under its latest occurrence only.
  size_t at = roots.size() - 1;
  for (size_t n = roots.size() - 1; n-- > 0;) {
    SCOPED_TRACE(testing::Message() << "back to block " << n);
    bool comesBack =
        std::find(roots.begin() + static_cast<std::ptrdiff_t>(n) + 1, roots.end(), roots[n]) != roots.end();
    auto recoverable = node.TrieDB().Recoverable(roots[n]);
    ASSERT_TRUE(recoverable);
    if (!comesBack) {
      EXPECT_TRUE(*recoverable);
    }
    if (!*recoverable) continue;
    auto recovered = node.TrieDB().Recover(roots[n]);
    ASSERT_TRUE(recovered) << recovered.error().Message();
    at = n;
    EXPECT_EQ(node.Check(roots[n], worlds[n], kAddrs, kKeys), "");
    for (const auto& a : kAddrs) {
      auto it = worlds[n].find(a);
      EXPECT_EQ(StoredPaths(node.Disk(), a),
                NodePaths(it == worlds[n].end() ? std::map<common::Hash, common::Hash>{} : it->second.slots))
          << a.LowerHex();
    }
  }

  // Continue from a rolled-back state, restart, and continue again.
  ASSERT_LT(at, roots.size() - 2) << "the rollback went back more than one block";
  const size_t from = at;
  World w = worlds[from];
  Block more = {{create(D, 7, 7, slots({{2, 2}})), set(A, 4, 4), balance(A, 3), nonce(A, 1)}};
  for (const Tx& tx : more) ApplyTx(w, tx);
  auto next = node.Commit(roots[from], roots.size(), more);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_EQ(*next, RootOf(w));
  ASSERT_TRUE(node.Restart(*next));
  EXPECT_EQ(node.Check(*next, w, kAddrs, kKeys), "");
  EXPECT_EQ(node.Check(roots[from], worlds[from], kAddrs, kKeys), "");
  Block last = {{destroy(D)}};
  World w2 = w;
  for (const Tx& tx : last) ApplyTx(w2, tx);
  auto after = node.Commit(*next, roots.size() + 1, last);
  ASSERT_TRUE(after) << after.error().Message();
  ASSERT_EQ(*after, RootOf(w2));
  EXPECT_EQ(node.Check(*after, w2, kAddrs, kKeys), "");
}

INSTANTIATE_TEST_SUITE_P(, PathSchemeState, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithSnapshots" : "TriesOnly"; });

}  // namespace
}  // namespace quenbar::pathstate
