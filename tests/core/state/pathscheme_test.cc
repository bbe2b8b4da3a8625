// The world state committed over the path-keyed node database, block after
// block, as a node runs it: accounts created, changed, destructed and
// created again with storage, roots that come back, restarts from the
// journals, and rolling the persisted state back through its histories.
// The storage wipe of destructed accounts, the prior values each commit
// hands down and the histories built from them must agree for every root
// to read back as it was committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fmt/core.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/sanitizers.h"
#include "core/rawdb/accessors.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "pathstate.h"
#include "rlp/encbuffer.h"
#include "statetest.h"
#include "testutil/testutil.h"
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

// Seeded random scripts over the world state on the path-keyed node
// database, with and without a snapshot tree: blocks of random changes over
// a small key space and blocks that undo their parent (so roots come back,
// the empty root included), restarts from both journals, caps of the
// snapshot tree, flattening into the disk layer, and rollbacks through the
// state histories (after which the snapshot is regenerated when it lacks
// the state). After every step, every root the node database holds in
// memory, and every root it says it can roll back to, is read against a
// plain model of its contents.

// More scripts in the slow run. Under ThreadSanitizer what counts is how
// the threads meet, not how many scripts run.
int Scripts() {
  if (quenbar::testutil::SlowRun()) return 4000;
#if defined(QUENBAR_TSAN)
  return 60;
#else
  return 300;
#endif
}
constexpr int kSteps = 24;

const std::vector<common::Address> kScriptAddrs = {Addr(1), Addr(2), Addr(3)};
const std::vector<common::Hash> kScriptKeys = {Slot(1), Slot(2), Slot(3)};

class Script {
 public:
  Script(uint64_t seed, bool snapshots)
      : rng_(seed),
        opts_{.snapshots = snapshots,
              .buffer = seed % 2 == 0 ? 0 : 2048,
              .history = (seed / 2) % 3 == 0 ? 3u : 0u},
        node_(opts_) {
    chain_ = {types::EmptyRootHash};
    known_[types::EmptyRootHash] = {};
    hist_ = {types::EmptyRootHash};
    flattened_[types::EmptyRootHash] = 1;
  }

  // Runs the script; the log of its steps ends with the one that failed.
  void Run() {
    for (int step = 0; step < kSteps && !::testing::Test::HasFailure(); ++step) {
      int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
      if (pick < 40) {
        commit(randomBlock(), "block");
      } else if (pick < 55) {
        if (parent_) commit(undoBlock(), "undo");
      } else if (pick < 67) {
        restart();
      } else if (pick < 77) {
        capSnapshots();
      } else if (pick < 87) {
        flatten();
      } else {
        recover();
      }
      check();
    }
  }

  [[nodiscard]] const std::string& Log() const { return log_; }

 private:
  const common::Hash& head() const { return chain_.back(); }
  const World& world(const common::Hash& root) const { return known_.at(root); }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  Block randomBlock() { return RandomBlock(rng_, kScriptAddrs, kScriptKeys); }

  // Puts every account back as it was in the head's parent: the block's
  // root is the parent's root again.
  Block undoBlock() {
    Tx tx;
    const World& now = world(head());
    for (const auto& a : kScriptAddrs) {
      auto was = parent_->find(a);
      auto is = now.find(a);
      if (was == parent_->end()) {
        if (is != now.end()) tx.push_back(Op{.kind = Op::Destroy, .addr = a});
      } else if (is == now.end() || is->second != was->second) {
        const Account& p = was->second;
        tx.push_back(Op{.kind = Op::Create,
                        .addr = a,
                        .nonce = p.nonce,
                        .balance = p.balance,
                        .code = p.code,
                        .slots = p.slots});
      }
    }
    return {tx};
  }

  void commit(const Block& b, const char* what) {
    World w = world(head());
    for (const Tx& tx : b) ApplyTx(w, tx);
    auto root = node_.Commit(head(), ++number_, b);
    ASSERT_TRUE(root) << root.error().Message();
    note(fmt::format("{} {} -> {}{}", what, number_, root->Hex().substr(0, 10), Describe(b)));
    ASSERT_EQ(*root, RootOf(w)) << "the committed root is not the root of the contents";
    if (auto [it, added] = known_.try_emplace(*root, w); !added) {
      ASSERT_TRUE(it->second == w) << "one root, two contents";
    }
    if (*root == head()) return;
    parent_ = world(head());
    chain_.push_back(*root);
  }

  void restart() {
    note("restart");
    auto r = node_.Restart(head());
    ASSERT_TRUE(r) << r.error().Message();
  }

