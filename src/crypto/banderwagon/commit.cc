#include "crypto/banderwagon/commit.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform/memory.h"
#include "crypto/digests.h"

namespace quenbar::banderwagon {

namespace {

static_assert(std::is_trivially_destructible_v<AffinePoint>);

constexpr std::string_view kBasisSeed = "eth_verkle_oct_2021";
// Scalars are below r < 2^253.
constexpr unsigned kScalarBits = 253;

// The point of counter j, when its bytes decode.
std::optional<Element> Candidate(uint64_t j) {
  std::array<uint8_t, kBasisSeed.size() + 8> input{};
  for (size_t i = 0; i < kBasisSeed.size(); ++i) input[i] = static_cast<uint8_t>(kBasisSeed[i]);
  for (size_t b = 0; b < 8; ++b) input[kBasisSeed.size() + b] = static_cast<uint8_t>(j >> (8 * (7 - b)));
  const std::array<uint8_t, 32> digest = crypto::Sha256(input);
  U256 v{};
  for (size_t i = 0; i < 32; ++i) v[(31 - i) / 8] |= static_cast<uint64_t>(digest[i]) << (8 * ((31 - i) % 8));
  const auto x = Fp::FromReduced(v).BytesBE();
  auto p = Element::FromBytes(x);
  if (!p) return std::nullopt;
  return *p;
}

std::once_flag basisOnce;
const std::array<Element, kBasisSize>* basis = nullptr;

const std::array<Element, kBasisSize>& BasisOn(const Runner* run) {
  // Immortal: worker threads may still commit while the process exits.
  std::call_once(basisOnce, [&] { basis = new std::array<Element, kBasisSize>(GenerateBasis(run)); });
  return *basis;
}

struct LazyTable {
  std::once_flag once;
  std::optional<WindowTable> table;
};

std::array<LazyTable, kBasisSize>& Tables() {
  // Immortal: worker threads may still commit while the process exits.
  static auto* tables = new std::array<LazyTable, kBasisSize>;
  return *tables;
}

const WindowTable& TableOf(size_t index) {
  if (index >= kBasisSize) common::Fatalf("banderwagon: basis index {} out of range", index);
  LazyTable& lazy = Tables()[index];
  std::call_once(lazy.once, [&] { lazy.table.emplace(Basis()[index], LazyTableWidth(index)); });
  return *lazy.table;
}

// The windows a scalar below 2^253 fills, and one more where the top one,
// with a carry from below, can reach half a window and carry itself: of the
// 8-bit tables' 33 windows the last was never read (the top window holds
// five bits, at most 32 with a carry), 3 MB of the tables BuildTables makes.
constexpr unsigned WindowsFor(unsigned width) {
  const unsigned filled = (kScalarBits + width - 1) / width;
  const unsigned topBits = kScalarBits - (filled - 1) * width;
  return filled + (topBits >= width - 1 ? 1 : 0);
}
static_assert(WindowsFor(8) == 32 && WindowsFor(6) == 43 && WindowsFor(14) == 19 && WindowsFor(12) == 22);
// The entries of the top window: a scalar below 2^253 puts at most 2^b into
// a top window of b bits (its bits and a carry), and at most 1 into a window
// for the carry alone. The rest of a full window was built and never read:
// 4.3 MB of the tables BuildTables makes and 44,700 of its entries (the
// 14- and 12-bit tables' top windows hold one bit, the 8-bit ones' five,
// the 16-bit ones' thirteen).
constexpr unsigned TopEntries(unsigned width) {
  const unsigned filled = (kScalarBits + width - 1) / width;
  const unsigned topBits = kScalarBits - (filled - 1) * width;
  return topBits >= width - 1 ? 1 : 1u << topBits;
}
static_assert(TopEntries(8) == 32 && TopEntries(6) == 2 && TopEntries(14) == 2 && TopEntries(12) == 2 &&
              TopEntries(16) == 8192 && TopEntries(11) == 1);
constexpr size_t EntriesFor(unsigned width) {
  return (static_cast<size_t>(WindowsFor(width) - 1) << (width - 1)) + TopEntries(width);
}
static_assert(WindowTable::kMaxPicks >= WindowsFor(2));

unsigned Bits(const U256& k, unsigned pos, unsigned width) {
  if (pos >= 256) return 0;
  uint64_t v = k[pos / 64] >> (pos % 64);
  if (pos % 64 + width > 64 && pos / 64 + 1 < 4) v |= k[pos / 64 + 1] << (64 - pos % 64);
  return static_cast<unsigned>(v & ((uint64_t{1} << width) - 1));
}

}  // namespace

const std::array<Element, kBasisSize>& Basis() { return BasisOn(nullptr); }

std::array<Element, kBasisSize> GenerateBasis(const Runner* run) {
  std::array<Element, kBasisSize> out;
  size_t found = 0;
  if (run == nullptr) {
    for (uint64_t j = 0; found < kBasisSize; ++j) {
      if (auto p = Candidate(j)) out[found++] = *p;
    }
    return out;
  }
  // Rounds of candidates for twice the points still missing, as about half
  // decode, taken in the order of their counters whatever the order of the
  // tasks.
  constexpr size_t kPerTask = 16;
  for (uint64_t next = 0; found < kBasisSize;) {
    const size_t tasks = (2 * (kBasisSize - found) + kPerTask - 1) / kPerTask + 1;
    std::vector<std::optional<Element>> got(tasks * kPerTask);
    (*run)(tasks, [&](size_t t) {
      for (size_t k = 0; k < kPerTask; ++k) got[t * kPerTask + k] = Candidate(next + t * kPerTask + k);
    });
    for (const auto& p : got) {
      if (p && found < kBasisSize) out[found++] = *p;
    }
    next += got.size();
  }
  return out;
}

unsigned LazyTableWidth(size_t index) { return index < 16 ? 8 : 6; }
// G_0 stays narrow: a tree key's address point starts from a constant
// point that holds its G_0 term, and a leaf commitment's is 1·G_0, one
// entry at any width. What walks it is the low half of a leaf's value at
// index 0 or 128 (the version, which the kept sums mostly spare, and a
// contract's first code chunk: seven additions more at 8 bits) and an
// internal node's child at slot 0, far fewer than its 14-bit table's
// 155,000 entries cost to build.
unsigned BulkTableWidth(size_t index, TableSet set) {
  if (index == 0 || index >= 5) return 8;
  return index >= 3 ? 12 : set == TableSet::kWidest ? 16 : 14;
}

size_t WindowTable::BytesFor(unsigned width) noexcept { return EntriesFor(width) * sizeof(AffinePoint); }

WindowTable::WindowTable(unsigned width, Unbuilt, AffinePoint* storage)
    : width_(width), entries_(nullptr, Release{storage == nullptr}) {
  if (width < 2 || width > 16) common::Fatalf("banderwagon: table width {} out of range", width);
  windows_ = WindowsFor(width);
  size_ = EntriesFor(width);
  entries_.reset(storage != nullptr ? storage
                                    : static_cast<AffinePoint*>(::operator new(
                                          size_ * sizeof(AffinePoint), std::align_val_t{alignof(AffinePoint)})));
}

void WindowTable::Release::operator()(AffinePoint* p) const noexcept {
  // AffinePoint is trivially destructible: the storage is all there is.
  if (owned) ::operator delete(p, std::align_val_t{alignof(AffinePoint)});
}

WindowTable::WindowTable(const Element& g, unsigned width) : WindowTable(width, Unbuilt{}) {
  BuildWindows(0, windows_, g);
}

Element WindowTable::NextBase(Element base) const noexcept {
  for (unsigned i = 0; i < width_; ++i) base = base.Double();
  return base;
}

void WindowTable::BuildWindows(unsigned first, unsigned end, Element base) {
  if (detail::kHasMulx) {
    BuildWindowsWith<true>(first, end, base);
  } else {
    BuildWindowsWith<false>(first, end, base);
  }
}

template <bool kMulx>
void WindowTable::BuildWindowsWith(unsigned first, unsigned end, Element base) {
  const unsigned half = 1u << (width_ - 1);
  const size_t count = end - first;
  // Every window's base, by doublings, and three times it, all made affine
  // with one inversion: an inversion a window cost as much as 350 to 500
  // products, and a narrow table's windows are one task.
  std::vector<Element> bases(count);
  bases[0] = base;
  for (size_t j = 1; j < count; ++j) bases[j] = NextBase(bases[j - 1]);
  std::vector<Fp> zinv(2 * count);
  std::vector<Element> triples(count);
  for (size_t j = 0; j < count; ++j) {
    triples[j] = bases[j] + bases[j] + bases[j];
    zinv[2 * j] = bases[j].Z();
    zinv[2 * j + 1] = triples[j].Z();
  }
  BatchInvert(zinv);
  auto affine = [](const Element& p, const Fp& zi) {
    const Fp x = p.X() * zi, y = p.Y() * zi;
    return AffinePoint{x, y, kD * x * y};
  };
  // Only the table's top window is short, and it comes last.
  const unsigned last = end == windows_ ? TopEntries(width_) : half;
  // Each multiple is kept projective in its own entry (X, Y and Z where x,
  // y and d·x·y go) until one inversion makes them all affine, with the
  // running products of the Z's beside them, one for each k - 1 and k + 1
  // (which share theirs) and one for each centre: vectors of the points,
  // of their Z's and of where each point's Z lay took some 175 bytes an
  // entry of fresh heap for each task's thread (6 MB for a 16-bit window),
  // where the running products take some 21.
  AffinePoint* dest = entries_.get() + (static_cast<size_t>(first) << (width_ - 1));
  std::vector<Fp> before;  // the product of the Z's kept before this one
  before.reserve(((count - 1) * half + last) * 2 / 3 + 2 * count);
  Fp product = Fp::One();
  auto keep = [&](AffinePoint* at, const Element& p, bool ownZ) {
    std::construct_at(at, AffinePoint{p.X(), p.Y(), p.Z()});
    if (ownZ) {
      before.push_back(product);
      product = Fp::MulWith<kMulx>(product, p.Z());
    }
  };
  auto entriesOf = [&](size_t j) { return j + 1 == count ? last : half; };
  // The window's multiples in threes around a centre k (2, 5, 8, …), the
  // next centre three steps on by a mixed addition: k - 1 and k + 1 come
  // from one AddAndSubtractAffineWith, ten products for the two where two
  // additions took sixteen (their T, which nothing adds to, is not made),
  // and share their Z, which is inverted once for both: a fifth fewer
  // products for the tables BuildTables makes.
  for (size_t j = 0; j < count; ++j) {
    const AffinePoint step = affine(bases[j], zinv[2 * j]);
    const AffinePoint step3 = affine(triples[j], zinv[2 * j + 1]);
    AffinePoint* out = dest + j * half;
    const unsigned entries = entriesOf(j);
    Element centre = bases[j];
    centre.AddAffineWith<kMulx>(step, false);
    // Multiple m goes to out[m - 1]; every centre starts with its k - 1 at
    // most `entries`, and the last one's k and k + 1 may lie past it.
    for (unsigned k = 2;; k += 3) {
      Element plus, minus;
      centre.AddAndSubtractAffineWith<kMulx, false>(step, plus, minus);
      keep(out + (k - 2), minus, true);
      if (k <= entries) keep(out + (k - 1), centre, true);
      if (k + 1 <= entries) keep(out + k, plus, false);
      if (k + 2 > entries) break;
      centre.AddAffineWith<kMulx>(step3, false);
    }
  }
  // Back through the centres: the inverse of each Z kept is the running
  // product before it times the inverse of the product up to it, and k + 1
  // takes k - 1's.
  Fp inv = product.Inverse();
  size_t z = before.size();
  auto finish = [&](AffinePoint& e, const Fp& zi) {
    const Fp x = Fp::MulWith<kMulx>(e.x, zi), y = Fp::MulWith<kMulx>(e.y, zi);
    e = AffinePoint{x, y, kD * x * y};
  };
  auto nextInverse = [&](const AffinePoint& e) {
    const Fp zi = Fp::MulWith<kMulx>(inv, before[--z]);
    inv = Fp::MulWith<kMulx>(inv, e.dxy);  // still Z
    return zi;
  };
  for (size_t j = count; j-- > 0;) {
    AffinePoint* out = dest + j * half;
    const unsigned entries = entriesOf(j);
    for (unsigned k = 2 + (entries - 1) / 3 * 3;; k -= 3) {  // from the last centre
      if (k <= entries) finish(out[k - 1], nextInverse(out[k - 1]));
      const Fp zi = nextInverse(out[k - 2]);
      if (k + 1 <= entries) finish(out[k], zi);
      finish(out[k - 2], zi);
      if (k == 2) break;
    }
  }
  if (z != 0) common::Fatal("banderwagon: a window's inverses out of step with its entries");
}

void BuildTables(Runner run, TableSet set) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // A wide table is split by window (each window one task with its own
    // inversion), a narrow one is a task of its own.
    struct Task {
      size_t index;
      unsigned first, end;
      Element base;
    };
    // One mapping for all, its pages first touched by the workers that fill
    // them; kept for the process, as the tables are.
    constexpr size_t kAlign = 64;
    auto rounded = [](size_t n) { return (n + kAlign - 1) / kAlign * kAlign; };
    size_t total = 0;
    for (size_t i = 0; i < kBasisSize; ++i) total += rounded(WindowTable::BytesFor(BulkTableWidth(i, set)));
    total = (total + platform::kHugePage - 1) / platform::kHugePage * platform::kHugePage;
    auto* storage = static_cast<char*>(platform::MapHuge(total));  // null: each table allocates its own
    // The basis first, side by side: on one thread it held up the tables'
    // tasks, whose windows start from it.
    const std::array<Element, kBasisSize>& points = BasisOn(&run);
    std::vector<std::optional<WindowTable>> built(kBasisSize);
    std::vector<Task> tasks;
    for (size_t i = 0, offset = 0; i < kBasisSize; ++i) {
      const unsigned width = BulkTableWidth(i, set);
      AffinePoint* at = storage != nullptr ? reinterpret_cast<AffinePoint*>(storage + offset) : nullptr;
      offset += rounded(WindowTable::BytesFor(width));
      built[i] = WindowTable(width, WindowTable::Unbuilt{}, at);
      const WindowTable& t = *built[i];
      if (t.width_ < 12) {
        tasks.push_back(Task{i, 0, t.windows_, points[i]});
        continue;
      }
      Element base = points[i];
      for (unsigned j = 0; j < t.windows_; ++j, base = t.NextBase(base)) tasks.push_back(Task{i, j, j + 1, base});
    }
    run(tasks.size(), [&](size_t k) {
      const Task& task = tasks[k];
      built[task.index]->BuildWindows(task.first, task.end, task.base);
    });
    // A table some thread built meanwhile stays; this one is dropped.
    for (size_t i = 0; i < kBasisSize; ++i) {
      LazyTable& lazy = Tables()[i];
      std::call_once(lazy.once, [&] { lazy.table = std::move(built[i]); });
    }
  });
}

