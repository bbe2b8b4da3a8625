// Layout of one shard:
//
//   ring   capacity bytes, written at an ever-growing absolute position
//          `head`; the byte at absolute position p lives at p % capacity.
//          An entry never wraps: when it does not fit before the ring's end,
//          the rest of that lap is skipped and the entry starts at offset 0.
//   entry  key length (u32, native order) | value length (u32) | key | value
//   index  open-addressing table (linear probing) from the key's 64-bit
//          hash to the entry's absolute position.
//
// The ring always holds the last `capacity` bytes written, so an entry at
// position p is intact exactly while head <= p + capacity; older index slots
// are stale and treated as misses. Stale slots are swept out once per lap of
// the ring, which bounds the index by what one lap can hold.
#include "common/bytecache/bytecache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <mutex>

namespace quenbar::bytecache {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxShards = 64;
// Shards are halved until each gets at least this much, so that small budgets
// still take entries of a useful size.
constexpr size_t kMinShardBytes = 64 * 1024;

uint64_t Load64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The splitmix64 finaliser: every input bit affects every output bit.
uint64_t Mix(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Never 0: the index uses 0 for an empty slot.
uint64_t HashKey(common::BytesView key) noexcept {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  uint64_t h = kMul ^ (key.size() * 0xc2b2ae3d27d4eb4fULL);
  const uint8_t* p = key.data();
  size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) h = std::rotl(h ^ Mix(Load64(p)), 27) * kMul;
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = std::rotl(h ^ Mix(w), 27) * kMul;
  }
  h = Mix(h);
  return h == 0 ? 1 : h;
}

