#include "trie/spilled_root.h"

#include <algorithm>
#include <cstring>

#include "common/platform/process.h"
#include "common/platform/thread.h"
#include "common/workers/workers.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "trie/node_format.h"

namespace quenbar::trie {

namespace {

// A record: the key, the order number (little-endian), the value's size and
// the value.
constexpr size_t kKey = common::HashLength;
constexpr size_t kHead = kKey + 8 + 1;
constexpr size_t kMaxRecord = kHead + 255;
// Records fetched ahead of their turn where they are visited out of place.
constexpr size_t kAhead = 8;

uint64_t SeqOf(const uint8_t* rec) noexcept {
  uint64_t s;
  std::memcpy(&s, rec + kKey, 8);
  return s;
}
size_t RecordSize(const uint8_t* rec) noexcept { return kHead + rec[kKey + 8]; }
common::BytesView KeyOf(const uint8_t* rec) noexcept { return {rec, kKey}; }
common::BytesView ValueOf(const uint8_t* rec) noexcept { return {rec + kHead, rec[kKey + 8]}; }

uint8_t NibbleAt(const common::Hash& key, size_t i) noexcept {
  return i % 2 == 0 ? key[i / 2] >> 4 : key[i / 2] & 0x0f;
}

size_t SharedNibbles(const common::Hash& a, const common::Hash& b) noexcept {
  size_t i = 0;
  while (i < 2 * kKey && NibbleAt(a, i) == NibbleAt(b, i)) ++i;
  return i;
}

common::Hash HashOf(common::BytesView key) noexcept {
  common::Hash h;
  std::memcpy(h.data(), key.data(), kKey);
  return h;
}

// A node's reference: its encoding when short, otherwise its hash.
std::vector<uint8_t> RefOf(common::BytesView enc) {
  if (Embedded(enc.size())) return {enc.begin(), enc.end()};
  const common::Hash h = crypto::Keccak256Hash(enc);
  return {h.data(), h.data() + common::HashLength};
}

// The nibbles of `key` from `from` to `to`.
std::vector<uint8_t> Nibbles(const common::Hash& key, size_t from, size_t to) {
  std::vector<uint8_t> out;
  out.reserve(to - from + 1);
  for (size_t i = from; i < to; ++i) out.push_back(NibbleAt(key, i));
  return out;
}

// The reference of the node at depth `depth` holding one part.
std::vector<uint8_t> PartAt(const SpilledRoot::Part& p, size_t depth) {
  std::vector<uint8_t> buf;
  if (p.single) {
    std::vector<uint8_t> hex = Nibbles(p.first, depth, 2 * kKey);
    hex.push_back(kTerminator);
    return RefOf(EncodeLeaf(hex, p.bytes, buf));
  }
  if (p.shared == depth) return p.bytes;
  return RefOf(EncodeExtension(Nibbles(p.first, depth, p.shared), p.bytes, buf));
}

// The reference of the node at depth `depth` holding the parts, which lie
// in key order under distinct prefixes.
std::vector<uint8_t> PartsAt(std::span<const SpilledRoot::Part> parts, size_t depth) {
  if (parts.size() == 1) return PartAt(parts[0], depth);
  // Parts differ inside their prefixes, so where the first and the last
  // part: the first nibble that is not shared is a branch.
  const size_t at = SharedNibbles(parts.front().first, parts.back().last);
  std::array<std::vector<uint8_t>, 16> children;
  size_t lo = 0;
  while (lo < parts.size()) {
    const uint8_t nibble = NibbleAt(parts[lo].first, at);
    size_t hi = lo + 1;
    while (hi < parts.size() && NibbleAt(parts[hi].first, at) == nibble) ++hi;
    children[nibble] = PartsAt(parts.subspan(lo, hi - lo), at + 1);
    lo = hi;
  }
  std::array<common::BytesView, 16> refs;
  for (size_t i = 0; i < 16; ++i) refs[i] = children[i];
  std::vector<uint8_t> buf;
  std::vector<uint8_t> branch = RefOf(EncodeBranch(refs, buf));
  if (at == depth) return branch;
  return RefOf(EncodeExtension(Nibbles(parts.front().first, depth, at), branch, buf));
}

}  // namespace

// A set of records to hash: a temporary file's and some in memory.
struct SpilledRoot::Source {
  platform::File* file = nullptr;
  uint64_t fileSize = 0;
  std::vector<common::BytesView> memory;
  common::Hash min, max;
  [[nodiscard]] uint64_t Total() const noexcept {
    uint64_t total = fileSize;
    for (common::BytesView m : memory) total += m.size();
    return total;
  }
};

SpilledRoot::SpilledRoot(size_t budget, std::string tmpdir, Expand expand)
    : tmpdir_(std::move(tmpdir)), expand_(std::move(expand)) {
  const size_t workers = std::clamp<size_t>(platform::UsableProcessors(), 1, 16);
  // A quarter of the budget holds the buckets as leaves arrive; the rest
  // is for hashing, when the largest share is wanted: a bucket that fits
  // a worker's share is hashed without being split again.
  cap_ = std::max<size_t>(budget / 4 / buckets_.size(), 1);
  chunk_ = std::clamp<size_t>(cap_, kMaxRecord, size_t{64} << 10);
  // A loaded record costs its bytes and an entry of the sort's index: under
  // twice its bytes (values kept short are made whole a slice at a time).
  load_ = std::max<size_t>(budget / 4 * 3 / workers / 2, 2 * kMaxRecord);
}

SpilledRoot::~SpilledRoot() = default;

void SpilledRoot::Released(uint64_t bytes) noexcept { disk_.fetch_sub(bytes); }

void SpilledRoot::DropBefore(uint64_t first) noexcept {
  uint64_t floor = floor_.load();
  while (first > floor && !floor_.compare_exchange_weak(floor, first)) {
  }
}

Result<void> SpilledRoot::Write(platform::File& f, const uint8_t* data, size_t size) {
  RETURN_IF_ERROR(f.Write(common::BytesView(data, size)));
  const uint64_t now = disk_.fetch_add(size) + size;
  uint64_t peak = peakDisk_.load();
  while (now > peak && !peakDisk_.compare_exchange_weak(peak, now)) {
  }
  return {};
}

Result<void> SpilledRoot::Spill(Bucket& b) {
  if (!b.file) {
    auto f = platform::CreateUnlinkedTemp(tmpdir_);
    if (!f) return Unexpected(f.error());
    b.file = std::move(*f);
  }
  for (Chunk& c : b.chunks) {
    RETURN_IF_ERROR(Write(*b.file, c.data.get(), c.used));
    b.fileSize += c.used;
  }
  // One chunk is kept for the records to come.
  b.chunks.resize(1);
  b.chunks[0].used = 0;
  b.bytes = 0;
  return {};
}

Result<void> SpilledRoot::Add(size_t n, common::FunctionRef<KeyValue(size_t)> at, uint64_t first) {
  // The records of each bucket side by side, then appended bucket by
  // bucket: one lock per bucket touched, not per leaf.
  std::array<size_t, 257> start{};
  for (size_t i = 0; i < n; ++i) {
    const auto [key, value] = at(i);
    if (key.size() != kKey || value.size() > 255) {
      common::Fatalf("trie: a spilled leaf of a {}-byte key and a {}-byte value", key.size(), value.size());
    }
    start[key[0] + 1] += kHead + value.size();
  }
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  // Each thread reuses its room from one call to the next (owned through
  // the platform's hook, which registers no destructor with the library).
  constinit thread_local platform::ThreadOwned<std::vector<uint8_t>> owned;
  std::vector<uint8_t>& records = owned.Get();
  if (records.size() < start[256]) records.resize(start[256]);
  std::array<size_t, 256> next;
  std::copy_n(start.begin(), 256, next.begin());
  for (size_t i = 0; i < n; ++i) {
    const auto [key, value] = at(i);
    uint8_t* rec = records.data() + next[key[0]];
    std::memcpy(rec, key.data(), kKey);
    const uint64_t seq = first + i;
    std::memcpy(rec + kKey, &seq, 8);
    rec[kKey + 8] = static_cast<uint8_t>(value.size());
    if (!value.empty()) std::memcpy(rec + kHead, value.data(), value.size());
    next[key[0]] += kHead + value.size();
  }
  for (size_t k = 0; k < 256; ++k) {
    if (start[k] == start[k + 1]) continue;
    Bucket& b = buckets_[k];
    std::lock_guard lock(b.mu);
    for (size_t off = start[k]; off < start[k + 1];) {
      const uint8_t* rec = records.data() + off;
      const common::Hash key = HashOf(KeyOf(rec));
      if (!b.any || key < b.min) b.min = key;
      if (!b.any || b.max < key) b.max = key;
      b.any = true;
      off += RecordSize(rec);
    }
    for (size_t off = start[k]; off < start[k + 1];) {
      // As many whole records as the last chunk takes.
      if (b.chunks.empty() || b.chunks.back().used + RecordSize(records.data() + off) > chunk_) {
        b.chunks.push_back(Chunk{std::make_unique_for_overwrite<uint8_t[]>(chunk_), 0});
      }
      Chunk& c = b.chunks.back();
      size_t end = off;
      while (end < start[k + 1] && c.used + (end - off) + RecordSize(records.data() + end) <= chunk_) {
        end += RecordSize(records.data() + end);
      }
      std::memcpy(c.data.get() + c.used, records.data() + off, end - off);
      c.used += end - off;
      b.bytes += end - off;
      off = end;
    }
    if (b.bytes >= cap_) RETURN_IF_ERROR(Spill(b));
  }
  return {};
}

// Calls fn on every record of the source, the file's first, reading it in
// pieces of bounded size.
template <class Fn>
static Result<void> ForEachRecord(const platform::File* file, uint64_t fileSize,
                                  std::span<const common::BytesView> memory, Fn&& fn) {
  if (file != nullptr && fileSize > 0) {
    constexpr size_t kPiece = size_t{1} << 20;
    std::vector<uint8_t> buf(kPiece + kMaxRecord);
    size_t have = 0;
    uint64_t offset = 0;
    while (offset < fileSize || have > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, fileSize - offset));
      if (want > 0) {
        RETURN_IF_ERROR(file->ReadAt(std::span(buf).subspan(have, want), offset));
        offset += want;
        have += want;
      }
      size_t at = 0;
      while (at + kHead <= have && at + RecordSize(buf.data() + at) <= have) {
        RETURN_IF_ERROR(fn(buf.data() + at));
        at += RecordSize(buf.data() + at);
      }
      if (want == 0 && at < have) common::Fatal("trie: a spilled record cut short");
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }
  for (common::BytesView m : memory) {
    for (size_t at = 0; at < m.size(); at += RecordSize(m.data() + at)) RETURN_IF_ERROR(fn(m.data() + at));
  }
  return {};
}