namespace {

template <bool kMulx>
void AddPicks(Element& acc, std::span<const WindowTable::Pick> picks) {
  size_t i = 0;
  // A commitment's first term starts from the identity.
  if (!picks.empty() && acc.IsNeutralForm()) {
    acc.SetAffineWith<kMulx>(*picks[0].point, picks[0].negate);
    i = 1;
  }
  for (; i < picks.size(); ++i) acc.AddAffineWith<kMulx>(*picks[i].point, picks[i].negate);
}

void AddPicks(Element& acc, std::span<const WindowTable::Pick> picks) {
  if (detail::kHasMulx) {
    AddPicks<true>(acc, picks);
  } else {
    AddPicks<false>(acc, picks);
  }
}

}  // namespace

void WindowTable::AddMultiple(Element& acc, const Fr& s) const {
  if (s.IsZero()) return;
  std::array<Pick, kMaxPicks> picks;
  AddPicks(acc, std::span(picks.data(), PickEntries(s.Canonical(), picks.data())));
}

size_t WindowTable::PickEntries(const U256& k, Pick* picks) const {
  // Windows above the highest set bit are zero; only a carry reaches one.
  unsigned bits = 256;
  for (int limb = 3; limb >= 0 && k[limb] == 0; --limb) bits -= 64;
  bits -= static_cast<unsigned>(__builtin_clzll(k[(bits - 1) / 64]));
  const unsigned full = 1u << width_, half = full >> 1;
  const unsigned used = std::min(windows_, (bits + width_ - 1) / width_);
  // The entries are picked first and fetched ahead: a wide table is far
  // larger than the caches, and an addition that waits for its entry from
  // memory stalls for longer than its products take.
  size_t n = 0;
  auto pick = [&](const AffinePoint& p, bool negate) {
    __builtin_prefetch(&p);
    __builtin_prefetch(reinterpret_cast<const char*>(&p) + sizeof(AffinePoint) - 1);
    picks[n++] = Pick{&p, negate};
  };
  unsigned carry = 0;
  for (unsigned j = 0; j < used; ++j) {
    const unsigned v = Bits(k, j * width_, width_) + carry;
    if (v == 0) continue;
    if (v >= half) {
      carry = 1;
      if (v != full) pick(At(j, full - v), true);
    } else {
      carry = 0;
      pick(At(j, v), false);
    }
  }
  if (carry != 0) {
    if (used == windows_) common::Fatal("banderwagon: scalar recoding carried out of the top window");
    pick(At(used, 1), false);
  }
  return n;
}

