// Random operation scripts over the path-keyed database, checked after every
// step against a plain model of its layers.
//
// The state is three accounts, each absent or in one of three shapes (with
// or without a storage slot), written through real state tries, so roots
// come back often: a block that undoes its parent, a fork that reaches a
// root another branch holds, a state that returns to the disk layer's root.
// The operations are the database's own: Update on any retained root,
// Commit, a cap of the tree at a random depth, SetBufferSize (0 writes the
// buffer out), Journal with a close and a reopen, a close and a reopen
// without a journal (a journal stored earlier must not outlive the store it
// was written over), Disable and Enable (which takes the persisted root back
// to state id 0), and, over a store with a state freezer, Recover (with and
// without pruning of the state histories), half the time to a root the
// database calls recoverable, read back before and after a reopen.
//
// In a second run a flattening may meet a store batch write or a state
// history append that fails part-way; the model then says what was
// committed, whether the disk layer went stale, and what the store holds
// when the database opens again. A rollback may meet a store batch write
// that fails: at one of its steps it stops there and goes on from that
// state; at the dropping of the journal or of the state ids above it,
// changes are refused until the database opens again. After each step every
// root ever made is asked for: it must be readable exactly when the model
// retains it, with the model's contents (or fail as stale, never with a
// wrong value, while the disk layer is stale), and Recoverable exactly when
// the model can roll back to it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/platform/fs.h"
#include "core/types/hashes.h"
#include "trie/merkle_loader.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/statetries.h"
#include "triedb/pathdb/testutil.h"
#include "testutil/testutil.h"
#include "triedb/teststore.h"


namespace quenbar::pathdb {
namespace {

using namespace testing;

// Scripts and steps of each: more and longer in the slow run.
uint64_t Scripts() { return quenbar::testutil::SlowRun() ? 2000 : 300; }
int ScriptSteps() { return quenbar::testutil::SlowRun() ? 150 : 40; }

// A fault for the next flattening: the n-th store batch write or state
// history append (counted from 0) fails; -1 for none.
struct Fault {
  int batch = -1;
  int history = -1;
  // Whether this event is the one that fails.
  static bool Hit(int& n) {
    if (n < 0) return false;
    return n-- == 0;
  }
};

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
  // The disk layer went stale with a failed flush or prune, or with Disable:
  // whatever reaches it fails with "layer stale" until the database is
  // opened again (or enabled, after Disable).
  bool stale = false;
  // Disabled for a state sync: changes are refused, also after a reopen,
  // until Enable.
  bool waitSync = false;
  // A rollback could not drop the histories above it: changes are refused
  // until a reopen (or Enable).
  bool historiesAhead = false;
  // What the store and the state freezer should say.
  bool freezer = false;
  bool flushEvery = false;  // a buffer limit of 0 in this session
  uint64_t keep = 0;        // histories kept, 0 for all
  uint64_t tail = 0;
  std::map<uint64_t, std::pair<Hash, Hash>> history;  // id to (parent root, root)
  std::map<Hash, uint64_t> stateID;
  uint64_t persistedID = 0;
  Hash persistedRoot = types::EmptyRootHash;
  // The stored journal: the root persisted when it was written and its
  // layers, the disk layer first.
  struct Journalled {
    Hash persisted;
    std::vector<std::pair<Hash, uint64_t>> chain;
  };
  std::optional<Journalled> journal;
  Fault fault;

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

