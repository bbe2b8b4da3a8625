// A bloom filter over keys that are already hashes.
//
// The keys fed in are 64-bit slices of cryptographic hashes, so they are
// uniformly spread already and need no hashing of their own: the k bit
// positions of a key come from two mixes of the key with the filter's two
// secret hash keys, combined by double hashing (position i = h1 + i * h2,
// modulo the size). The hash keys are drawn when a filter is made and travel
// with every copy, so a copy answers exactly as its original.
//
// With m bits, k functions and n keys added, the chance that a key never
// added tests positive is about (1 - e^(-k n / m))^k; Size() of a filter made
// for a target rate p and n keys is ceil(n ln p / ln(1 / 2^ln 2)).
//
// Not safe for concurrent use: readers of a shared filter must be kept apart
// from writers by the owner.
#pragma once

#include <cstdint>
#include <vector>

namespace quenbar::bloomfilter {

class Filter {
 public:
  // A filter of `bits` bits (at least 1) and `funcs` hash functions (at
  // least 1); fewer stop the process.
  Filter(uint64_t bits, uint64_t funcs);

  void Add(uint64_t key) noexcept;
  // False only for keys never added; true for every added key and for a
  // fraction of the others (the false-positive rate).
  [[nodiscard]] bool Contains(uint64_t key) const noexcept;

  // Keys added so far (each Add counts, repeats included).
  [[nodiscard]] uint64_t N() const noexcept { return n_; }
  // Number of hash functions.
  [[nodiscard]] uint64_t K() const noexcept { return k_; }
  // Size in bits.
  [[nodiscard]] uint64_t M() const noexcept { return m_; }

 private:
  struct Positions {
    uint64_t h1, h2;
  };
  [[nodiscard]] Positions hashes(uint64_t key) const noexcept;

  std::vector<uint64_t> words_;
  uint64_t m_;
  uint64_t k_;
  uint64_t n_ = 0;
  uint64_t key1_, key2_;  // drawn at construction; copied with the filter
};

}  // namespace quenbar::bloomfilter