void AddBasisMultiple(Element& acc, size_t index, const Fr& s) { TableOf(index).AddMultiple(acc, s); }

namespace {

// *accOf(t) += each term t's multiple. The next term's entries are picked,
// and fetched, before this term's additions: fetched just before its own
// additions, a term's first entry from a wide table was still on its way
// from memory (the first load of the mixed addition held a sixteenth of
// its time).
template <typename AccOf>
void AddTerms(std::span<const Term> terms, AccOf accOf) {
  using Pick = WindowTable::Pick;
  std::array<std::array<Pick, WindowTable::kMaxPicks>, 2> picks;
  std::array<size_t, 2> counts{};
  auto pickTerm = [&](size_t t) {
    const Fr& s = terms[t].scalar;
    counts[t & 1] = s.IsZero() ? 0 : TableOf(terms[t].index).PickEntries(s.Canonical(), picks[t & 1].data());
  };
  if (terms.empty()) return;
  pickTerm(0);
  for (size_t t = 0; t < terms.size(); ++t) {
    if (t + 1 < terms.size()) pickTerm(t + 1);
    AddPicks(*accOf(t), std::span(picks[t & 1].data(), counts[t & 1]));
  }
}

}  // namespace

void AddBasisMultiples(Element& acc, std::span<const Term> terms) {
  AddTerms(terms, [&](size_t) { return &acc; });
}

void CommitSparseEach(std::span<const Term> terms, size_t each, std::span<Element> out) {
  if (each == 0 || terms.size() != each * out.size()) {
    common::Fatalf("banderwagon: {} terms for {} commitments of {}", terms.size(), out.size(), each);
  }
  std::fill(out.begin(), out.end(), Element());
  AddTerms(terms, [&](size_t t) { return &out[t / each]; });
}

Element Commit(std::span<const Fr> scalars) {
  if (scalars.size() > kBasisSize) common::Fatalf("banderwagon: {} scalars for a basis of {}", scalars.size(), kBasisSize);
  std::array<Term, kBasisSize> terms;
  for (size_t i = 0; i < scalars.size(); ++i) terms[i] = Term{i, scalars[i]};
  Element acc;
  AddBasisMultiples(acc, std::span(terms.data(), scalars.size()));
  return acc;
}

Element CommitSparse(std::span<const Term> terms) {
  Element acc;
  AddBasisMultiples(acc, terms);
  return acc;
}

}  // namespace quenbar::banderwagon