std::vector<uint8_t> SpilledRoot::ValueBytes(common::BytesView stored) const {
  std::vector<uint8_t> value;
  if (expand_) {
    expand_(stored, value);
  } else {
    value.assign(stored.begin(), stored.end());
  }
  return value;
}

Result<void> SpilledRoot::Process(Source& src, std::vector<Part>& out, StackTrie& st) {
  const uint64_t total = src.Total();
  if (total == 0) return {};
  const uint64_t floor = floor_.load();
  if (src.min == src.max) {
    // One key however many leaves: the latest, found without loading them.
    std::vector<uint8_t> latest;
    uint64_t best = 0;
    RETURN_IF_ERROR(ForEachRecord(src.file, src.fileSize, src.memory, [&](const uint8_t* rec) -> Result<void> {
      if (SeqOf(rec) < floor) return {};
      if (latest.empty() || SeqOf(rec) >= best) {
        best = SeqOf(rec);
        latest.assign(rec, rec + RecordSize(rec));
      }
      return {};
    }));
    // An empty latest leaf removes the key.
    if (!latest.empty() && !ValueOf(latest.data()).empty()) {
      out.push_back(Part{src.min, src.min, true, 0, ValueBytes(ValueOf(latest.data()))});
    }
    return {};
  }
  if (total <= load_) {
    // What was spilled is read back; the records still in memory are used
    // where they are, not copied beside them.
    const auto fileSize = static_cast<size_t>(src.fileSize);
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(fileSize);
    if (fileSize > 0) RETURN_IF_ERROR(src.file->ReadAt(std::span(buf.get(), fileSize), 0));
    struct Item {
      uint64_t head;
      const uint8_t* rec;
    };
    std::vector<Item> items;
    items.reserve(static_cast<size_t>(total / (kHead + 1)));
    auto list = [&items, floor](common::BytesView records) {
      for (size_t at = 0; at < records.size(); at += RecordSize(records.data() + at)) {
        if (SeqOf(records.data() + at) < floor) continue;
        uint64_t head;
        std::memcpy(&head, records.data() + at, 8);
        items.push_back({__builtin_bswap64(head), records.data() + at});
      }
    };
    list(common::BytesView(buf.get(), fileSize));
    for (common::BytesView m : src.memory) list(m);
    auto before = [](const Item& a, const Item& b) {
      if (a.head != b.head) return a.head < b.head;
      if (int c = std::memcmp(a.rec, b.rec, kKey); c != 0) return c < 0;
      return SeqOf(a.rec) < SeqOf(b.rec);
    };
    // The keys are hashes: the first byte in which they may differ spreads
    // them evenly over 256 ranges. One counting pass puts each item in its
    // range and each range, a few hundred items, is sorted on its own, in
    // place of a sort of them all.
    const size_t byte = SharedNibbles(src.min, src.max) / 2;
    if (byte < 8 && items.size() > 256) {
      const int shift = 8 * (7 - static_cast<int>(byte));
      std::array<size_t, 257> range{};
      for (const Item& it : items) ++range[(it.head >> shift & 0xff) + 1];
      for (size_t k = 0; k < 256; ++k) range[k + 1] += range[k];
      std::vector<Item> spread(items.size());
      std::array<size_t, 256> next;
      std::copy_n(range.begin(), 256, next.begin());
      for (const Item& it : items) spread[next[it.head >> shift & 0xff]++] = it;
      items.swap(spread);
      std::vector<Item>().swap(spread);
      for (size_t k = 0; k < 256; ++k) {
        std::sort(items.begin() + static_cast<ptrdiff_t>(range[k]), items.begin() + static_cast<ptrdiff_t>(range[k + 1]), before);
      }
    } else {
      std::sort(items.begin(), items.end(), before);
    }
    // Of equal keys the latest sorts last: only it is kept, unless it is
    // empty and removes the key.
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      // Records are read in key order, all over the loaded bytes: only
      // keys whose first eight bytes agree are compared whole.
      if (i + 1 < items.size() && items[i + 1].head == items[i].head &&
          std::memcmp(items[i + 1].rec, items[i].rec, kKey) == 0) {
        continue;
      }
      if (ValueOf(items[i].rec).empty()) continue;
      items[kept++] = items[i];
    }
    items.resize(kept);
    if (kept == 0) return {};
    Part part;
    part.first = HashOf(KeyOf(items.front().rec));
    part.last = HashOf(KeyOf(items.back().rec));
    if (kept == 1) {
      part.single = true;
      part.bytes = ValueBytes(ValueOf(items[0].rec));
    } else {
      part.shared = SharedNibbles(part.first, part.last);
      // The trie's values, made from the stored ones a slice at a time.
      std::vector<uint8_t> values;
      std::vector<size_t> ends;
      size_t sliceLo = 0, sliceHi = 0;
      auto prepare = [&](size_t lo, size_t hi) {
        if (!expand_) return;
        values.clear();
        ends.clear();
        for (size_t i = lo; i < hi; ++i) {
          // The records lie in the order they came, not the keys': each
          // is fetched ahead of its turn.
          if (i + kAhead < hi) __builtin_prefetch(items[i + kAhead].rec);
          expand_(ValueOf(items[i].rec), values);
          ends.push_back(values.size());
        }
        sliceLo = lo;
        sliceHi = hi;
      };
      auto valueAt = [&](size_t i) {
        if (!expand_) return ValueOf(items[i].rec);
        // Outside its slice only a pair's key is read.
        if (i < sliceLo || i >= sliceHi) return common::BytesView();
        const size_t from = i == sliceLo ? 0 : ends[i - sliceLo - 1];
        return common::BytesView(values.data() + from, ends[i - sliceLo] - from);
      };
      ASSIGN_OR_RETURN(common::BytesView ref, HashSortedBelow(
                                                  st, part.shared, kept,
                                                  [&](size_t i) { return KeyValue(KeyOf(items[i].rec), valueAt(i)); },
                                                  prepare));
      part.bytes.assign(ref.begin(), ref.end());
    }
    out.push_back(std::move(part));
    return {};
  }
  // Too large to load: split by the first nibble where its keys part, each
  // piece into a temporary file of its own, written through a small buffer.
  const size_t at = SharedNibbles(src.min, src.max);
  struct Piece {
    std::optional<platform::File> file;
    uint64_t size = 0;
    std::vector<uint8_t> pending;
    common::Hash min, max;
    bool any = false;
  };
  constexpr size_t kPending = size_t{64} << 10;
  std::array<Piece, 16> pieces;
  auto flush = [&](Piece& p) -> Result<void> {
    if (p.pending.empty()) return {};
    if (!p.file) {
      auto f = platform::CreateUnlinkedTemp(tmpdir_);
      if (!f) return Unexpected(f.error());
      p.file = std::move(*f);
    }
    RETURN_IF_ERROR(Write(*p.file, p.pending.data(), p.pending.size()));
    p.size += p.pending.size();
    p.pending.clear();
    return {};
  };
  RETURN_IF_ERROR(ForEachRecord(src.file, src.fileSize, src.memory, [&](const uint8_t* rec) -> Result<void> {
    if (SeqOf(rec) < floor) return {};
    const common::Hash key = HashOf(KeyOf(rec));
    Piece& p = pieces[NibbleAt(key, at)];
    if (!p.any || key < p.min) p.min = key;
    if (!p.any || p.max < key) p.max = key;
    p.any = true;
    p.pending.insert(p.pending.end(), rec, rec + RecordSize(rec));
    if (p.pending.size() >= kPending) return flush(p);
    return {};
  }));
  for (Piece& p : pieces) RETURN_IF_ERROR(flush(p));
  for (Piece& p : pieces) {
    if (!p.any) continue;
    Source sub{p.file ? &*p.file : nullptr, p.size, {}, p.min, p.max};
    RETURN_IF_ERROR(Process(sub, out, st));
    p.file.reset();
    Released(p.size);
  }
  return {};
}

