// Random operation scripts over the path-keyed database, checked after every
// step against a plain model of its layers.
//
// The state is three accounts, each absent or in one of three shapes (with
// or without a storage slot), written through real state tries, so roots
// come back often: a block that undoes its parent, a fork that reaches a
// root another branch holds, a state that returns to the disk layer's root.
// The operations are the database's own: Update on any retained root,
// Commit, a cap of the tree at a random depth, Journal with a close and a
// reopen, and, over a store with a state freezer, Recover (with and without
// pruning of the state histories). After each step every root ever made is
// asked for: it must be readable exactly when the model retains it, with the
// model's contents, and Recoverable exactly when the model can roll back to
// it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/types/hashes.h"
#include "trie/merkle_loader.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/statetries.h"
#include "triedb/pathdb/testutil.h"
#include "triedb/teststore.h"

#ifndef QUENBAR_PATHDB_SCRIPTS
#define QUENBAR_PATHDB_SCRIPTS 300
#endif
#ifndef QUENBAR_PATHDB_SCRIPT_STEPS
#define QUENBAR_PATHDB_SCRIPT_STEPS 40
#endif

namespace quenbar::pathdb {
namespace {

using namespace testing;

// The layer tree as the database should hold it: every layer with its
// parent; `live` in lookup order (a root stands for the last live layer
// under it).
struct Model {
  struct Layer {
    Hash root;
    int parent;  // -1 for a disk layer
    uint64_t id;
  };
  std::vector<Layer> pool;
  std::vector<int> live;
  // What the state freezer and the store's state ids should say.
  bool freezer = false;
  uint64_t keep = 0;  // histories kept, 0 for all
  uint64_t tail = 0;
  std::map<uint64_t, Hash> rootAt;  // the root of each state with a history
  std::map<Hash, uint64_t> stateID;

