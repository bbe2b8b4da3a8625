// The root of a trie over more leaves than memory may hold: a state trie of
// hundreds of millions of accounts, or one account's storage of that many
// slots.
//
// Leaves arrive in any order, from several threads, each with an order
// number; of leaves with one key only the one with the greatest number is
// in the trie (a later member of an allocation naming an address again),
// and none when that one is empty (a slot of a storage set to zero again).
// They are kept in 256 buckets by the first byte of their key. A bucket
// that outgrows its share of the memory budget appends what it holds to an
// unnamed temporary file (platform::CreateUnlinkedTemp: nothing is left
// behind, whatever ends the process). The keys are hashes, so the buckets
// fill evenly.
//
// The root is then made bucket by bucket, side by side on the process's
// workers: a bucket small enough to load is read back, sorted, rid of
// overridden leaves and hashed on its own (HashSortedBelow) down to the
// node where its keys part; a larger one is first split again by the next
// nibble where its keys part, into temporary files of its own. The nodes
// above the buckets (branches, and an extension or a leaf where only one
// bucket lies under a slot) are made last from what each bucket reports:
// its first and last key, the depth where its keys part and that node's
// reference, or its single leaf. So the top of the trie is whatever the
// keys make it, not assumed a full branch.
//
// Memory: about a quarter of the budget for the buckets as leaves arrive,
// and three quarters for the buckets being hashed, shared among the
// workers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/function_ref.h"
#include "common/platform/file.h"
#include "common/types.h"
#include "trie/stacktrie.h"

namespace quenbar::trie {

class SpilledRoot {
 public:
  // Appends to `out` the trie's value of a leaf whose value was added as
  // `stored`: a caller may add values in a shorter form of its own.
  using Expand = std::function<void(common::BytesView stored, std::vector<uint8_t>& out)>;

  // Keeps about `budget` bytes of leaves and scratch in memory and writes
  // the rest to unnamed temporary files in `tmpdir`. Without `expand` the
  // values added are the trie's.
  SpilledRoot(size_t budget, std::string tmpdir, Expand expand = nullptr);
  SpilledRoot(const SpilledRoot&) = delete;
  SpilledRoot& operator=(const SpilledRoot&) = delete;
  ~SpilledRoot();

  // Adds the n pairs at(0) … at(n-1) with order numbers first … first+n-1.
  // Keys are 32 bytes, values 0 to 255 bytes: an empty value removes its
  // key (a later leaf may add it again). Safe from several threads at
  // once. An error is a temporary file that could not be made or written
  // (a full disk, the file-size limit, a directory that cannot be written).
  [[nodiscard]] Result<void> Add(size_t n, common::FunctionRef<KeyValue(size_t)> at, uint64_t first);

  // Leaves numbered below `first`, added before this call or after it, are
  // not in the trie (an allocation given as null after accounts were added
  // drops them; a later allocation's count again). The greatest floor
  // given holds. Safe beside Add.
  void DropBefore(uint64_t first) noexcept;

  // The root of the trie holding the latest leaf of every key whose latest
  // is not empty (the empty root for none), of those not dropped. Once,
  // after every Add has returned; the buckets are emptied on the way.
  // Errors as Add's.
  [[nodiscard]] Result<common::Hash> Root();

  // The most bytes the temporary files held at one time so far.
  [[nodiscard]] uint64_t PeakDiskBytes() const noexcept { return peakDisk_.load(); }

  // A bucket's leaves: in memory, and in its temporary file once spilled.
  // Public for the implementation's helpers only.
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;  // bytes of whole records
  };
  struct Bucket {
    std::mutex mu;
    // Records not yet spilled, in chunks that are filled and never moved:
    // a growing array would copy them and hold as much again in slack.
    std::vector<Chunk> chunks;
    size_t bytes = 0;
    std::optional<platform::File> file;
    uint64_t fileSize = 0;
    common::Hash min, max;  // of the keys added
    bool any = false;
  };
  // What a bucket (or part of one) contributes to the nodes above it.
  struct Part {
    common::Hash first, last;    // its smallest and greatest key
    bool single = false;         // one key: `bytes` is its value
    size_t shared = 0;           // otherwise the nibbles its keys share
    std::vector<uint8_t> bytes;  // and the reference of the node there
  };

 private:
  [[nodiscard]] Result<void> Spill(Bucket& b);
  [[nodiscard]] Result<void> Write(platform::File& f, const uint8_t* data, size_t size);
  void Released(uint64_t bytes) noexcept;
  struct Source;
  [[nodiscard]] Result<void> Process(Source& src, std::vector<Part>& out, StackTrie& st);
  [[nodiscard]] std::vector<uint8_t> ValueBytes(common::BytesView stored) const;

  std::string tmpdir_;
  Expand expand_;
  size_t cap_;   // bytes a bucket holds in memory before it spills
  size_t chunk_;  // bytes of a chunk
  size_t load_;  // bytes one worker loads at once when hashing
  std::array<Bucket, 256> buckets_;
  std::atomic<uint64_t> disk_{0}, peakDisk_{0};
  std::atomic<uint64_t> floor_{0};  // leaves numbered below it are dropped
};

}  // namespace quenbar::trie