// Hash → position, linear probing, at most half full.
class Index {
 public:
  [[nodiscard]] const uint64_t* Find(uint64_t tag) const noexcept {
    if (slots_ == nullptr) return nullptr;
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].tag == tag) return &slots_[i].pos;
      if (slots_[i].tag == 0) return nullptr;
    }
  }

  void Put(uint64_t tag, uint64_t pos) {
    if ((count_ + 1) * 2 > Capacity()) Grow();
    size_t i = tag & mask_;
    for (; slots_[i].tag != 0; i = (i + 1) & mask_) {
      if (slots_[i].tag == tag) {
        slots_[i].pos = pos;
        return;
      }
    }
    slots_[i] = {tag, pos};
    ++count_;
  }

  // Backward-shift deletion keeps every probe chain unbroken without
  // tombstones.
  void Erase(uint64_t tag) noexcept {
    if (slots_ == nullptr) return;
    size_t i = tag & mask_;
    for (; slots_[i].tag != tag; i = (i + 1) & mask_) {
      if (slots_[i].tag == 0) return;
    }
    EraseAt(i);
  }

  void EraseAt(size_t i) noexcept {
    for (size_t j = (i + 1) & mask_; slots_[j].tag != 0; j = (j + 1) & mask_) {
      size_t home = slots_[j].tag & mask_;
      // Slot j may move into the hole at i unless its home lies in (i, j].
      bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = {};
    --count_;
  }

  // Keeps only the slots for which keep(pos) holds, in place: a removal may
  // shift a later slot into the hole, so the same index is looked at again.
  template <class Keep>
  void Filter(Keep keep) {
    for (size_t i = 0; i < Capacity();) {
      if (slots_[i].tag != 0 && !keep(slots_[i].pos)) {
        EraseAt(i);
      } else {
        ++i;
      }
    }
  }

  template <class F>
  void ForEach(F f) const {
    for (size_t i = 0; slots_ != nullptr && i < Capacity(); ++i) {
      if (slots_[i].tag != 0) f(slots_[i].pos);
    }
  }

  void Clear() noexcept {
    slots_.reset();
    mask_ = 0;
    count_ = 0;
  }

 private:
  struct Slot {
    uint64_t tag = 0;
    uint64_t pos = 0;
  };

  [[nodiscard]] size_t Capacity() const noexcept { return slots_ == nullptr ? 0 : mask_ + 1; }

  // For a tag known to be absent, with room guaranteed.
  void Insert(Slot s) noexcept {
    size_t i = s.tag & mask_;
    while (slots_[i].tag != 0) i = (i + 1) & mask_;
    slots_[i] = s;
    ++count_;
  }

  void Grow() {
    size_t capacity = std::max<size_t>(16, Capacity() * 2);
    size_t old_capacity = Capacity();
    std::unique_ptr<Slot[]> old = std::move(slots_);
    slots_ = std::make_unique<Slot[]>(capacity);
    mask_ = capacity - 1;
    count_ = 0;
    for (size_t i = 0; old != nullptr && i < old_capacity; ++i) {
      if (old[i].tag != 0) Insert(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace

// Aligned to a cache line so that neighbouring shards' locks do not share one.
class alignas(64) Cache::Shard {
 public:
  void Init(size_t capacity) noexcept {
    capacity_ = capacity;
    next_sweep_ = capacity;
  }

  void Set(uint64_t tag, common::BytesView key, common::BytesView value) {
    std::lock_guard lock(mu_);
    size_t size = kHeaderSize + key.size() + value.size();
    if (size > capacity_ || key.size() > UINT32_MAX || value.size() > UINT32_MAX) {
      // The new value cannot be kept; the old one must not be served in its
      // place.
      if (Locate(tag, key) != nullptr) index_.Erase(tag);
      return;
    }
    if (ring_ == nullptr) ring_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
    size_t offset = head_ % capacity_;
    if (offset + size > capacity_) {
      head_ += capacity_ - offset;
      offset = 0;
    }
    uint8_t* p = ring_.get() + offset;
    auto key_len = static_cast<uint32_t>(key.size());
    auto value_len = static_cast<uint32_t>(value.size());
    std::memcpy(p, &key_len, 4);
    std::memcpy(p + 4, &value_len, 4);
    if (!key.empty()) std::memcpy(p + kHeaderSize, key.data(), key.size());
    if (!value.empty()) std::memcpy(p + kHeaderSize + key.size(), value.data(), value.size());
    index_.Put(tag, head_);
    head_ += size;
    if (head_ >= next_sweep_) {
      index_.Filter([this](uint64_t pos) { return Live(pos); });
      next_sweep_ = head_ + capacity_;
    }
  }

  bool Get(uint64_t tag, common::BytesView key, common::Bytes* out) const {
    std::lock_guard lock(mu_);
    const uint8_t* p = Locate(tag, key);
    if (p == nullptr) return false;
    if (out != nullptr) {
      uint32_t value_len;
      std::memcpy(&value_len, p + 4, 4);
      const uint8_t* value = p + kHeaderSize + key.size();
      out->assign(value, value + value_len);
    }
    return true;
  }

  void Del(uint64_t tag, common::BytesView key) {
    std::lock_guard lock(mu_);
    if (Locate(tag, key) != nullptr) index_.Erase(tag);
  }

  void Reset() {
    std::lock_guard lock(mu_);
    ring_.reset();
    index_.Clear();
    head_ = 0;
    next_sweep_ = capacity_;
  }

  void AddStats(Stats& stats) const {
    std::lock_guard lock(mu_);
    index_.ForEach([&](uint64_t pos) { stats.entries += Live(pos) ? 1 : 0; });
    stats.bytes_used += ring_ == nullptr ? 0 : std::min<uint64_t>(head_, capacity_);
  }

 private:
  [[nodiscard]] bool Live(uint64_t pos) const noexcept { return head_ - pos <= capacity_; }

  // The entry of this key, or nullptr when absent, overwritten or held by
  // another key with the same hash.
  [[nodiscard]] const uint8_t* Locate(uint64_t tag, common::BytesView key) const noexcept {
    const uint64_t* pos = index_.Find(tag);
    if (pos == nullptr || !Live(*pos)) return nullptr;
    const uint8_t* p = ring_.get() + *pos % capacity_;
    uint32_t key_len;
    std::memcpy(&key_len, p, 4);
    if (key_len != key.size()) return nullptr;
    if (!key.empty() && std::memcmp(p + kHeaderSize, key.data(), key.size()) != 0) return nullptr;
    return p;
  }

  mutable std::mutex mu_;
  size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> ring_;
  uint64_t head_ = 0;  // absolute position of the next write
  uint64_t next_sweep_ = 0;
  Index index_;
};

Cache::Cache(size_t max_bytes) : max_bytes_(max_bytes) {
  size_t shards = 1;
  while (shards * 2 <= kMaxShards && max_bytes / (shards * 2) >= kMinShardBytes) shards *= 2;
  shard_bits_ = static_cast<unsigned>(std::countr_zero(shards));
  shards_ = std::make_unique<Shard[]>(shards);
  for (size_t i = 0; i < shards; ++i) shards_[i].Init(max_bytes / shards);
}

Cache::~Cache() = default;

Cache::Shard& Cache::ShardFor(uint64_t hash) const {
  // The index probes with the low bits, so the shard takes the high ones.
  return shards_[shard_bits_ == 0 ? 0 : hash >> (64 - shard_bits_)];
}

void Cache::Set(common::BytesView key, common::BytesView value) {
  uint64_t h = HashKey(key);
  ShardFor(h).Set(h, key, value);
}

std::optional<common::Bytes> Cache::Get(common::BytesView key) const {
  common::Bytes out;
  if (!GetInto(key, out)) return std::nullopt;
  return out;
}

bool Cache::GetInto(common::BytesView key, common::Bytes& out) const {
  uint64_t h = HashKey(key);
  return ShardFor(h).Get(h, key, &out);
}

bool Cache::Has(common::BytesView key) const {
  uint64_t h = HashKey(key);
  return ShardFor(h).Get(h, key, nullptr);
}

void Cache::Del(common::BytesView key) {
  uint64_t h = HashKey(key);
  ShardFor(h).Del(h, key);
}

void Cache::Reset() {
  for (size_t i = 0; i < (size_t{1} << shard_bits_); ++i) shards_[i].Reset();
}

Cache::Stats Cache::GetStats() const {
  Stats stats;
  stats.max_bytes = max_bytes_;
  stats.shards = size_t{1} << shard_bits_;
  for (size_t i = 0; i < stats.shards; ++i) shards_[i].AddStats(stats);
  return stats;
}

}  // namespace quenbar::bytecache
