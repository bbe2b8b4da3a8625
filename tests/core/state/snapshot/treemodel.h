// The snapshot tree against a plain model: a state is a map of accounts and
// slots, a block is the diff layer that takes one state to the next, and a
// state's root is a name that equal states share (as state roots are), so a
// state that comes back to an earlier one comes back to its root.
#pragma once

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "snaptest.h"

namespace quenbar::snapshot {

// Reaches the tree's layers for checks the public surface does not offer.
class JournalTestPeer {
 public:
  static std::shared_ptr<snapshot> layer(Tree& t, const common::Hash& root) {
    auto it = t.layers_.find(root);
    return it == t.layers_.end() ? nullptr : it->second;
  }
  static size_t count(Tree& t) { return t.layers_.size(); }
  static std::set<common::Hash> roots(Tree& t) {
    std::set<common::Hash> out;
    for (const auto& [root, layer] : t.layers_) out.insert(root);
    return out;
  }
  static std::optional<generatorStats> interrupt(diskLayer& d) { return d.genAbort_->Interrupt(); }
};

namespace treemodel {

using Slots = std::map<common::Hash, common::Bytes>;

struct State {
  std::map<common::Hash, common::Bytes> accounts;  // hashed account to slim encoding
  std::map<common::Hash, Slots> storage;           // of existing accounts; no empty maps
  bool operator==(const State&) const = default;
  bool operator<(const State& o) const { return std::tie(accounts, storage) < std::tie(o.accounts, o.storage); }
};

// The diff layer of a block from `from` to `to`: an account gone is
// destructed; one in `recreated` (present in both) is destructed and written
// anew with all its slots; every other change is written, a deleted slot as
// an empty value.
struct Block {
  DestructSet destructs;
  AccountData accounts;
  StorageData storage;
};

inline Block Between(const State& from, const State& to, const std::set<common::Hash>& recreated = {}) {
  Block b;
  auto slotsOf = [](const State& s, const common::Hash& a) {
    auto it = s.storage.find(a);
    return it == s.storage.end() ? Slots{} : it->second;
  };
  for (const auto& [a, blob] : from.accounts) {
    if (!to.accounts.contains(a)) {
      b.destructs.insert(a);
      b.accounts[a] = {};
    }
  }
  for (const auto& [a, blob] : to.accounts) {
    Slots now = slotsOf(to, a);
    if (recreated.contains(a) && from.accounts.contains(a)) {
      b.destructs.insert(a);
      b.accounts[a] = blob;
      if (!now.empty()) b.storage[a].insert(now.begin(), now.end());
      continue;
    }
    if (auto it = from.accounts.find(a); it == from.accounts.end() || it->second != blob) b.accounts[a] = blob;
    Slots before = slotsOf(from, a);
    for (const auto& [s, v] : before) {
      if (!now.contains(s)) b.storage[a][s] = {};
    }
    for (const auto& [s, v] : now) {
      if (auto it = before.find(s); it == before.end() || it->second != v) b.storage[a][s] = v;
    }
  }
  return b;
}

// Roots by state: the first state named is given `root`, every new state a
// fresh root.
class Roots {
 public:
  Roots(const State& first, const common::Hash& root) {
    ids_[first] = root;
    states_[root] = first;
  }
  common::Hash Of(const State& s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    common::Hash root;
    root[0] = 0x5e;
    uint64_t n = ++made_;
    for (int i = 8; i >= 1; --i, n >>= 8) root[i] = static_cast<uint8_t>(n);
    ids_[s] = root;
    states_[root] = s;
    return root;
  }
  [[nodiscard]] const State& At(const common::Hash& root) const { return states_.at(root); }

 private:
  std::map<State, common::Hash> ids_;
  std::map<common::Hash, State> states_;
  uint64_t made_ = 0;
};

// The key space the checks read: accounts 1..6, slots 1..3 (snaptest::H).
inline constexpr uint8_t accountKeys = 6;
inline constexpr uint8_t slotKeys = 3;

// Whether every account and slot of the key space reads through `layer` as
// `want` holds it (absent: empty).
inline ::testing::AssertionResult Answers(quenbar::snapshot::Snapshot& layer, const State& want) {
  for (uint8_t i = 1; i <= accountKeys; ++i) {
    common::Hash a = snaptest::H(i);
    auto acc = layer.AccountRLP(a);
    if (!acc) return ::testing::AssertionFailure() << "account " << int{i} << ": " << acc.error().Message();
    auto it = want.accounts.find(a);
    common::Bytes wantAcc = it == want.accounts.end() ? common::Bytes{} : it->second;
    if (*acc != wantAcc) return ::testing::AssertionFailure() << "account " << int{i} << " differs";
    for (uint8_t j = 1; j <= slotKeys; ++j) {
      common::Hash s = snaptest::H(j);
      auto slot = layer.Storage(a, s);
      if (!slot) {
        return ::testing::AssertionFailure() << "slot " << int{i} << "/" << int{j} << ": " << slot.error().Message();
      }
      common::Bytes wantSlot;
      if (auto st = want.storage.find(a); st != want.storage.end()) {
        if (auto sv = st->second.find(s); sv != st->second.end()) wantSlot = sv->second;
      }
      if (*slot != wantSlot) return ::testing::AssertionFailure() << "slot " << int{i} << "/" << int{j} << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether the tree holds `head` and every root it holds answers its state.
inline ::testing::AssertionResult Holds(Tree& tree, const Roots& roots, const common::Hash& head) {
  if (!tree.Snapshot(head)) return ::testing::AssertionFailure() << fmt::format("head {:#x} missing", head);
  for (const auto& root : JournalTestPeer::roots(tree)) {
    auto r = Answers(*tree.Snapshot(root), roots.At(root));
    if (!r) return r << fmt::format(" at {:#x}", root);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace treemodel
}  // namespace quenbar::snapshot