  // How far a flattening got: the newest disk layer made and the diff layer
  // it took the place of (-1 when nothing was committed), and whether every
  // layer was committed.
  struct Reached {
    int disk = -1;
    int layer = -1;
    bool done = false;
  };
  // Flattens `top` and the diff layers below it, oldest first, into new
  // disk layers; each layer above a committed one moves onto its disk layer.
  // Stops at the first commit that fails, as the database does.
  Reached Flatten(int top, bool force) {
    std::vector<int> chain;
    for (int l = top; pool[l].parent >= 0; l = pool[l].parent) chain.push_back(l);
    int disk = pool[chain.back()].parent;
    Reached r;
    if (stale) return r;
    for (size_t i = chain.size(); i-- > 0;) {
      const Layer l = pool[chain[i]];
      uint64_t oldest = 0;
      if (freezer) {
        if (Fault::Hit(fault.history)) return r;  // nothing changed, the disk layer stays live
        history[l.id] = {pool[disk].root, l.root};
        if (keep != 0 && l.id - tail > keep) oldest = l.id - keep + 1;
      }
      stale = true;
      if (pool[disk].id == 0) stateID[pool[disk].root] = 0;
      stateID[l.root] = l.id;
      if (force || flushEvery || persistedID < oldest) {
        if (Fault::Hit(fault.batch)) return r;
        persistedID = l.id;
        persistedRoot = l.root;
        journal.reset();  // it described the store before this write
      }
      if (oldest > 0) {
        if (Fault::Hit(fault.batch)) return r;
        for (uint64_t k = tail + 1; k < oldest; ++k) Forget(k);
        tail = oldest - 1;
      }
      stale = false;
      disk = NewLayer(l.root, -1, l.id);
      if (i > 0) pool[chain[i - 1]].parent = disk;
      r.disk = disk;
      r.layer = chain[i];
    }
    r.done = true;
    return r;
  }
  // Drops the history of state k and the state id that names it.
  void Forget(uint64_t k) {
    auto it = stateID.find(history.at(k).second);
    if (it != stateID.end() && it->second == k) stateID.erase(it);
    history.erase(k);
  }
  // The new disk layer takes the place of the layer it was made from, that
  // layer's other children move onto it, and every layer that does not
  // stand on it goes.
  void Replace(const Reached& r) {
    if (r.layer < 0) return;
    for (int& x : live) {
      if (x == r.layer) x = r.disk;
    }
    for (int x : live) {
      if (pool[x].parent == r.layer) pool[x].parent = r.disk;
    }
    std::vector<int> kept;
    for (int x : live) {
      int b = x;
      while (pool[b].parent >= 0) b = pool[b].parent;
      if (b == r.disk) kept.push_back(x);
    }
    live = std::move(kept);
  }
  enum class Capped { kRefused, kDone, kFailed };
  Capped Cap(const Hash& root, int layers) {
    int l = Get(root);
    if (pool[l].parent < 0) return Capped::kRefused;
    if (layers == 0) {
      Reached r = Flatten(l, true);
      if (r.done) {
        live = {r.disk};
        return Capped::kDone;
      }
      Replace(r);
      return Capped::kFailed;
    }
    for (int i = 0; i < layers - 1; ++i) {
      l = pool[l].parent;
      if (pool[l].parent < 0) return Capped::kDone;
    }
    int flattened = pool[l].parent;
    if (pool[flattened].parent < 0) return Capped::kDone;
    Reached r = Flatten(flattened, false);
    Replace(r);
    return r.done ? Capped::kDone : Capped::kFailed;
  }
  void Journal(const Hash& head) {
    std::vector<int> chain;
    for (int l = Get(head); l >= 0; l = pool[l].parent) chain.push_back(l);
    Journalled j{persistedRoot, {}};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) j.chain.emplace_back(pool[*it].root, pool[*it].id);
    journal = std::move(j);
  }
  // Opening: the stored journal, which every write moving the persisted
  // state deletes, otherwise the persisted state alone; then the histories
  // above the disk layer go (all of them at state id 0). A database waiting
  // for a sync opens disabled again.
  void Reopen(bool bufferLimitZero) {
    live.clear();
    flushEvery = bufferLimitZero;
    if (journal) {
      int parent = -1;
      for (const auto& [root, id] : journal->chain) {
        parent = NewLayer(root, parent, id);
        live.push_back(parent);
      }
    } else {
      live = {NewLayer(persistedRoot, -1, persistedID)};
    }
    stale = waitSync;
    historiesAhead = false;
    if (!freezer) return;
    uint64_t disk = pool[Disk()].id;
    if (disk == 0) {
      history.clear();
      tail = 0;
      return;
    }
    while (!history.empty() && history.rbegin()->first > disk) Forget(history.rbegin()->first);
  }
  bool Recoverable(const Hash& root) const {
    if (!freezer) return false;
    auto it = stateID.find(root);
    if (it == stateID.end()) return false;
    uint64_t disk = pool[Disk()].id;
    if (it->second >= disk) return false;
    Hash running = root;
    for (uint64_t k = it->second + 1; k <= disk; ++k) {
      auto h = history.find(k);
      if (h == history.end() || h->second.first != running) return false;
      running = h->second.second;
    }
    return true;
  }
  // Writes a buffer holding transitions (a limit set to 0).
  void FlushBuffer() {
    const Layer& disk = pool[Disk()];
    if (disk.id == persistedID) return;
    persistedID = disk.id;
    persistedRoot = disk.root;
    journal.reset();
  }
  // Takes the store as a synced state at id 0: the journal and the
  // histories go, the buffer is dropped. Stored state ids stay.
  void Enable() {
    journal.reset();
    persistedID = 0;
    history.clear();
    tail = 0;
    live = {NewLayer(persistedRoot, -1, 0)};
    stale = false;
    waitSync = false;
    historiesAhead = false;
  }
  // How a rollback ended: the state id it stopped at (the target's when
  // whole), whether the histories above it stayed (changes are then
  // refused until a reopen), whether that was because the journal's
  // deletion failed, and whether a step wrote the store (deleting the
  // journal with it).
  struct Rolled {
    uint64_t at;
    bool moved;
    bool ahead;
    bool journalKept = false;
    bool storeWritten = false;
  };
  // Rolls back to `root`, one state at a time: a state above the persisted
  // one leaves the buffer, one at or below it is a store batch write. Then
  // a batch deletes the journal and one the state ids above the state
  // reached, and the histories go. The batch write `fail` (counted from 0,
  // -1 for none) fails: a rollback step stops there, a later one leaves the
  // histories in place.
  Rolled Recover(const Hash& root, int fail) {
    const uint64_t target = stateID.at(root);
    const uint64_t top = pool[Disk()].id;
    const uint64_t persisted = persistedID;
    uint64_t k = top;
    Hash at = pool[Disk()].root;
    for (; k > target; --k) {
      if (k <= persistedID) {
        if (Fault::Hit(fail)) break;
        persistedID = k - 1;
        persistedRoot = history.at(k).first;
        journal.reset();  // deleted in the same batch
      }
      at = history.at(k).first;
    }
    Rolled r{k, k != top, false};
    if (!r.moved) return r;
    r.storeWritten = k < persisted;
    live = {NewLayer(at, -1, k)};
    if (Fault::Hit(fail)) {
      r.ahead = true;
      r.journalKept = true;
    } else {
      journal.reset();
      if (Fault::Hit(fail)) {
        r.ahead = true;
      } else {
        for (uint64_t j = top; j > k; --j) Forget(j);
      }
    }
    historiesAhead = r.ahead;
    return r;
  }
};

