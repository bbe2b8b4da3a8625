// Vector commitments over the fixed Banderwagon basis of the Verkle tree.
//
// The basis G_0 … G_255 is public and derived, not secret: for j = 0, 1, 2, …
// the SHA-256 of "eth_verkle_oct_2021" followed by j as 8 big-endian bytes,
// read as a big-endian integer and reduced modulo p, is taken as the
// serialised form of a point; counters whose value does not decode are
// skipped until 256 points are found. A commitment to c_0 … c_255 is
// Σ c_i·G_i.
//
// Every basis point gets a table of its multiples (WindowTable), built on
// first use and kept for the process. The widths follow the use: 12-bit
// windows for G_0 … G_4 (every tree key's address point, and the stem and
// C1 of every leaf commitment; 4.3 MB each), 8-bit for G_5 … G_15 (account
// values; 0.39 MB each), 6-bit for the rest (internal nodes; 0.13 MB each):
// 58 MB for all 256, built with about 0.6 million point additions.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "crypto/banderwagon/element.h"

namespace quenbar::banderwagon {

inline constexpr size_t kBasisSize = 256;

// The multiples k·2^(w·j)·G of one point G, affine, for every signed window
// j of w bits and k = 1 … 2^(w-1): a scalar times G is then one mixed
// addition per non-zero window, no doubling, and none for the windows above
// the scalar's highest bit.
class WindowTable {
 public:
  // Width from 2 to 16 bits; the table holds about 253/w · 2^(w-1) points
  // of 96 bytes.
  WindowTable(const Element& g, unsigned width);
  // acc += s·G.
  void AddMultiple(Element& acc, const Fr& s) const;
  [[nodiscard]] size_t MemoryBytes() const noexcept { return entries_.size() * sizeof(AffinePoint); }

 private:
  [[nodiscard]] const AffinePoint& At(unsigned window, unsigned k) const {
    return entries_[static_cast<size_t>(window) * (1u << (width_ - 1)) + (k - 1)];
  }
  unsigned width_ = 0;
  unsigned windows_ = 0;
  std::vector<AffinePoint> entries_;
};

// The window width of basis point G_index's table.
[[nodiscard]] unsigned TableWidth(size_t index);

// The basis points, computed once per process. Safe to call from any thread.
[[nodiscard]] const std::array<Element, kBasisSize>& Basis();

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

}  // namespace quenbar::banderwagon
