// Vector commitments over the fixed Banderwagon basis of the Verkle tree.
//
// The basis G_0 … G_255 is public and derived, not secret: for j = 0, 1, 2, …
// the SHA-256 of "eth_verkle_oct_2021" followed by j as 8 big-endian bytes,
// read as a big-endian integer and reduced modulo p, is taken as the
// serialised form of a point; counters whose value does not decode are
// skipped until 256 points are found. A commitment to c_0 … c_255 is
// Σ c_i·G_i.
//
// Every basis point gets a table of its multiples, built on first use and
// kept for the process: a scalar is recoded into signed windows and its
// multiple is one mixed addition per non-zero window, no doubling. The first
// sixteen points (key derivation, extension commitments and account leaves
// use them on every call) have 8-bit windows; the others 6-bit windows,
// which keeps all tables near 40 MB.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "crypto/banderwagon/element.h"

namespace quenbar::banderwagon {

inline constexpr size_t kBasisSize = 256;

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
