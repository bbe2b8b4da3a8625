// Hashed trie keys with the keys they were hashed from (their preimages).
//
// A state trie records one entry per account or slot it writes, so a large
// genesis holds millions of them until it commits. Entries are appended to
// fixed-size blocks (never moved, no allocation per entry); an
// open-addressing table of 8-byte slots (a tag of the hash and the entry's
// number) finds them. Keys of up to 32 bytes (addresses, slot keys) are held
// in the entry itself. Erased entries and replaced long keys keep their
// memory until Clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"

namespace quenbar::database {

class Preimages {
 public:
  Preimages() = default;
  Preimages(Preimages&&) noexcept = default;
  Preimages& operator=(Preimages&&) noexcept = default;

  // Records `key` as the preimage of `hash`, replacing an earlier one.
  void Set(const common::Hash& hash, common::BytesView key);
  void Erase(const common::Hash& hash) noexcept;
  // The recorded preimage; the view lives until the next change.
  [[nodiscard]] std::optional<common::BytesView> Find(const common::Hash& hash) const noexcept;
  [[nodiscard]] size_t Size() const noexcept { return size_; }
  [[nodiscard]] bool Empty() const noexcept { return size_ == 0; }
  // Drops every entry and the memory they held.
  void Clear() noexcept;

  // Calls fn(hash, preimage) for every entry, in the order first recorded.
  template <class F>
  void ForEach(F&& fn) const {
    for (size_t i = 0; i < count_; ++i) {
      const Entry& e = At(i);
      if (e.live) fn(e.hash, KeyOf(e));
    }
  }

 private:
  static constexpr size_t kInline = 32;
  static constexpr size_t kBlock = 4096;  // entries per block
  // The first block grows from this many entries to kBlock (moving its
  // entries), so that the many small storage tries of a genesis do not each
  // hold a whole block.
  static constexpr size_t kFirstBlock = 8;
  struct Entry {
    common::Hash hash;
    std::array<uint8_t, kInline> key;  // or, for a longer key, its index in long_keys_
    uint32_t len;
    bool live;
  };

  [[nodiscard]] const Entry& At(size_t i) const noexcept { return blocks_[i / kBlock][i % kBlock]; }
  [[nodiscard]] Entry& At(size_t i) noexcept { return blocks_[i / kBlock][i % kBlock]; }
  [[nodiscard]] common::BytesView KeyOf(const Entry& e) const noexcept;
  void StoreKey(Entry& e, common::BytesView key);
  // The slot of `hash` (its entry live), or the first empty one reached.
  [[nodiscard]] size_t Probe(const common::Hash& hash) const noexcept;
  void Rebuild(size_t capacity);

  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::vector<common::Bytes> long_keys_;
  std::vector<uint64_t> slots_;  // tag << 32 | (entry number + 1); 0 is empty
  size_t count_ = 0;             // entries appended, live or not
  size_t firstCap_ = 0;          // entries allocated in the first block
  size_t size_ = 0;              // live entries
  size_t occupied_ = 0;          // slots in use: live entries and erased ones not yet swept
};

}  // namespace quenbar::database
