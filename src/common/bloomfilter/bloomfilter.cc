#include "common/bloomfilter/bloomfilter.h"

#include <random>

#include "common/error.h"

namespace quenbar::bloomfilter {

namespace {

// The finaliser of SplitMix64 (Steele, Lea and Flood): a bijection whose
// output bits each depend on every input bit.
constexpr uint64_t mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t drawKey() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

// x mod m without a division: the high half of x * m (Lemire's reduction),
// uniform enough for well-mixed x.
constexpr uint64_t reduce(uint64_t x, uint64_t m) noexcept {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * m) >> 64);
}

}  // namespace

Filter::Filter(uint64_t bits, uint64_t funcs) : m_(bits), k_(funcs), key1_(drawKey()), key2_(drawKey()) {
  if (bits == 0 || funcs == 0) common::Fatalf("bloom filter needs bits and functions, got {} and {}", bits, funcs);
  words_.assign((bits + 63) / 64, 0);
}

Filter::Positions Filter::hashes(uint64_t key) const noexcept {
  return {mix(key ^ key1_), mix(key ^ key2_) | 1};
}

void Filter::Add(uint64_t key) noexcept {
  auto [h1, h2] = hashes(key);
  for (uint64_t i = 0; i < k_; ++i, h1 += h2) {
    uint64_t bit = reduce(h1, m_);
    words_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  ++n_;
}

bool Filter::Contains(uint64_t key) const noexcept {
  auto [h1, h2] = hashes(key);
  for (uint64_t i = 0; i < k_; ++i, h1 += h2) {
    uint64_t bit = reduce(h1, m_);
    if ((words_[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

}  // namespace quenbar::bloomfilter
