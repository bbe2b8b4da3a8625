/*
 * Replays a block of scripted operations on a real state opened at the run's root and on a plain
 * model built over the run's known world, then checks the real state against the model.
 * Model::Apply mirrors each op with its own journal of undo closures, revision marks and
 * per-account dirty counts, and each Root records a Point: per address, whether it lives, its
 * balance, whether it was wiped, and its non-zero slots. RunBlock compares every Read with the
 * model and commits. It rebuilds the expected root by writing the model's points slot by slot on a
 * second state at the base root, then reads the committed state back through the tries and, if
 * present, the snapshot tree. Every mismatch goes into the returned string, which is empty when
 * all agree.
 */
#include "freshstate.h"

#include <fmt/core.h>

#include <memory>
#include <unordered_map>
#include <utility>

#include "core/state/database.h"

namespace quenbar::freshstate {

namespace {

// Prints a hash as the number in its last two bytes, so Slot(0x100) prints as 256.
std::string num(const common::Hash& h) { return std::to_string(h.b[30] * 256 + h.b[31]); }
// Keeps the hex address from index 38 on, its last two characters, for short labels in failure
// logs.
std::string who(const common::Address& a) { return a.LowerHex().substr(38); }

}  // namespace

// Writes one token per op. EndTx shows as "|" and Root as "| root |", so transaction boundaries
// stand out in a logged script.
std::string Describe(const Block& b) {
  std::string out;
  for (const Op& op : b) {
    const std::string a = who(op.addr);
    switch (op.kind) {
      case Op::Create:
        out += fmt::format(" create({} b{})", a, op.balance);
        break;
      case Op::SetBalance:
        out += fmt::format(" balance({} {})", a, op.balance);
        break;
      case Op::SetSlot:
        out += fmt::format(" set({} {}={})", a, num(op.key), num(op.value));
        break;
      case Op::Read:
        out += fmt::format(" read({} {})", a, num(op.key));
        break;
      case Op::SetStorage: {
        std::string slots;
        for (const auto& [k, v] : op.slots) slots += " " + num(k) + "=" + num(v);
        out += fmt::format(" storage({} [{} ])", a, slots);
        break;
      }
      case Op::Destroy:
        out += fmt::format(" destroy({})", a);
        break;
      case Op::Snapshot:
        out += " snapshot";
        break;
      case Op::Revert:
        out += " revert";
        break;
      case Op::EndTx:
        out += " |";
        break;
      case Op::Root:
        out += " | root |";
        break;
    }
  }
  return out;
}

// --- the model ---------------------------------------------------------------

Model::Obj* Model::load(const common::Address& a) {
  // Returns the block's copy if there is one. Otherwise it copies only the base balance into a new
  // copy, since slots are filled lazily by read(). It returns null when the address is in neither.
  if (auto it = objs_.find(a); it != objs_.end()) return &it->second;
  auto b = base_.find(a);
  if (b == base_.end()) return nullptr;
  Obj& o = objs_[a];
  o.balance = b->second.balance;
  return &o;
}

// Treats an object whose live flag is off like an absent one, so callers see a dead account as
// missing.
Model::Obj* Model::live(const common::Address& a) {
  Obj* o = load(a);
  return o != nullptr && o->live ? o : nullptr;
}

// Each undo is tagged with its address and raises that address's dirty count. Revert lowers the
// count again, and endTx treats any address still counted as touched in the transaction.
void Model::journal(const common::Address& a, std::function<void()> undo) {
  undo_.emplace_back(a, std::move(undo));
  ++dirties_[a];
}

// When an object already exists, the new one replaces it. With keepBalance, used by the Create op,
// a live predecessor's balance carries over into the new object.
Model::Obj& Model::create(const common::Address& a, bool keepBalance) {
  Obj* prev = load(a);
  Obj fresh;
  if (prev == nullptr) {
    journal(a, [this, a] { objs_.erase(a); });
  } else {
    // Replaced: the block's destructions hold it, and the tree drops what
    // the old account held, until a revert puts the old object back.
    const bool destructed = destructs_.contains(a), wiped = wiped_.contains(a);
    if (keepBalance && prev->live) fresh.balance = prev->balance;
    // The undo restores the old object and removes the destruct and wiped marks only if this call
    // added them, so marks from earlier in the block survive.
    journal(a, [this, a, saved = *prev, destructed, wiped] {
      objs_[a] = saved;
      if (!destructed) destructs_.erase(a);
      if (!wiped) wiped_.erase(a);
    });
    destructs_.insert(a);
    wiped_.insert(a);
  }
  return objs_[a] = std::move(fresh);
}

Model::Obj& Model::getOrNew(const common::Address& a) {
  if (Obj* o = live(a)) return *o;
  return create(a, false);
}

// Example: base A has slot 1 = 0x11 and SetStorage marks A destructed, so read(A, 1) gives zero. A
// slot read before the drop sits in known and keeps its base value, as the named cases expect.
common::Hash Model::read(const common::Address& a, Obj& o, const common::Hash& k) {
  if (auto it = o.known.find(k); it != o.known.end()) return it->second;
  // A destructed account's stored slots are gone; nothing is cached.
  if (destructs_.contains(a)) return {};
  common::Hash v;
  if (auto b = base_.find(a); b != base_.end()) {
    if (auto s = b->second.slots.find(k); s != b->second.slots.end()) v = s->second;
  }
  return o.known[k] = v;
}

// Same lookup as read() but const and uncaching. A dead object reads zero everywhere. point() uses
// this so taking a point changes no cache.
common::Hash Model::peek(const common::Address& a, const common::Hash& k) const {
  if (auto it = objs_.find(a); it != objs_.end()) {
    const Obj& o = it->second;
    if (!o.live) return {};
    if (auto kt = o.known.find(k); kt != o.known.end()) return kt->second;
    if (destructs_.contains(a)) return {};
  }
  auto b = base_.find(a);
  if (b == base_.end()) return {};
  auto s = b->second.slots.find(k);
  return s == b->second.slots.end() ? common::Hash{} : s->second;
}

// The previous value comes through read(), so the undo restores exactly what was seen. Writing an
// equal value journals nothing and so does not make the account dirty.
void Model::setSlot(const common::Address& a, const common::Hash& k, const common::Hash& v) {
  Obj& o = getOrNew(a);
  const common::Hash prev = read(a, o, k);
  if (prev == v) return;
  journal(a, [this, a, k, prev] { objs_.at(a).known[k] = prev; });
  o.known[k] = v;
}

void Model::setBalance(const common::Address& a, uint64_t b) {
  Obj& o = getOrNew(a);
  journal(a, [this, a, prev = o.balance] { objs_.at(a).balance = prev; });
  o.balance = b;
}

// Candidates are the accounts with journal entries left after reverts, plus those marked by
// SetStorage, whose drop is not journalled. A live candidate that self-destructed or has zero
// balance dies and is recorded as destructed and wiped. The journal and revisions then clear, so
// no later Revert reaches past this point.
void Model::endTx() {
  std::set<common::Address> dirty = marked_;
  for (const auto& [a, n] : dirties_) dirty.insert(a);
  for (const common::Address& a : dirty) {
    auto it = objs_.find(a);
    if (it == objs_.end() || !it->second.live) continue;
    Obj& o = it->second;
    if (o.selfDestructed || o.balance == 0) {  // no account has a nonce or code
      o.live = false;
      destructs_.insert(a);
      wiped_.insert(a);
    }
  }
  undo_.clear();
  revisions_.clear();
  dirties_.clear();
  marked_.clear();
}

// Closes the transaction first. Base accounts the block never loaded count as live. Clearing
// wiped_ afterwards makes each point's wiped flag cover only changes since the previous root.
// destructs_ stays for the whole block, so dropped base slots stay hidden.
void Model::point() {
  endTx();
  Point p;
  for (const common::Address& a : u_.addrs) {
    Entry& e = p[a];
    e.wiped = wiped_.contains(a);
    if (auto it = objs_.find(a); it != objs_.end()) {
      e.live = it->second.live;
      e.balance = it->second.balance;
    } else if (auto b = base_.find(a); b != base_.end()) {
      e.live = true;
      e.balance = b->second.balance;
    }
    if (!e.live) continue;
    for (const common::Hash& k : u_.keys) {
      if (common::Hash v = peek(a, k); !v.IsZero()) e.slots[k] = v;
    }
  }
  points_.push_back(std::move(p));
  wiped_.clear();
}

// Built from the last recorded point; dead accounts are left out.
pathstate::World Model::Outcome() const {
  pathstate::World w;
  for (const auto& [a, e] : points_.back()) {
    if (!e.live) continue;
    pathstate::Account& acc = w[a];
    acc.balance = e.balance;
    acc.slots = e.slots;
  }
  return w;
}

// Returns the model's value for a Read of a live account and zero in every other case.
common::Hash Model::Apply(const Op& op) {
  const common::Address& a = op.addr;
  switch (op.kind) {
    case Op::Create:
      create(a, true);
      setBalance(a, op.balance);
      break;
    case Op::SetBalance:
      setBalance(a, op.balance);
      break;
    case Op::SetSlot:
      setSlot(a, op.key, op.value);
      break;
    case Op::Read:
      if (Obj* o = live(a)) return read(a, *o, op.key);
      break;
    case Op::SetStorage:
      // getOrNew makes an absent account, as the case giving B fresh storage needs.
      getOrNew(a);
      // Dropping is not journalled: a revert takes back the map's writes
      // only, and the account stays dirty.
      if (destructs_.insert(a).second) marked_.insert(a);
      for (const auto& [k, v] : op.slots) setSlot(a, k, v);
      break;
    case Op::Destroy:
      // Destroy only flags the account and zeroes its balance; it dies at endTx.
      if (Obj* o = live(a)) {
        journal(a, [this, a, flag = o->selfDestructed, balance = o->balance] {
          objs_.at(a).selfDestructed = flag;
          objs_.at(a).balance = balance;
        });
        o->selfDestructed = true;
        o->balance = 0;
      }
      break;
    case Op::Snapshot:
      // Snapshot records the journal length. Revert undoes entries newest first down to that
      // length, dropping dirty counts that reach zero.
      revisions_.push_back(undo_.size());
      break;
    case Op::Revert: {
      const size_t to = revisions_.back();
      revisions_.pop_back();
      while (undo_.size() > to) {
        auto [addr, undo] = std::move(undo_.back());
        undo_.pop_back();
        undo();
        if (--dirties_[addr] == 0) dirties_.erase(addr);
      }
      break;
    }
    case Op::EndTx:
      endTx();
      break;
    case Op::Root:
      point();
      break;
  }
  return {};
}

// --- running a block ---------------------------------------------------------

namespace {

// Mirrors Model::Apply on the real state. revisions holds Snapshot ids and is cleared at EndTx and
// Root, just as the model clears its marks.
void apply(state::StateDB& s, const Op& op, std::vector<int>& revisions) {
  switch (op.kind) {
    case Op::Create:
      s.CreateAccount(op.addr);
      s.SetBalance(op.addr, op.balance);
      break;
    case Op::SetBalance:
      s.SetBalance(op.addr, op.balance);
      break;
    case Op::SetSlot:
      s.SetState(op.addr, op.key, op.value);
      break;
    case Op::Read:
      break;  // the caller reads
    case Op::SetStorage:
      // SetStorage takes an unordered_map, so the op's ordered map is copied into one.
      s.SetStorage(op.addr, std::unordered_map<common::Hash, common::Hash>(op.slots.begin(), op.slots.end()));
      break;
    case Op::Destroy:
      s.SelfDestruct(op.addr);
      break;
    case Op::Snapshot:
      revisions.push_back(s.Snapshot());
      break;
    case Op::Revert:
      s.RevertToSnapshot(revisions.back());
      revisions.pop_back();
      break;
    case Op::EndTx:
      s.Finalise(true);
      revisions.clear();
      break;
    case Op::Root:
      (void)s.IntermediateRoot(true);
      revisions.clear();
      break;
  }
}

// The root of the model's outcome at each root computation, written slot by
// slot on `ref`, a state opened at the block's base root.
common::Hash referenceRoot(state::StateDB& ref, const std::vector<Model::Point>& points,
                           const Universe& u) {
  common::Hash root;
  for (const Model::Point& p : points) {
    for (const auto& [a, e] : p) {
      // A wiped account is first made to exist with balance 1 if absent. It is then made again,
      // which drops its old storage, or destructed.
      if (e.wiped) {
        if (!ref.Exist(a)) ref.SetBalance(a, 1);
        if (e.live) {
          ref.CreateAccount(a);
        } else {
          ref.SelfDestruct(a);
        }
      }
      if (!e.live) continue;
      ref.SetBalance(a, e.balance);
      // Every universe key is written, as zero where the point has none, so slots the point
      // dropped are cleared.
      for (const common::Hash& k : u.keys) {
        auto it = e.slots.find(k);
        ref.SetState(a, k, it == e.slots.end() ? common::Hash{} : it->second);
      }
    }
    // One intermediate root per point; the last one is the block's root.
    root = ref.IntermediateRoot(true);
  }
  return root.IsZero() ? types::EmptyRootHash : root;  // as a commit names an empty trie
}

}  // namespace

std::string RunBlock(Blocks& run, const Universe& u, const Block& block, uint64_t number, bool refusedOnVerkle) {
  auto s = run.chain.Open(run.root);
  if (!s) return "cannot open the state at the base root";
  Model m(run.world, u);
  std::string out;
  std::vector<int> revisions;
  // Only a state with a snapshot layer prefetches; it serves one root
  // computation.
  s->StartPrefetcher("fresh");
  for (size_t i = 0; i < block.size(); ++i) {
    const Op& op = block[i];
    const common::Hash want = m.Apply(op);
    if (op.kind == Op::Read) {
      if (common::Hash got = s->GetState(op.addr, op.key); got != want) {
        out += fmt::format(" op {} read {} where the model has {};", i, num(got), num(want));
      }
    }
    apply(*s, op, revisions);
    // The prefetcher is restarted after each root computation, since each prefetcher serves only
    // one.
    if (op.kind == Op::Root) s->StartPrefetcher("fresh");
  }
  // For a refused block on Verkle, the commit must fail with "cannot list". run.world and run.root
  // stay as they were, so the next block starts from the same base.
  if (refusedOnVerkle && run.mode.verkle()) {
    auto r = s->Commit(number, true);
    if (r) return out + " committed storage a Verkle state cannot list";
    if (r.error().Message().find("cannot list") == std::string::npos) return out + " " + r.error().Message();
    return out;
  }
  m.Finish();
  auto committed = s->Commit(number, true);
  if (!committed) return out + " commit: " + committed.error().Message();

  // A second state at the base root, kept apart from the one just committed.
  auto ref = state::New(run.root, run.chain.db, nullptr);
  if (!ref) return out + " reference: " + ref.error().Message();
  const common::Hash want = referenceRoot(**ref, m.Points(), u);
  if ((*ref)->Error()) out += " reference: " + (*ref)->Error()->Message();
  if (*committed != want) {
    out += fmt::format(" root {} where the outcome written slot by slot gives {};", committed->Hex(), want.Hex());
  }

  // The run advances even when mismatches were found; they travel in out.
  run.world = m.Outcome();
  run.root = *committed;
  // The reads also cover otherAddrs and otherKeys, which no op in these scripts names, so Diff
  // checks the addresses and keys outside the scripts too.
  std::vector<common::Address> addrs = u.addrs;
  addrs.insert(addrs.end(), u.otherAddrs.begin(), u.otherAddrs.end());
  std::vector<common::Hash> keys = u.keys;
  keys.insert(keys.end(), u.otherKeys.begin(), u.otherKeys.end());
  auto viaTries = state::New(run.root, run.chain.db, nullptr);
  if (!viaTries) return out + " " + viaTries.error().Message();
  if (auto d = pathstate::Diff(**viaTries, run.world, addrs, keys); !d.empty()) out += " read through the tries:" + d;
  // The snapshot-tree reading is checked only when the chain has a tree.
  if (run.chain.tree) {
    auto viaSnapshots = run.chain.Open(run.root);
    if (!viaSnapshots) return out + " no state over the snapshot tree";
    if (auto d = pathstate::Diff(*viaSnapshots, run.world, addrs, keys); !d.empty()) {
      out += " read through the snapshot tree:" + d;
    }
  }
  return out;
}

}  // namespace quenbar::freshstate
