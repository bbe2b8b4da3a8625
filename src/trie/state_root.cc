#include "trie/state_root.h"

#include <algorithm>
#include <functional>

#include "common/workers/workers.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "core/types/state_account.h"

namespace quenbar::trie {

namespace {

// A leaf to be sorted, with the first eight bytes of its key beside it: a
// comparison that followed both pointers would wait on two cache misses.
struct Ordered {
  uint64_t head;
  const AccountLeaf* leaf;
  bool operator<(const Ordered& o) const noexcept {
    if (head != o.head) return head < o.head;
    if (auto c = leaf->key <=> o.leaf->key; c != 0) return c < 0;
    return std::less<>()(leaf, o.leaf);
  }
};

// Puts the leaves in order of their keys, of equal keys the one at the
// lower address first: a split by the first nibble, then the sixteen parts
// sorted side by side.
void SortByKey(std::vector<const AccountLeaf*>& leaves) {
  std::array<size_t, 17> start{};
  for (const AccountLeaf* l : leaves) ++start[(l->key[0] >> 4) + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<Ordered> sorted(leaves.size());
  std::array<size_t, 16> next;
  std::copy_n(start.begin(), 16, next.begin());
  for (const AccountLeaf* l : leaves) {
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) head = head << 8 | l->key[i];
    sorted[next[l->key[0] >> 4]++] = {head, l};
  }
  workers::ParallelFor(16, [&](size_t part) {
    std::sort(sorted.begin() + static_cast<ptrdiff_t>(start[part]),
              sorted.begin() + static_cast<ptrdiff_t>(start[part + 1]));
  });
  for (size_t i = 0; i < sorted.size(); ++i) leaves[i] = sorted[i].leaf;
}

Result<common::Hash> HashInOrder(const std::vector<const AccountLeaf*>& order) {
  return HashSorted(order.size(),
                    [&](size_t i) { return KeyValue(order[i]->key.View(), order[i]->Encoding()); });
}

}  // namespace

SlotValue EncodeSlotValue(common::BytesView value) {
  if (value.size() > common::HashLength) {
    common::Fatalf("trie: a slot value of {} bytes is longer than a word", value.size());
  }
  SlotValue v;
  v.size = static_cast<uint8_t>(rlp::PutString(v.bytes.data(), value) - v.bytes.data());
  return v;
}

common::Hash StorageRoot(std::span<SlotLeaf> slots, StackTrie& st) {
  if (slots.empty()) return types::EmptyRootHash;
  std::ranges::sort(slots, {}, &SlotLeaf::key);
  auto root = HashSortedIn(st, slots.size(),
                           [&](size_t i) { return KeyValue(slots[i].key.View(), slots[i].value.View()); });
  if (!root) common::Fatalf("trie: storage root: {}", root.error().Message());
  return *root;
}

size_t StorageRoots::Add(std::span<SlotLeaf> slots) {
  const size_t offset = enc_.size();
  if (!slots.empty()) {
    std::ranges::sort(slots, {}, &SlotLeaf::key);
    auto root = HashSortedTop(st_, slots.size(),
                              [&](size_t i) { return KeyValue(slots[i].key.View(), slots[i].value.View()); });
    if (!root) common::Fatalf("trie: storage root: {}", root.error().Message());
    enc_.insert(enc_.end(), root->begin(), root->end());
  }
  at_.emplace_back(offset, enc_.size() - offset);
  return at_.size() - 1;
}

void StorageRoots::Hash() {
  in_.clear();
  hashed_.clear();
  for (size_t i = 0; i < at_.size(); ++i) {
    if (at_[i].second == 0) continue;
    in_.emplace_back(enc_.data() + at_[i].first, at_[i].second);
    hashed_.push_back(i);
  }
  hashes_.resize(in_.size());
  crypto::Keccak256Many(in_, hashes_);
  roots_.assign(at_.size(), types::EmptyRootHash);
  for (size_t h = 0; h < hashed_.size(); ++h) roots_[hashed_[h]] = hashes_[h];
}

void StorageRoots::Clear() {
  enc_.clear();
  at_.clear();
}

void EncodeAccount(AccountLeaf& leaf, rlp::EncoderBuffer& w, uint64_t nonce, const uint256::Int& balance,
                   const common::Hash& root, const common::Hash& codeHash) {
  w.Reset();
  types::WriteAccount(w, nonce, balance, root.View(), codeHash.View());
  leaf.size = static_cast<uint8_t>(w.Size());
  w.CopyTo(leaf.encoding.data());
}

Result<common::Hash> AccountsRoot(std::span<const std::vector<AccountLeaf>> parts) {
  size_t n = 0;
  for (const auto& part : parts) n += part.size();
  std::vector<const AccountLeaf*> order;
  order.reserve(n);
  for (const auto& part : parts) {
    for (const AccountLeaf& leaf : part) order.push_back(&leaf);
  }
  SortByKey(order);
  return HashInOrder(order);
}

Result<common::Hash> AccountsRootLatestWins(std::span<const AccountLeaf> leaves) {
  std::vector<const AccountLeaf*> order(leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) order[i] = &leaves[i];
  SortByKey(order);
  // Of equal keys the latest in `leaves` sorts last: only it is kept.
  size_t kept = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
  return HashInOrder(order);
}

}  // namespace quenbar::trie