// Test seam of the state freezer: the n-th write of a state history's meta
// record (one per append) fails while armed.
std::atomic<int> historyWritesLeft{-1};

int FailHistoryAppend(platform::FaultPoint point, std::string_view path) {
  if (point != platform::FaultPoint::kWrite) return 0;
  if (path.find("history.meta.") == std::string_view::npos || !path.ends_with("dat")) return 0;
  int left = historyWritesLeft.load();
  if (left < 0) return 0;
  historyWritesLeft.store(left - 1);
  return left == 0 ? EIO : 0;
}

class Script {
 public:
  // With `faults`, one flattening in four meets a store batch write or a
  // state history append that fails at a random point.
  Script(uint64_t seed, bool faults) : rng_(seed), faults_(faults) {
    freezer_ = rng_() % 2 == 0;
    model_.freezer = freezer_;
    model_.keep = freezer_ && rng_() % 2 == 0 ? 4 : 0;
    conf_ = Config{.StateHistory = model_.keep, .CleanCacheSize = rng_() % 2 == 0 ? 1 << 16 : 0,
                   .DirtyCacheSize = rng_() % 2 == 0 ? 0 : 1 << 20};
    model_.flushEvery = conf_.DirtyCacheSize == 0;
    if (freezer_) {
      store_ = std::make_shared<testutil::TestStore>();
      disk_ = testutil::NewTestDatabaseWithAncientDir(store_, dir_.path());
    } else {
      disk_ = testutil::NewTestDatabase(&store_);
    }
    db_ = New(*disk_, &conf_);
    World empty{};
    worlds_[types::EmptyRootHash] = empty;
    model_.live = {model_.NewLayer(types::EmptyRootHash, -1, 0)};
  }
  ~Script() { platform::SetFaultHook(nullptr); }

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

