// Blocks of storage changes, each run on a state opened at the root of the
// block before, against a plain model of what the state reads: accounts
// with their slots, the block's destructions, and a journal of the changes
// for reverts. Fresh storage (SetStorage) is modelled as the state documents
// it: the slots the account's object has seen in the block keep their
// values, every other stored slot reads zero from then on, and a revert
// takes back the writes but not the dropping.
//
// A block is checked three ways: each read in it against the model; the
// committed root against a reference state opened at the block's base root
// that is given, at each of the block's root computations, the model's
// outcome so far slot by slot (a Verkle tree keeps a zero leaf for a slot
// cleared after a root computation, and a zero stem for a deleted account,
// so the reference computes its roots at the same points and destroys and
// makes accounts again where the block did); and the committed state read
// back through the tries and through the snapshot tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "core/types/hashes.h"
#include "core/state/statedb.h"
#include "pathstate.h"
#include "statetest.h"

namespace quenbar::freshstate {

struct Op {
  enum Kind {
    Create,      // CreateAccount, then SetBalance(`balance`)
    SetBalance,  // zero empties the account: it goes at the transaction's end
    SetSlot,     // SetState of `key` to `value`
    Read,        // GetState of `key`, checked against the model
    SetStorage,  // fresh storage holding `slots`
    Destroy,     // SelfDestruct; the account is not touched again in the transaction
    Snapshot,    // opens a revision
    Revert,      // reverts to the latest open revision
    EndTx,       // Finalise (deleting empty accounts)
    Root,        // IntermediateRoot (deleting empty accounts)
  };
  Kind kind = SetSlot;
  common::Address addr{};
  common::Hash key{}, value{};
  uint64_t balance = 0;
  std::map<common::Hash, common::Hash> slots{};
};
// The operations of one block; the block's end commits it.
using Block = std::vector<Op>;

[[nodiscard]] std::string Describe(const Block& b);

// The accounts and slots of the scripts, and a few beyond them, read after
// each commit.
struct Universe {
  std::vector<common::Address> addrs;
  std::vector<common::Hash> keys;
  std::vector<common::Address> otherAddrs;
  std::vector<common::Hash> otherKeys;
};

// What the state reads during one block opened at `base`.
class Model {
 public:
  Model(const pathstate::World& base, const Universe& u) : base_(base), u_(u) {}

  // Applies the operation; a read's value is returned.
  common::Hash Apply(const Op& op);

  // An account at one root computation, as the reference writes it: `wiped`
  // when it was destroyed or made again since the computation before.
  struct Entry {
    bool wiped = false;
    bool live = false;
    uint64_t balance = 0;
    std::map<common::Hash, common::Hash> slots;  // every key of the universe
  };
  using Point = std::map<common::Address, Entry>;
  // One per root computation so far (the commit's included once Finish is
  // called).
  [[nodiscard]] const std::vector<Point>& Points() const { return points_; }
  // The commit's root computation.
  void Finish() { point(); }
  // The state after the block, as read back at its root.
  [[nodiscard]] pathstate::World Outcome() const;

 private:
  struct Obj {
    bool live = true;  // false once deleted at a transaction's end
    bool selfDestructed = false;
    uint64_t balance = 0;
    std::map<common::Hash, common::Hash> known;  // the slots the object has seen
  };

  Obj* load(const common::Address& a);
  Obj* live(const common::Address& a);
  Obj& create(const common::Address& a, bool keepBalance);
  Obj& getOrNew(const common::Address& a);
  common::Hash read(const common::Address& a, Obj& o, const common::Hash& k);
  [[nodiscard]] common::Hash peek(const common::Address& a, const common::Hash& k) const;
  void setSlot(const common::Address& a, const common::Hash& k, const common::Hash& v);
  void setBalance(const common::Address& a, uint64_t b);
  void journal(const common::Address& a, std::function<void()> undo);
  void endTx();
  void point();

  pathstate::World base_;
  const Universe& u_;
  std::map<common::Address, Obj> objs_;
  std::set<common::Address> destructs_;  // the block's destructed accounts
  std::set<common::Address> wiped_;      // since the last root computation
  // The transaction's journal: undo steps with the address they dirty.
  std::vector<std::pair<common::Address, std::function<void()>>> undo_;
  std::vector<size_t> revisions_;
  std::map<common::Address, int> dirties_;
  std::set<common::Address> marked_;  // dirty whatever is reverted (fresh storage)
  std::vector<Point> points_;
};

// A chain in one mode and the root its last commit reached.
struct Blocks {
  explicit Blocks(const statetest::Mode& m) : mode(m), chain(m) {}
  const statetest::Mode& mode;
  statetest::Chain chain;
  common::Hash root = types::EmptyRootHash;
  pathstate::World world;
};

// Runs the block on a state opened at the run's root (with the snapshot
// tree and the prefetcher in a mode that has one), commits it and checks
// it. Empty when all agree; otherwise what differs. With `refusedOnVerkle`
// a Verkle state must refuse the block (it cannot list a stored account's
// slots), and the run stays where it was.
[[nodiscard]] std::string RunBlock(Blocks& run, const Universe& u, const Block& block, uint64_t number,
                                   bool refusedOnVerkle = false);

}  // namespace quenbar::freshstate