  int Disk() const {
    int l = live.front();
    while (pool[l].parent >= 0) l = pool[l].parent;
    return l;
  }
  int Get(const Hash& root) const {
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if (pool[*it].root == root) return *it;
    }
    return -1;
  }
  int NewLayer(const Hash& root, int parent, uint64_t id) {
    pool.push_back({root, parent, id});
    return static_cast<int>(pool.size()) - 1;
  }
  void Add(const Hash& root, const Hash& parent) {
    int p = Get(parent);
    live.push_back(NewLayer(root, p, pool[p].id + 1));
  }
  // Flattens `top` and the diff layers below it, oldest first, into a new
  // disk layer, which is returned.
  int Flatten(int top) {
    std::vector<int> chain;
    for (int l = top; pool[l].parent >= 0; l = pool[l].parent) chain.push_back(l);
    int disk = pool[chain.back()].parent;
    for (size_t i = chain.size(); i-- > 0;) {
      const Layer& l = pool[chain[i]];
      if (pool[disk].id == 0) stateID[pool[disk].root] = 0;
      stateID[l.root] = l.id;
      if (freezer) {
        rootAt[l.id] = l.root;
        if (keep != 0 && l.id - tail > keep) {
          uint64_t ntail = l.id - keep;
          for (uint64_t k = tail + 1; k <= ntail; ++k) Forget(k);
          tail = ntail;
        }
      }
      disk = NewLayer(l.root, -1, l.id);
    }
    return disk;
  }
  // Drops the history of state k and the state id that names it.
  void Forget(uint64_t k) {
    auto it = stateID.find(rootAt.at(k));
    if (it != stateID.end() && it->second == k) stateID.erase(it);
    rootAt.erase(k);
  }
  // False when the database should refuse: `root` is a disk layer.
  bool Cap(const Hash& root, int layers) {
    int l = Get(root);
    if (pool[l].parent < 0) return false;
    if (layers == 0) {
      live = {Flatten(l)};
      return true;
    }
    for (int i = 0; i < layers - 1; ++i) {
      l = pool[l].parent;
      if (pool[l].parent < 0) return true;
    }
    int flattened = pool[l].parent;
    if (pool[flattened].parent < 0) return true;
    int disk = Flatten(flattened);
    for (int& x : live) {
      if (x == flattened) x = disk;
    }
    for (int x : live) {
      if (pool[x].parent == flattened) pool[x].parent = disk;
    }
    std::vector<int> kept;
    for (int x : live) {
      int b = x;
      while (pool[b].parent >= 0) b = pool[b].parent;
      if (b == disk) kept.push_back(x);
    }
    live = std::move(kept);
    return true;
  }
  void Reopen(const Hash& head) {
    std::vector<int> chain;
    for (int l = Get(head); l >= 0; l = pool[l].parent) chain.push_back(l);
    live.assign(chain.rbegin(), chain.rend());
  }
  bool Recoverable(const Hash& root) const {
    if (!freezer) return false;
    auto it = stateID.find(root);
    if (it == stateID.end()) return false;
    return it->second >= tail && it->second < pool[Disk()].id;
  }
  void Recover(const Hash& root) {
    uint64_t target = stateID.at(root);
    for (uint64_t k = pool[Disk()].id; k > target; --k) Forget(k);
    live = {NewLayer(root, -1, target)};
  }
};

class Script {
 public:
  explicit Script(uint64_t seed) : rng_(seed) {
    freezer_ = rng_() % 2 == 0;
    model_.freezer = freezer_;
    model_.keep = freezer_ && rng_() % 2 == 0 ? 4 : 0;
    conf_ = Config{.StateHistory = model_.keep, .CleanCacheSize = rng_() % 2 == 0 ? 1 << 16 : 0,
                   .DirtyCacheSize = rng_() % 2 == 0 ? 0 : 1 << 20};
    auto store = std::make_shared<testutil::TestStore>();
    disk_ = freezer_ ? testutil::NewTestDatabaseWithAncientDir(store, dir_.path()) : testutil::NewTestDatabase(&store);
    db_ = New(*disk_, &conf_);
    World empty{};
    worlds_[types::EmptyRootHash] = empty;
    model_.live = {model_.NewLayer(types::EmptyRootHash, -1, 0)};
  }

  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      Step();
      if (::testing::Test::HasFailure()) return;
      Check();
      if (::testing::Test::HasFailure()) return;
    }
  }

  const std::string& Log() const { return log_; }

 private:
  Hash AnyLive() {
    const auto& l = model_.live;
    return model_.pool[l[rng_() % l.size()]].root;
  }
  Hash AnyRoot() {
    auto it = worlds_.begin();
    std::advance(it, static_cast<long>(rng_() % worlds_.size()));
    return it->first;
  }
  std::string Name(const Hash& root) { return WorldText(worlds_.at(root)); }

  void Step() {
    uint64_t op = rng_() % 20;
    if (op < 12) {
      // Half the blocks grow the newest layer, so that chains get long.
      Hash parent = rng_() % 2 == 0 ? model_.pool[model_.live.back()].root : AnyLive();
      World w = worlds_.at(parent);
      size_t a = rng_() % kAccounts;
      uint8_t shape = static_cast<uint8_t>((w[a] + 1 + rng_() % 3) % 4);
      World next = w;
      next[a] = shape;
      log_ += fmt::format("update {}->{}; ", Name(parent), WorldText(next));
      Block b = tries_.Write(parent, w, next);
      worlds_.emplace(b.root, next);
      Hash root = b.root;
      ASSERT_TRUE(db_->Update(root, parent, ++block_, b.nodes, b.states));
      model_.Add(root, parent);
      ASSERT_TRUE(model_.Cap(root, maxDiffLayers));
    } else if (op < 14) {
      Hash root = AnyLive();
      log_ += fmt::format("commit {}; ", Name(root));
      auto r = db_->Commit(root, false);
      ASSERT_EQ(r.has_value(), model_.Cap(root, 0)) << (r ? "" : r.error().Message());
    } else if (op < 16) {
      Hash root = AnyLive();
      int layers = 1 + static_cast<int>(rng_() % 3);
      log_ += fmt::format("cap {} {}; ", Name(root), layers);
      auto r = DatabaseTestPeer::Tree(*db_).cap(root, layers);
      ASSERT_EQ(r.has_value(), model_.Cap(root, layers)) << (r ? "" : r.error().Message());
    } else if (op < 18) {
      Hash head = AnyLive();
      log_ += fmt::format("journal {}; ", Name(head));
      ASSERT_TRUE(db_->Journal(head));
      ASSERT_TRUE(db_->Close());
      db_.reset();
      db_ = New(*disk_, &conf_);
      model_.Reopen(head);
    } else {
      Hash root = AnyRoot();
      log_ += fmt::format("recover {}; ", Name(root));
      trie::MerkleLoader loader(&nodes_);
      auto r = db_->Recover(root, loader);
      if (!model_.Recoverable(root)) {
        ASSERT_FALSE(r);
        return;
      }
      ASSERT_TRUE(r) << r.error().Message();
      model_.Recover(root);
    }
  }

  void Check() {
    auto& tree = DatabaseTestPeer::Tree(*db_);
    const auto& disk = model_.pool[model_.Disk()];
    ASSERT_EQ(tree.bottom()->rootHash(), disk.root);
    ASSERT_EQ(tree.bottom()->stateID(), disk.id);
    ASSERT_EQ(tree.len(), model_.live.size());
    for (const auto& [root, w] : worlds_) {
      SCOPED_TRACE(WorldText(w));
      bool live = model_.Get(root) >= 0;
      ASSERT_EQ(db_->Reader(root).has_value(), live);
      if (live) tries_.Expect(root, w);
      ASSERT_EQ(db_->Recoverable(root), model_.Recoverable(root));
    }
  }

  std::mt19937_64 rng_;
  bool freezer_ = false;
  Config conf_;
  ScratchDir dir_;
  std::unique_ptr<ethdb::Database> disk_;
  std::unique_ptr<Database> db_;
  Nodes nodes_{db_};
  StateTries tries_{&nodes_};
  std::map<Hash, World> worlds_;
  Model model_;
  uint64_t block_ = 0;
  std::string log_;
};

TEST(PathdbRandomTest, ScriptsWithReturningRootsAgreeWithAPlainModel) {
  for (uint64_t seed = 0; seed < QUENBAR_PATHDB_SCRIPTS; ++seed) {
    Script s(seed);
    s.Run(QUENBAR_PATHDB_SCRIPT_STEPS);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << ": " << s.Log();
  }
}

}  // namespace
}  // namespace quenbar::pathdb