  // Arms a fault for the flattening that follows, in the model and in the
  // store or the state freezer.
  void Arm() {
    model_.fault = {};
    if (!faults_ || rng_() % 4 != 0) return;
    int n = static_cast<int>(rng_() % 3);
    bool history = freezer_ && rng_() % 2 == 0;
    if (history) {
      model_.fault.history = n;
      historyWritesLeft.store(n);
      platform::SetFaultHook(FailHistoryAppend);
      log_ += fmt::format("(history append {} fails) ", n);
    } else {
      model_.fault.batch = n;
      store_->FailBatchWritesAfter(n);
      log_ += fmt::format("(batch write {} fails) ", n);
    }
  }
  void Disarm() {
    store_->FailBatchWritesAfter(-1);
    platform::SetFaultHook(nullptr);
    historyWritesLeft.store(-1);
  }
  // A flattening the model says failed fails with the fault's error, or with
  // "layer stale" on a disk layer that a failure before left stale.
  void ExpectCapped(const Result<void>& r, Model::Capped want, bool wasStale) {
    ASSERT_EQ(r.has_value(), want == Model::Capped::kDone) << (r ? "" : r.error().Message());
    if (want != Model::Capped::kFailed) return;
    if (wasStale) {
      EXPECT_TRUE(r.error().Is(errSnapshotStale)) << r.error().Message();
    } else {
      EXPECT_TRUE(r.error().Is(testutil::ErrInjectedWrite) ||
                  r.error().Message().find("history.meta") != std::string::npos)
          << r.error().Message();
    }
  }

