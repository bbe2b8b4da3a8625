#include "trie/state_root.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/workers/workers.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "rlp/encbuffer.h"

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
  at_.emplace_back(0, 0);
  if (!slots.empty()) {
    std::ranges::sort(slots, {}, &SlotLeaf::key);
    queued_.push_back(Queued{at_.size() - 1, slots});
  }
  return at_.size() - 1;
}

void StorageRoots::Hash(std::span<const common::BytesView> more, std::span<common::Hash> moreOut) {
  if (more.size() != moreOut.size()) common::Fatal("trie: storage roots: as many hashes as inputs are needed");
  // The tries' leaves first, hashed together across the accounts, then
  // their roots' encodings in a batch of their own.
  ends_.clear();
  pairs_.clear();
  for (const Queued& q : queued_) {
    for (const SlotLeaf& slot : q.slots) pairs_.emplace_back(slot.key.View(), slot.value.View());
    ends_.push_back(pairs_.size());
  }
  auto made = HashSortedTops(
      st_, ends_, [&](size_t i) { return pairs_[i]; },
      [&](size_t t, common::BytesView enc) {
        at_[queued_[t].index] = {enc_.size(), enc.size()};
        enc_.insert(enc_.end(), enc.begin(), enc.end());
      });
  if (!made) common::Fatalf("trie: storage root: {}", made.error().Message());
  in_.clear();
  hashed_.clear();
  for (size_t i = 0; i < at_.size(); ++i) {
    if (at_[i].second == 0) continue;
    in_.emplace_back(enc_.data() + at_[i].first, at_[i].second);
    hashed_.push_back(i);
  }
  in_.insert(in_.end(), more.begin(), more.end());
  hashes_.resize(in_.size());
  crypto::Keccak256Many(in_, hashes_);
  roots_.assign(at_.size(), types::EmptyRootHash);
  for (size_t h = 0; h < hashed_.size(); ++h) roots_[hashed_[h]] = hashes_[h];
  std::copy(hashes_.begin() + static_cast<ptrdiff_t>(hashed_.size()), hashes_.end(), moreOut.begin());
}

void StorageRoots::Clear() {
  enc_.clear();
  at_.clear();
  queued_.clear();
}

namespace {

// Writes the RLP integer `v` (at most 64 bits) at p and returns its end: a
// single byte below 0x80, else 0x80 + the count of its minimal big-endian
// bytes and those bytes. Up to 9 bytes are written whatever its length.
uint8_t* PutSmallInt(uint8_t* p, uint64_t v) noexcept {
  if (v != 0 && v < 0x80) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  const size_t n = v == 0 ? 0 : 8 - static_cast<size_t>(__builtin_clzll(v)) / 8;
  *p = static_cast<uint8_t>(0x80 + n);
  // The bytes moved to the top of the word, so the store's first n bytes
  // are the value's.
  const uint64_t be = n == 0 ? 0 : __builtin_bswap64(v << (8 * (8 - n)));
  std::memcpy(p + 1, &be, 8);
  return p + 1 + n;
}

// As PutSmallInt for a 256-bit integer; up to 33 bytes are written.
uint8_t* PutInt(uint8_t* p, const uint256::Int& v) noexcept {
  const size_t bits = uint256::BitLen(v);
  if (bits <= 64) return PutSmallInt(p, uint256::Uint64(v));
  const size_t n = (bits + 7) / 8;
  // Big-endian in the first half; the copy below reads up to n bytes past it.
  uint8_t be[64] = {};
  const auto& w = v.words();
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t word = __builtin_bswap64(w[3 - i]);
    std::memcpy(be + 8 * i, &word, 8);
  }
  *p = static_cast<uint8_t>(0x80 + n);
  std::memcpy(p + 1, be + 32 - n, 32);
  return p + 1 + n;
}

uint8_t* PutHash(uint8_t* p, const common::Hash& h) noexcept {
  *p = 0x80 + common::HashLength;
  std::memcpy(p + 1, h.data(), common::HashLength);
  return p + 1 + common::HashLength;
}

}  // namespace

void EncodeAccount(AccountLeaf& leaf, uint64_t nonce, const uint256::Int& balance, const common::Hash& root,
                   const common::Hash& codeHash) {
  // Each field is written in fixed-size stores past its end that the next
  // field overwrites, so there is no copy of a length known only at run
  // time. The payload (two 33-byte hashes and more) always takes the long
  // list header of one length byte.
  uint8_t* const start = leaf.encoding.data();
  uint8_t* p = PutSmallInt(start + 2, nonce);
  p = PutInt(p, balance);
  p = PutHash(p, root);
  p = PutHash(p, codeHash);
  const auto payload = static_cast<size_t>(p - start - 2);
  start[0] = 0xf8;
  start[1] = static_cast<uint8_t>(payload);
  leaf.size = static_cast<uint8_t>(payload + 2);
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
