// The tree when states come back to earlier roots: adding, capping (with and
// without a generator, which makes every merge a flush), journalling and
// reopening, by named sequences and by seeded random scripts checked against
// a plain model of every root's accounts and slots.
#include <random>
#include <sstream>

#include "core/rawdb/accessors.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "treemodel.h"

namespace quenbar::snapshot {
namespace {

using snaptest::H;
using snaptest::V;
using treemodel::Roots;
using treemodel::State;
using Peer = JournalTestPeer;

// A tree over a complete, empty disk layer at the empty root, persisted in
// its own store. With `generating`, the disk layer is being generated and
// stands at a marker beyond every key of the model (so all of them read as
// covered), and every merge also flushes into it.
struct Fixture {
  explicit Fixture(bool generating) {
    std::optional<common::Bytes> marker;
    if (generating) marker = common::Bytes(common::HashLength, 0xff);
    rawdb::WriteSnapshotRoot(db, types::EmptyRootHash);
    journalProgress(db, marker, nullptr);
    auto disk = std::make_shared<diskLayer>(db, nullptr, std::make_shared<bytecache::Cache>(cacheBytes),
                                            types::EmptyRootHash, marker);
    if (generating) disk->StartGenerator([](GeneratorControl& c) { idleGenerator(c, {}); });
    tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  }

  // Journals the chain of `head`, drops the tree and loads it again: the
  // same roots must come back, each answering its state.
  ::testing::AssertionResult Reopen(const Roots& roots, const common::Hash& head) {
    auto before = Peer::roots(*tree);
    auto based = tree->Journal(head);
    if (!based) return ::testing::AssertionFailure() << "journal: " << based.error().Message();
    tree.reset();
    auto loaded = Tree::Load({}, db, nullptr, cacheBytes);
    if (!loaded) return ::testing::AssertionFailure() << "load: " << loaded.error().Message();
    tree = std::move(*loaded);
    if (Peer::roots(*tree) != before) {
      return ::testing::AssertionFailure() << "reopened with " << Peer::count(*tree) << " roots, not "
                                           << before.size();
    }
    return treemodel::Holds(*tree, roots, head);
  }