Result<common::Hash> SpilledRoot::Root() {
  std::array<std::vector<Part>, 256> parts;
  std::array<std::optional<Error>, 256> errors;
  workers::ParallelFor(buckets_.size(), [&](size_t k) {
    Bucket& b = buckets_[k];
    if (!b.any) return;
    StackTrie st;
    Source src{b.file ? &*b.file : nullptr, b.fileSize, {}, b.min, b.max};
    for (const Chunk& c : b.chunks) src.memory.emplace_back(c.data.get(), c.used);
    if (auto r = Process(src, parts[k], st); !r) errors[k] = std::move(r).error();
    // Each bucket's memory and disk go back as soon as it is hashed.
    std::vector<Chunk>().swap(b.chunks);
    b.file.reset();
    Released(b.fileSize);
  });
  for (auto& e : errors) {
    if (e) return Unexpected(std::move(*e));
  }
  std::vector<Part> all;
  for (auto& p : parts) {
    for (Part& part : p) all.push_back(std::move(part));
  }
  if (all.empty()) return types::EmptyRootHash;
  const std::vector<uint8_t> ref = PartsAt(all, 0);
  // The root is stored under its hash whatever its size.
  if (ref.size() == common::HashLength) return HashOf(ref);
  return crypto::Keccak256Hash(ref);
}

}  // namespace quenbar::trie
