// Vector commitments over the fixed Banderwagon basis of the Verkle tree.
//
// The basis G_0 … G_255 is public and derived, not secret: for j = 0, 1, 2, …
// the SHA-256 of "eth_verkle_oct_2021" followed by j as 8 big-endian bytes,
// read as a big-endian integer and reduced modulo p, is taken as the
// serialised form of a point; counters whose value does not decode are
// skipped until 256 points are found. A commitment to c_0 … c_255 is
// Σ c_i·G_i.
//
// Every basis point gets a table of its multiples (WindowTable), kept for
// the process. Built on first use, tables are narrow and quick to build:
// 8-bit windows for G_0 … G_15 (key derivation, leaf and account values;
// 0.38 MB each), 6-bit for the rest (0.13 MB each), 37 MB and about 0.4
// million point additions for all 256. A caller about to commit a great
// deal (a large genesis) calls BuildTables first, which builds wide ones on
// its workers: 14-bit windows for G_1 and G_2 (every tree key's address
// point, the stem and C1 of every leaf commitment; 14.2 MB each), 12-bit
// for G_3 and G_4 (4.1 MB each), 8-bit for the rest, G_0 among them (its
// terms in keys and leaf commitments are constants; see BulkTableWidth):
// 133 MB and about 1.3 million additions, which a genesis of 100,000
// accounts repays (counted with G_0 wide as well: 13.2 million additions in
// all, against 14.3 million with 6-bit windows past G_15) and a small one
// does not.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/function_ref.h"
#include "crypto/banderwagon/element.h"

namespace quenbar::banderwagon {

inline constexpr size_t kBasisSize = 256;

// The multiples k·2^(w·j)·G of one point G, affine, for every signed window
// j of w bits and k = 1 … 2^(w-1): a scalar times G is then one mixed
// addition per non-zero window, no doubling, and none for the windows above
// the scalar's highest bit.
// Runs fn(0) … fn(n-1), possibly side by side, and returns when all have.
using Runner = common::FunctionRef<void(size_t n, common::FunctionRef<void(size_t)> fn)>;

class WindowTable;
// The wide tables BuildTables makes. kWidest has 16-bit windows for G_1
// and G_2 (48.0 MB each, 68 MB more in all and some a million more
// additions to build): two to three fewer additions for each of a tree
// key's address point, a stem and a C1 scalar, which repays the build from
// some 200,000 accounts.
enum class TableSet { kWide, kWidest };
// Builds every basis table not built yet, now and at the wide widths, with
// their windows side by side on `run`, rather than each on the first thread
// that needs it while the others that need it wait. For callers about to
// commit a great deal; the first call does the work and later ones return
// at once, whatever set they ask for.
void BuildTables(Runner run, TableSet set = TableSet::kWide);

class WindowTable {
 public:
  // Width from 2 to 16 bits; the table holds about 253/w · 2^(w-1) points
  // of 96 bytes.
  WindowTable(const Element& g, unsigned width);
  // acc += s·G.
  void AddMultiple(Element& acc, const Fr& s) const;
  // An entry that s·G adds, negated or not.
  struct Pick {
    const AffinePoint* point;
    bool negate;
  };
  // Every window of the narrowest table, and a carry.
  static constexpr size_t kMaxPicks = 129;
  // The entries whose sum is k·G (k canonical and not zero), in the order
  // they are added, each fetched ahead; returns their count.
  size_t PickEntries(const U256& k, Pick* picks) const;
  [[nodiscard]] size_t MemoryBytes() const noexcept { return size_ * sizeof(AffinePoint); }

 private:
  friend void BuildTables(Runner run, TableSet set);
  struct Unbuilt {};
  // The table's size, entries unset, in storage of its own or, when
  // `storage` is given, in the caller's (which outlives the table).
  WindowTable(unsigned width, Unbuilt, AffinePoint* storage = nullptr);
  // The entries' bytes for a table of `width`.
  [[nodiscard]] static size_t BytesFor(unsigned width) noexcept;
  // Fills windows [first, end), window `first` being of `base`.
  void BuildWindows(unsigned first, unsigned end, Element base);
  template <bool kMulx>
  void BuildWindowsWith(unsigned first, unsigned end, Element base);
  // 2^width·base: the base of the next window.
  [[nodiscard]] Element NextBase(Element base) const noexcept;

  [[nodiscard]] const AffinePoint& At(unsigned window, unsigned k) const {
    return entries_[static_cast<size_t>(window) * (1u << (width_ - 1)) + (k - 1)];
  }
  // Raw storage, its entries constructed as their windows are built: a
  // zeroed vector cost a serial pass over the 133 MB of wide tables before
  // their parallel build, where now each page is first touched, and
  // zeroed by the kernel, on the worker that fills it. BuildTables puts
  // every table in one mapping of its own: from the C library's heap, which
  // this program backs by huge pages, each table's allocation touched the
  // 2 MiB page at its end, and the thread that allocated the tables zeroed
  // most of their pages alone, a tenth of a second before any was built.
  struct Release {
    bool owned;
    void operator()(AffinePoint* p) const noexcept;
  };
  unsigned width_ = 0;
  unsigned windows_ = 0;
  size_t size_ = 0;
  std::unique_ptr<AffinePoint[], Release> entries_;
};

// The window width of basis point G_index's table when it is built on first
// use, and when BuildTables builds it.
[[nodiscard]] unsigned LazyTableWidth(size_t index);
[[nodiscard]] unsigned BulkTableWidth(size_t index, TableSet set = TableSet::kWide);

// The basis points, computed once per process (by BuildTables on its
// runner when that comes first). Safe to call from any thread.
[[nodiscard]] const std::array<Element, kBasisSize>& Basis();
// The basis derived anew, candidates decoded side by side on `run` when
// given (some 30 ms on one thread: each candidate costs a square root and a
// check that it lies in the group, and about half of them fail).
[[nodiscard]] std::array<Element, kBasisSize> GenerateBasis(const Runner* run);

// Σ scalars[i]·G_i; at most kBasisSize scalars (more is a broken contract).
[[nodiscard]] Element Commit(std::span<const Fr> scalars);
// Adds s·G_index to `acc` (index below kBasisSize).
void AddBasisMultiple(Element& acc, size_t index, const Fr& s);

// Σ s·G_index over (index, s) pairs.
struct Term {
  size_t index;
  Fr scalar;
};
[[nodiscard]] Element CommitSparse(std::span<const Term> terms);
// acc += Σ s·G_index: the same additions, in the same order, as
// AddBasisMultiple term by term.
void AddBasisMultiples(Element& acc, std::span<const Term> terms);
// out[k] = CommitSparse of terms [k·each, (k+1)·each), with the same
// coordinates: for many commitments of a few terms each (leaves' C), whose
// next commitment's entries are fetched during the one before.
void CommitSparseEach(std::span<const Term> terms, size_t each, std::span<Element> out);

}  // namespace quenbar::banderwagon