  // Small: hundreds of trees are made, and the model's keys are few.
  static constexpr size_t cacheBytes = 1 << 14;
  memorydb::Database db;
  std::shared_ptr<Tree> tree;
};

common::Bytes Slim(uint64_t nonce, uint64_t balance) {
  types::StateAccount a;
  a.Nonce = nonce;
  a.Balance = uint256::Int(balance);
  a.Root = types::EmptyRootHash;
  a.CodeHash = types::EmptyCodeHash.Bytes();
  return types::SlimAccountRLP(a);
}

// The states of the sequences by letter; E is the empty state of the disk
// layer.
State Named(char c) {
  State s;
  auto acc = [&s](uint8_t a, common::Bytes blob) { s.accounts[H(a)] = std::move(blob); };
  auto slot = [&s](uint8_t a, uint8_t k, const char* v) { s.storage[H(a)][H(k)] = V(v); };
  switch (c) {
    case 'E': break;
    case 'N': acc(1, Slim(1, 0)); break;  // an account with a nonce
    case 'G': acc(1, Slim(0, 5)); break;  // the same account, given a balance
    case 'A': acc(2, V("two")), slot(2, 1, "x"); break;
    case 'B': acc(2, V("two")), acc(3, V("three")), slot(2, 1, "y"); break;
    case 'C': acc(4, V("four")); break;
    case 'D': acc(4, V("four")), acc(5, V("five")); break;
    case 'F': acc(3, V("f")), slot(3, 2, "z"); break;
    case 'X': acc(6, V("six")), slot(6, 2, "z"); break;
    case 'Y': acc(6, V("six")); break;
    case 'T': acc(1, V("t")); break;
    default: common::Fatal(fmt::format("no state {}", c));
  }
  return s;
}

// Runs a sequence: a letter adds the layer of that state on the head, "^n"
// caps the head to n layers. Every root held answers its state after each
// step, and after the head's journal was reopened, also once the reopened
// tree took another block and a merge.
void RunSequence(bool generating, std::string_view steps) {
  Fixture f(generating);
  Roots roots(State{}, types::EmptyRootHash);
  common::Hash head = types::EmptyRootHash;
  std::istringstream in{std::string(steps)};
  for (std::string step; in >> step;) {
    SCOPED_TRACE(step);
    if (step[0] == '^') {
      ASSERT_TRUE(f.tree->Cap(head, std::stoi(step.substr(1))));
    } else {
      const State& from = roots.At(head);
      common::Hash root = roots.Of(Named(step[0]));
      auto b = treemodel::Between(from, roots.At(root));
      ASSERT_TRUE(f.tree->Update(root, head, b.destructs, b.accounts, b.storage));
      head = root;
    }
    ASSERT_TRUE(treemodel::Holds(*f.tree, roots, head));
  }
  ASSERT_TRUE(f.Reopen(roots, head));
  common::Hash next = roots.Of(Named('F'));
  auto b = treemodel::Between(roots.At(head), roots.At(next));
  ASSERT_TRUE(f.tree->Update(next, head, b.destructs, b.accounts, b.storage));
  ASSERT_TRUE(f.tree->Cap(next, 1));
  ASSERT_TRUE(treemodel::Holds(*f.tree, roots, next));
}

struct Sequence {
  const char* name;
  const char* steps;
};

const Sequence sequences[] = {
    // Created, destroyed (the root is the disk layer's again), re-funded.
    {"an account created, destroyed and given a balance", "N E G"},
    {"back to an earlier diff root", "A B A C"},
    {"one root three times", "A B A B A C"},
    {"journalled at the disk root come back", "A E"},
    {"the disk root come back under a merge", "A E B ^1"},
    {"merged below a root that comes back", "A B A C ^1"},
    {"a merge of nothing under a later layer of its root", "X A X B C D ^5 ^4"},
    {"a merge under a later layer of its root", "A X B X C D ^5 ^4 ^3"},
    {"layers hidden by a later layer of their root over a merge", "A Y X Y T ^4"},
    {"written to disk and on to a root of before", "A B A ^0 C A"},
};

TEST(Journal, ReopensLayersWhoseRootsRepeat) {
  for (const auto& s : sequences) {
    SCOPED_TRACE(s.name);
    RunSequence(false, s.steps);
  }
}

TEST(TreeGeneration, LayersWhoseRootsRepeatAcrossFlushes) {
  for (const auto& s : sequences) {
    SCOPED_TRACE(s.name);
    RunSequence(true, s.steps);
  }
}

// A layer that brings the state back to the disk root is registered in the
// disk layer's place; disabling the tree still stops the generator of the
// disk layer below it and marks that layer stale.
TEST(TreeGeneration, DisableReachesADiskLayerHiddenByItsRoot) {
  Fixture f(true);
  auto disk = std::dynamic_pointer_cast<diskLayer>(Peer::layer(*f.tree, types::EmptyRootHash));
  ASSERT_TRUE(disk);
  ASSERT_TRUE(f.tree->Update(H(0xa1), types::EmptyRootHash, {}, {{H(1), V("one")}}, {}));
  ASSERT_TRUE(f.tree->Update(types::EmptyRootHash, H(0xa1), {H(1)}, {{H(1), {}}}, {}));
  ASSERT_NE(Peer::layer(*f.tree, types::EmptyRootHash), disk);
  f.tree->Disable();
  EXPECT_TRUE(disk->Stale());
  EXPECT_FALSE(Peer::interrupt(*disk).has_value()) << "the generator answered the disabling";
}

// Random scripts over a small key space, so that states come back often:
// blocks on the head (accounts written, deleted and re-created, slots
// written and deleted), caps at random depths, and journals reopened.
void RunScripts(bool generating, int scripts, uint64_t seed) {
  for (int n = 0; n < scripts; ++n) {
    std::mt19937_64 rng(seed + static_cast<uint64_t>(n));
    std::string trace = fmt::format("script {}:", n);
    Fixture f(generating);
    Roots roots(State{}, types::EmptyRootHash);
    common::Hash head = types::EmptyRootHash;
    int steps = 20 + static_cast<int>(rng() % 20);
    for (int step = 0; step < steps; ++step) {
      uint64_t op = rng() % 20;
      if (op < 11) {
        const State& from = roots.At(head);
        State to = from;
        std::set<common::Hash> recreated;
        for (uint64_t c = 1 + rng() % 3; c > 0; --c) {
          common::Hash a = H(static_cast<uint8_t>(1 + rng() % treemodel::accountKeys));
          uint64_t kind = rng() % 10;
          if (kind < 4) {
            to.accounts[a] = V(rng() % 2 ? "x" : "y");
          } else if (kind < 6) {
            to.accounts.erase(a);
            to.storage.erase(a);
            recreated.erase(a);
          } else if (kind < 7) {
            if (from.accounts.contains(a) && to.accounts.contains(a)) {
              recreated.insert(a);
              to.storage.erase(a);
            }
          } else if (to.accounts.contains(a)) {
            common::Hash s = H(static_cast<uint8_t>(1 + rng() % treemodel::slotKeys));
            if (rng() % 3 == 0) {
              to.storage[a].erase(s);
              if (to.storage[a].empty()) to.storage.erase(a);
            } else {
              to.storage[a][s] = V(rng() % 2 ? "1" : "2");
            }
          }
        }
        common::Hash root = roots.Of(to);
        auto b = treemodel::Between(from, to, recreated);
        auto r = f.tree->Update(root, head, b.destructs, b.accounts, b.storage);
        if (root == head) {
          ASSERT_FALSE(r) << trace;
          ASSERT_TRUE(r.error().Is(errSnapshotCycle)) << trace;
          continue;
        }
        ASSERT_TRUE(r) << trace << " " << r.error().Message();
        head = root;
        trace += fmt::format(" {:x}", head[8]);
      } else if (op < 16) {
        int layers = static_cast<int>(rng() % 5);
        trace += fmt::format(" ^{}", layers);
        bool onDisk = std::dynamic_pointer_cast<diskLayer>(Peer::layer(*f.tree, head)) != nullptr;
        auto r = f.tree->Cap(head, layers);
        if (onDisk) {
          ASSERT_FALSE(r) << trace;
        } else {
          ASSERT_TRUE(r) << trace << " " << r.error().Message();
        }
      } else {
        trace += " journal";
        ASSERT_TRUE(f.Reopen(roots, head)) << trace;
      }
      ASSERT_TRUE(treemodel::Holds(*f.tree, roots, head)) << trace;
    }
  }
}

TEST(TreeScripts, RandomOperationsAgainstAModel) { RunScripts(false, 300, 0x5eed0000); }

TEST(TreeGeneration, RandomOperationsAgainstAModel) { RunScripts(true, 150, 0x5eed1000); }

}  // namespace
}  // namespace quenbar::snapshot
