// The genesis block of a genesis specification.
//
// GenesisToBlock computes the state root of the allocation straight from
// the allocation, without building a state or a store (the hash step),
// commits the same allocation into the caller's store when there is one
// (the flush step), and fills the header from the genesis specification with the
// defaults and fork-dependent fields. Its hash is the genesis hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/types.h"
#include "core/types/block.h"
#include "crypto/banderwagon/commit.h"
#include "ethdb/ethdb.h"
#include "params/types/genesisT/genesis.h"
#include "trie/spilled_root.h"
#include "trie/state_root.h"
#include "triedb/triedb.h"

namespace quenbar::core {

// Header defaults of a specification that leaves them out.
inline constexpr uint64_t kDefaultGenesisGasLimit = 4712388;
inline constexpr uint64_t kDefaultGenesisBaseFee = 1000000000;

// The genesis block. With a store `db`, the allocation's trie nodes, code and
// genesis-spec record are committed into it; `db` may be null, and then only
// the root is computed, since nothing committed would outlive the call. A
// failure of the state computation is a broken precondition and stops the
// process (exit 2).
[[nodiscard]] types::Block GenesisToBlock(const genesisT::Genesis& genesis, ethdb::Database* db);

// The genesis block of `genesis` whose state root `root` the caller has
// computed: GenesisToBlock without the hash and flush steps.
[[nodiscard]] types::Block GenesisBlockWithRoot(const genesisT::Genesis& genesis, const common::Hash& root);

// The state root of an allocation handed over as it is read
// (genesisT::Genesis::UnmarshalJSONTakingAlloc), the root gaHash gives for
// the same allocation outside the Verkle mode. Each account's leaf is made
// as it is taken, on the reader's workers, so a large allocation is never
// kept as a map. Take refuses a balance that does not fit in 256 bits (the
// ordinary road stops on it with its message). Root is asked once every
// member was taken.
class AllocRootBuilder final : public genesisT::AllocReceiver {
 public:
  void Begin(size_t members) override;
  [[nodiscard]] bool Take(std::span<genesisT::TakenAccount> run) override;
  // Of members naming one address the later counts.
  [[nodiscard]] common::Hash Root() const;

 private:
  // Room for a leaf per member, each made where it lies by the Take of its
  // run: raw bytes, so that no thread touches them all beforehand.
  std::unique_ptr<std::byte[]> room_;
  trie::AccountLeaf* leaves_ = nullptr;
  size_t members_ = 0;
};

// The state root of an allocation read in blocks
// (genesisT::Genesis::UnmarshalJSONInBlocks): the root AllocRootBuilder
// gives for the same allocation, in about `budget` bytes of memory, the
// leaves beyond it in unnamed temporary files in `tmpdir`
// (trie::SpilledRoot). Take refuses a balance that does not fit in 256 bits
// and keeps the error of a temporary file it could not make or write
// (Failure). Root is asked once every member was taken. The storage of one
// account too large for the reader's blocks spills the same way, to a
// SpilledRoot of its own in half the budget (made anew when a storage given
// as null empties it), whose root goes into the account's leaf, and its
// code is hashed as it is read.
class StreamedAllocRoot final : public genesisT::AllocStreamReceiver {
 public:
  StreamedAllocRoot(size_t budget, std::string tmpdir);
  [[nodiscard]] bool Take(std::span<genesisT::TakenAccount> run) override;
  void DropBefore(uint64_t member) override { leaves_.DropBefore(member); }
  [[nodiscard]] std::unique_ptr<StorageStream> TakeLargeStorage() override;
  // Of members naming one address the later counts. Errors as Failure's.
  [[nodiscard]] Result<common::Hash> Root() { return leaves_.Root(); }
  // The error of a temporary file that made a Take refuse, if any.
  [[nodiscard]] std::optional<Error> Failure() const;
  // The most bytes the accounts' temporary files held at one time (a large
  // storage's are not counted).
  [[nodiscard]] uint64_t PeakDiskBytes() const noexcept { return leaves_.PeakDiskBytes(); }

 private:
  class LargeStorage;
  // Adds the leaves, numbered from `first`. A leaf whose account holds
  // neither code nor storage is rewritten in place to its kept form.
  [[nodiscard]] bool AddLeaves(std::span<trie::AccountLeaf> leaves, uint64_t first);
  // Keeps the first error of a temporary file; false.
  bool Failed(Error e);

  size_t budget_;
  std::string tmpdir_;
  trie::SpilledRoot leaves_;
  mutable std::mutex mu_;
  std::optional<Error> failure_;
};

// The state root of `alloc`: the root a fresh state committed with exactly
// the allocation reaches, computed from the allocation alone (nothing is
// stored). `isVerkle` asks for the Verkle tree's root instead of the Merkle
// trie's. It holds no error: a balance that does not fit in 256 bits is a
// broken precondition and stops the process (exit 2).
[[nodiscard]] Result<common::Hash> gaHash(const genesisT::GenesisAlloc& alloc, bool isVerkle);

// The basis tables a Verkle allocation repays building before its root is
// computed, by what is known of its member count (at least `members`, at
// most `most`): none while that does not settle it (nor ever below the
// count from which the wide tables repay their building); the widest once
// enough members are known for them, the wide ones once too few can follow.
[[nodiscard]] std::optional<banderwagon::TableSet> VerkleTablesFor(const genesisT::AllocCount& count);

// Builds the Verkle basis tables on the workers, from a thread of its own,
// while the caller goes on reading a Verkle allocation; gaHash then finds
// them built or waits for them. Counted is told what is known of the
// allocation's member count as the caller learns it (through
// Genesis::UnmarshalJSON's counter, or at once from a count of its own) and
// starts the build once VerkleTablesFor names a set: a file of a few
// hundred large accounts builds none, whatever its size. Nothing either
// when no thread can be had (gaHash builds them itself). Dropping the
// handle waits for the build.
class VerkleTablesAhead {
 public:
  VerkleTablesAhead() = default;
  ~VerkleTablesAhead();
  VerkleTablesAhead(const VerkleTablesAhead&) = delete;
  VerkleTablesAhead& operator=(const VerkleTablesAhead&) = delete;

  void Counted(const genesisT::AllocCount& count);

 private:
  std::thread thread_;
  bool started_ = false;
};

// How many builds VerkleTablesAhead has started in this process, of each
// set: what a test of the reading roads observes.
struct VerkleTablesAheadStarts {
  uint64_t wide = 0;
  uint64_t widest = 0;
};
[[nodiscard]] VerkleTablesAheadStarts VerkleTablesStartedAhead() noexcept;

// Commits `alloc` into `triedb` and `db` and stores the allocation as JSON
// under the genesis-spec key of its root.
[[nodiscard]] Result<void> gaFlush(const genesisT::GenesisAlloc& alloc,
                                   std::shared_ptr<triedb::Database> triedb, ethdb::Database& db);

}  // namespace quenbar::core
