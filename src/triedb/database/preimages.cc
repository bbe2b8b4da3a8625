/*
 * Maps hashed keys to their preimages: entries are appended to blocks and found through an
 * open-addressing table of 64-bit slots probed linearly. Set replaces the key of the live entry
 * Probe finds, or appends an entry into the empty slot Probe stopped at. Erase only marks the
 * entry dead, leaving its slot in the probe chain. Rebuilding before half the slots are used keeps
 * an empty slot at the end of every probe and drops erased slots.
 */
#include "triedb/database/preimages.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace quenbar::database {

namespace {
// Hashed keys are uniform already; the multiply spreads other keys too.
uint64_t Mix(const common::Hash& hash) noexcept {
  // Combines bytes 0 to 7 with bytes 24 to 31; the low bits choose the first slot to probe and the
  // high 32 bits become the slot's tag.
  uint64_t a, b;
  std::memcpy(&a, hash.data(), sizeof a);
  std::memcpy(&b, hash.data() + 24, sizeof b);
  return (a ^ b) * 0x9e3779b97f4a7c15ULL;
}
}  // namespace

common::BytesView Preimages::KeyOf(const Entry& e) const noexcept {
  if (e.len <= kInline) return {e.key.data(), e.len};
  uint32_t index;
  std::memcpy(&index, e.key.data(), sizeof index);
  return long_keys_[index];
}

void Preimages::StoreKey(Entry& e, common::BytesView key) {
  e.len = static_cast<uint32_t>(key.size());
  if (key.size() <= kInline) {
    if (!key.empty()) std::memcpy(e.key.data(), key.data(), key.size());
    return;
  }
  // Replacing a long key appends a new element; the old one stays until Clear.
  auto index = static_cast<uint32_t>(long_keys_.size());
  long_keys_.emplace_back(key.begin(), key.end());
  std::memcpy(e.key.data(), &index, sizeof index);
}

size_t Preimages::Probe(const common::Hash& hash) const noexcept {
  uint64_t mix = Mix(hash);
  uint64_t tag = mix >> 32;
  size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(mix) & mask;; i = (i + 1) & mask) {
    uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s >> 32) == tag) {
      const Entry& e = At((s & 0xffffffff) - 1);
      if (e.live && e.hash == hash) return i;
    }
  }
}

void Preimages::Rebuild(size_t capacity) {
  slots_.assign(capacity, 0);
  occupied_ = size_;
  size_t mask = capacity - 1;
  for (size_t n = 0; n < count_; ++n) {
    const Entry& e = At(n);
    if (!e.live) continue;
    uint64_t mix = Mix(e.hash);
    size_t i = static_cast<size_t>(mix) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    // Entry numbers are stored plus one so that 0 still means empty: entry 5 is stored as 6.
    slots_[i] = (mix >> 32) << 32 | (n + 1);
  }
}

void Preimages::Set(const common::Hash& hash, common::BytesView key) {
  // Erased entries keep their slots until the table is rebuilt, at half
  // full, for four times the live entries.
  if ((occupied_ + 1) * 2 > slots_.size()) Rebuild(std::max<size_t>(64, std::bit_ceil((size_ + 1) * 4)));
  size_t i = Probe(hash);
  if (slots_[i] != 0) {
    Entry& e = At((slots_[i] & 0xffffffff) - 1);
    StoreKey(e, key);
    return;
  }
  // Block 0 doubles from 8 entries up to 4096 by copying; from entry 4096 on, each new block of
  // 4096 is allocated once.
  if (count_ < kBlock) {
    if (count_ == firstCap_) {
      static_assert(std::is_trivially_copyable_v<Entry>, "the first block grows by copying its entries");
      size_t cap = firstCap_ == 0 ? kFirstBlock : firstCap_ * 2;
      auto grown = std::make_unique_for_overwrite<Entry[]>(cap);
      if (count_ > 0) std::memcpy(static_cast<void*>(grown.get()), blocks_[0].get(), count_ * sizeof(Entry));
      if (blocks_.empty()) {
        blocks_.push_back(std::move(grown));
      } else {
        blocks_[0] = std::move(grown);
      }
      firstCap_ = cap;
    }
  } else if (count_ % kBlock == 0) {
    blocks_.push_back(std::make_unique_for_overwrite<Entry[]>(kBlock));
  }
  size_t n = count_++;
  Entry& e = At(n);
  e.hash = hash;
  e.live = true;
  StoreKey(e, key);
  // Growing blocks leaves slots_ alone, so slot i is still the empty one Probe found.
  slots_[i] = (Mix(hash) >> 32) << 32 | (n + 1);
  ++size_;
  ++occupied_;
}

void Preimages::Erase(const common::Hash& hash) noexcept {
  if (slots_.empty()) return;
  size_t i = Probe(hash);
  if (slots_[i] == 0) return;
  // The slot stays (probing runs past it); only the entry dies.
  At((slots_[i] & 0xffffffff) - 1).live = false;
  --size_;
}

std::optional<common::BytesView> Preimages::Find(const common::Hash& hash) const noexcept {
  if (slots_.empty()) return std::nullopt;
  size_t i = Probe(hash);
  if (slots_[i] == 0) return std::nullopt;
  return KeyOf(At((slots_[i] & 0xffffffff) - 1));
}

void Preimages::Clear() noexcept {
  // Assigning fresh containers releases their memory, so the next Set starts from a 64-slot table
  // and an 8-entry block.
  blocks_ = decltype(blocks_)();
  long_keys_ = decltype(long_keys_)();
  slots_ = decltype(slots_)();
  count_ = 0;
  firstCap_ = 0;
  size_ = 0;
  occupied_ = 0;
}

}  // namespace quenbar::database