  void capSnapshots() {
    if (!node_.Snapshots() || node_.Snapshots()->DiskRoot() == head()) return;
    int layers = below(3);
    note(fmt::format("cap {}", layers));
    auto r = node_.Snapshots()->Cap(head(), layers);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // A running snapshot generation reads the tries of its root: it finishes
  // before the node database lets that state go.
  void waitGenerated() {
    if (node_.Snapshots()) {
      ASSERT_TRUE(node_.WaitGenerated()) << "the snapshot generation does not finish";
    }
  }

  // Writes every layer down to the head into the disk layer: one state
  // history per block.
  void flatten() {
    if (chain_.size() == 1) return;  // the head is the disk layer
    waitGenerated();
    note("flatten");
    auto r = node_.TrieDB().Commit(head(), false);
    ASSERT_TRUE(r) << r.error().Message();
    for (size_t i = 1; i < chain_.size(); ++i) {
      hist_.push_back(chain_[i]);
      ++flattened_[chain_[i]];
    }
    chain_ = {head()};
    if (opts_.history != 0 && hist_.size() - 1 > opts_.history) {
      pruned_ = std::max(pruned_, hist_.size() - 1 - opts_.history);
    }
  }

  void recover() {
    std::vector<common::Hash> targets;
    for (const auto& [root, w] : known_) {
      auto r = node_.TrieDB().Recoverable(root);
      ASSERT_TRUE(r) << r.error().Message();
      if (*r) targets.push_back(root);
    }
    if (targets.empty()) return;
    common::Hash target = targets[static_cast<size_t>(below(static_cast<int>(targets.size())))];
    auto id = rawdb::ReadStateID(node_.Disk(), target);
    ASSERT_TRUE(id);
    ASSERT_LT(*id, hist_.size() - 1);
    ASSERT_EQ(hist_[*id], target);
    waitGenerated();
    note(fmt::format("recover {} (state {})", target.Hex().substr(0, 10), *id));
    auto r = node_.TrieDB().Recover(target);
    ASSERT_TRUE(r) << r.error().Message();
    hist_.resize(*id + 1);
    chain_ = {target};
    parent_.reset();
    // The snapshot tree may have gone past the state: it is rebuilt then.
    if (auto* snaps = node_.Snapshots(); snaps && !snaps->Snapshot(target)) {
      note("rebuild snapshot");
      snaps->Rebuild(target);
    }
  }

  void check() {
    if (::testing::Test::HasFailure()) return;
    // Every layer in memory, from the disk layer to the head.
    for (const auto& root : chain_) {
      ASSERT_EQ(node_.Check(root, world(root), kScriptAddrs, kScriptKeys), "") << "root " << root.Hex().substr(0, 10);
    }
    if (node_.Snapshots()) {
      ASSERT_NE(node_.Snapshots()->Snapshot(head()), nullptr) << "no snapshot at the head";
    }
    // The roots the histories reach. One flattened once only, whose own
    // history is still kept, must be reachable (pruning a history forgets
    // the state it led to).
    const size_t top = hist_.size() - 1;
    for (size_t id = pruned_; id < top; ++id) {
      auto r = node_.TrieDB().Recoverable(hist_[id]);
      ASSERT_TRUE(r) << r.error().Message();
      if ((id > pruned_ || id == 0) && flattened_[hist_[id]] == 1) {
        ASSERT_TRUE(*r) << "state " << id << " of " << top << " cannot be rolled back to";
      }
    }
  }

  void note(const std::string& s) { log_ += s + "\n"; }

  std::mt19937_64 rng_;
  Options opts_;
  Node node_;
  uint64_t number_ = 0;
  std::vector<common::Hash> chain_;  // the node database's layers, disk layer first
  std::optional<World> parent_;      // the contents below the head, when known
  std::map<common::Hash, World> known_;
  std::vector<common::Hash> hist_;         // the disk layer's states by id
  std::map<common::Hash, int> flattened_;  // how often a root became a disk layer's state
  size_t pruned_ = 0;                      // the state histories up to this id are pruned
  std::string log_;
};

void RunScripts(bool snapshots) {
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(Scripts()); ++seed) {
    Script s(seed, snapshots);
    s.Run();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << ", steps:\n" << s.Log();
      return;
    }
  }
}

TEST(PathSchemeRandom, TriesOnly) { RunScripts(false); }

TEST(PathSchemeRandom, WithSnapshots) { RunScripts(true); }

}  // namespace
}  // namespace quenbar::pathstate