  void Step() {
    uint64_t op = rng_() % 26;
    // A block is written through the tries of its parent state, which a
    // stale disk layer no longer serves: the database is opened again first,
    // or enabled after a sync.
    if (op < 12 && model_.stale) op = model_.waitSync ? 21 : 16 + rng_() % 3;
    if (model_.waitSync && op < 14) {
      Hash root = AnyLive();
      log_ += fmt::format("commit {} while disabled; ", Name(root));
      auto r = db_->Commit(root, false);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(errDatabaseWaitSync)) << r.error().Message();
      return;
    }
    if (model_.historiesAhead) {
      // Changes are refused until a reopen; a cap straight on the tree
      // would bypass that and append a history out of order.
      if (op < 14) {
        Hash root = AnyLive();
        log_ += fmt::format("commit {} while histories are ahead; ", Name(root));
        auto r = db_->Commit(root, false);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(errHistoriesAhead)) << r.error().Message();
        return;
      }
      if (op < 16) op = 18;
    }
    if (op < 12) {
      // Half the blocks grow the newest layer, so that chains get long.
      Hash parent = rng_() % 2 == 0 ? model_.pool[model_.live.back()].root : AnyLive();
      World w = worlds_.at(parent);
      size_t a = rng_() % kAccounts;
      uint8_t shape = static_cast<uint8_t>((w[a] + 1 + rng_() % 3) % 4);
      World next = w;
      next[a] = shape;
      // Half the blocks on a diff layer undo it, so that the disk layer often
      // comes back to the persisted root.
      int below = model_.pool[model_.Get(parent)].parent;
      if (below >= 0 && rng_() % 2 == 0) next = worlds_.at(model_.pool[below].root);
      log_ += fmt::format("update {}->{}; ", Name(parent), WorldText(next));
      Block b = tries_.Write(parent, w, next);
      worlds_.emplace(b.root, next);
      Hash root = b.root;
      Arm();
      bool wasStale = model_.stale;
      auto r = db_->Update(root, parent, ++block_, b.nodes, b.states);
      Disarm();
      model_.Add(root, parent);
      auto want = model_.Cap(root, maxDiffLayers);
      ASSERT_NE(want, Model::Capped::kRefused);
      ExpectCapped(r, want, wasStale);
    } else if (op < 14) {
      Hash root = AnyLive();
      log_ += fmt::format("commit {}; ", Name(root));
      Arm();
      bool wasStale = model_.stale;
      auto r = db_->Commit(root, false);
      Disarm();
      ExpectCapped(r, model_.Cap(root, 0), wasStale);
    } else if (op < 16) {
      Cap(AnyLive(), 1 + static_cast<int>(rng_() % 3));
    } else if (op < 18) {
      Hash head = AnyLive();
      // Often the head's branch is flattened down to one diff layer first,
      // so that the journal holds a buffer.
      if (rng_() % 2 == 0 && model_.pool[model_.Get(head)].parent >= 0 && !model_.historiesAhead) {
        Cap(head, 1);
        if (::testing::Test::HasFailure()) return;
        if (model_.Get(head) < 0) head = AnyLive();  // a failed flattening dropped its branch
      }
      log_ += fmt::format("journal {}; ", Name(head));
      auto r = db_->Journal(head);
      if (model_.stale) {
        // Nothing to journal: the database opens again at what was stored.
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(errSnapshotStale)) << r.error().Message();
      } else {
        ASSERT_TRUE(r) << r.error().Message();
        model_.Journal(head);
      }
      Reopen();
      // Often the session that loaded the journal writes its buffer out and
      // closes without a journal of its own.
      if (rng_() % 2 == 0) return;
      SetBufferSize(true);
      if (!::testing::Test::HasFailure() && rng_() % 2 == 0) Reopen();
    } else if (op == 18) {
      log_ += "reopen; ";
      Reopen();
    } else if (op == 19) {
      SetBufferSize(rng_() % 2 == 0);
    } else if (op == 20) {
      // A sync needs a stored root to enable on; the empty state has none.
      if (model_.persistedRoot == types::EmptyRootHash) return;
      log_ += "disable; ";
      ASSERT_TRUE(db_->Disable());
      model_.waitSync = true;
      model_.stale = true;
    } else if (op == 21) {
      log_ += fmt::format("enable {}; ", Name(model_.persistedRoot));
      auto r = db_->Enable(model_.persistedRoot);
      if (model_.persistedRoot == types::EmptyRootHash) {
        ASSERT_FALSE(r);  // no root node is stored
        return;
      }
      ASSERT_TRUE(r) << r.error().Message();
      model_.Enable();
    } else {
      // Half the time a root the database calls recoverable, so that every
      // such root gets its turn.
      Hash root = AnyRoot();
      if (rng_() % 2 == 0) {
        std::vector<Hash> recoverable;
        for (const auto& [r, w] : worlds_) {
          if (db_->Recoverable(r)) recoverable.push_back(r);
        }
        if (!recoverable.empty()) root = recoverable[rng_() % recoverable.size()];
      }
      log_ += fmt::format("recover {}; ", Name(root));
      // With faults, one rollback in four meets a store batch write that
      // fails: one of its steps, or the dropping of the journal or of the
      // state ids above the state reached.
      int fail = faults_ && rng_() % 4 == 0 ? static_cast<int>(rng_() % 4) : -1;
      if (fail >= 0) log_ += fmt::format("(batch write {} fails) ", fail);
      trie::MerkleLoader loader(&nodes_);
      store_->FailOneBatchWrite(fail);
      auto r = db_->Recover(root, loader);
      store_->FailOneBatchWrite(-1);
      if (model_.waitSync) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(errDatabaseWaitSync)) << r.error().Message();
        return;
      }
      if (model_.historiesAhead) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(errHistoriesAhead)) << r.error().Message();
        return;
      }
      if (model_.stale || !model_.Recoverable(root)) {
        ASSERT_FALSE(r);
        return;
      }
      Model::Rolled rolled = model_.Recover(root, fail);
      if (!rolled.moved) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Message().starts_with("state not rolled back")) << r.error().Message();
        return;
      }
      if (rolled.ahead || rolled.at != model_.stateID.at(root)) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Message().starts_with(
            fmt::format("state rolled back to {:#x} (state id {})", model_.pool[model_.Disk()].root, rolled.at)))
            << r.error().Message();
        EXPECT_EQ(r.error().Message().find("refused") != std::string::npos, rolled.ahead) << r.error().Message();
        // The error names the step that failed, and a journal left over a
        // store no step wrote still fits it when the database opens again.
        EXPECT_EQ(r.error().Message().find("deleting the journal failed") != std::string::npos,
                  rolled.journalKept)
            << r.error().Message();
        EXPECT_EQ(
            r.error().Message().find("holds only if a journal is written before the database is closed") !=
                std::string::npos,
            rolled.journalKept && !rolled.storeWritten)
            << r.error().Message();
        return;
      }
      ASSERT_TRUE(r) << r.error().Message();
      // The state reached reads back, and again after a reopen (with or
      // without a journal) if the rollback reached the store.
      Check();
      if (::testing::Test::HasFailure() || rng_() % 2 == 0) return;
      bool journal = rng_() % 2 == 0;
      log_ += journal ? "journal, reopen; " : "reopen; ";
      if (journal) {
        ASSERT_TRUE(db_->Journal(root));
        model_.Journal(root);
      }
      Reopen();
    }
  }

  // Flattens the branch of `root` below its `layers` newest diff layers.
  void Cap(const Hash& root, int layers) {
    log_ += fmt::format("cap {} {}; ", Name(root), layers);
    Arm();
    bool wasStale = model_.stale;
    auto r = DatabaseTestPeer::Tree(*db_).cap(root, layers);
    Disarm();
    ExpectCapped(r, model_.Cap(root, layers), wasStale);
  }

  // A buffer limit of 0 (which writes the buffer out) or of 1 MiB.
  void SetBufferSize(bool zero) {
    log_ += fmt::format("buffer {}; ", zero ? 0 : 1 << 20);
    auto r = db_->SetBufferSize(zero ? 0 : 1 << 20);
    model_.flushEvery = zero;
    if (model_.stale) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(errSnapshotStale)) << r.error().Message();
      return;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (zero) model_.FlushBuffer();
  }

  // Closes the database without a journal of its own and opens it again.
  void Reopen() {
    ASSERT_TRUE(db_->Close());
    db_.reset();
    db_ = New(*disk_, &conf_);
    model_.Reopen(conf_.DirtyCacheSize == 0);
  }

  void Check() {
    auto& tree = DatabaseTestPeer::Tree(*db_);
    const auto& disk = model_.pool[model_.Disk()];
    ASSERT_EQ(tree.bottom()->rootHash(), disk.root);
    ASSERT_EQ(tree.bottom()->stateID(), disk.id);
    ASSERT_EQ(tree.bottom()->isStale(), model_.stale);
    // The buffer holds the transitions above the persisted state, and
    // nodes only while it holds any.
    if (!model_.stale) {
      ASSERT_EQ(tree.bottom()->bufferLayers(), disk.id - model_.persistedID);
      if (disk.id == model_.persistedID) {
        ASSERT_EQ(tree.bottom()->size().bytes, 0);
      }
    }
    ASSERT_TRUE(EndsAtOneDiskLayer(tree));
    ASSERT_EQ(tree.len(), model_.live.size());
    for (const auto& [root, w] : worlds_) {
      SCOPED_TRACE(WorldText(w));
      bool live = model_.Get(root) >= 0;
      ASSERT_EQ(db_->Reader(root).has_value(), live);
      if (live) tries_.Expect(root, w, model_.stale);
      ASSERT_EQ(db_->Recoverable(root), model_.Recoverable(root));
    }
  }

  std::mt19937_64 rng_;
  bool faults_;
  bool freezer_ = false;
  Config conf_;
  ScratchDir dir_;
  std::shared_ptr<testutil::TestStore> store_;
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
  for (uint64_t seed = 0; seed < Scripts(); ++seed) {
    Script s(seed, false);
    s.Run(ScriptSteps());
    ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << ": " << s.Log();
  }
}

// The same scripts, with flattenings that fail part-way: a store batch write
// (a flush or the pruning of state ids) or a state history append fails at a
// random point. What the layers had committed before the failure stays
// committed and nothing else changes; after a failed flush or prune the disk
// layer is stale, reads reaching it fail, a journal is refused, and the
// database opens again at what the store holds.
TEST(PathdbRandomTest, ScriptsWithFailingFlatteningsAgreeWithAPlainModel) {
  for (uint64_t seed = 0; seed < Scripts(); ++seed) {
    Script s(seed, true);
    s.Run(ScriptSteps());
    ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << ": " << s.Log();
  }
}

}  // namespace
}  // namespace quenbar::pathdb
