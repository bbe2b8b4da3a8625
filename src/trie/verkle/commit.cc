// Commitments of the Verkle tree's nodes; the formulas are at the top of
// tree.h.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/error.h"
#include "crypto/banderwagon/commit.h"
#include "trie/verkle/node.h"

namespace quenbar::verkle {

namespace {

using banderwagon::Term;

// The "present" marker added to the lower half of every written value.
const Fr kMarker = Fr::FromReduced(banderwagon::U256{0, 0, 1, 0});

// A value's two scalars: its lower 16 bytes plus the marker, its upper 16.
std::pair<Fr, Fr> ValueScalars(const Value& v) {
  return {Fr::FromLEBytes(std::span(v).subspan(0, 16)) + kMarker, Fr::FromLEBytes(std::span(v).subspan(16))};
}

Element CommitHalf(const std::vector<Entry>& values, bool upper) {
  std::vector<Term> terms;
  for (const Entry& e : values) {
    if ((e.index >= 128) != upper) continue;
    auto [lo, hi] = ValueScalars(e.value);
    const size_t pos = 2 * (e.index % 128);
    terms.push_back({pos, lo});
    terms.push_back({pos + 1, hi});
  }
  return banderwagon::CommitSparse(terms);
}

// C of a leaf from the scalars of its halves.
Element CommitOfHalves(const Stem& stem, const Fr& c1, const Fr& c2) {
  const std::array<Term, 4> terms{Term{0, Fr::One()}, Term{1, Fr::FromLEBytes(stem)}, Term{2, c1}, Term{3, c2}};
  return banderwagon::CommitSparse(terms);
}

// Adds to the committed half of a leaf the change of value `p.index` since
// it held the prior.
void AddValueDifference(LeafNode& leaf, const LeafNode::Prior& p) {
  auto at = std::lower_bound(leaf.values.begin(), leaf.values.end(), p.index,
                             [](const Entry& a, uint8_t i) { return a.index < i; });
  if (at == leaf.values.end() || at->index != p.index) common::Fatal("verkle: a changed value is missing");
  auto [lo, hi] = ValueScalars(at->value);
  if (p.present) {
    auto [oldLo, oldHi] = ValueScalars(p.value);
    lo -= oldLo;
    hi -= oldHi;
  }
  Element& half = p.index < 128 ? leaf.c1 : leaf.c2;
  const size_t pos = 2 * (p.index % 128);
  const std::array<Term, 2> terms{Term{pos, lo}, Term{pos + 1, hi}};
  banderwagon::AddBasisMultiples(half, terms);
}

// The uncommitted leaves below `node` (every ancestor of one is uncommitted
// too).
void PendingLeaves(Node& node, std::vector<LeafNode*>& out) {
  if (node.committed) return;
  if (LeafNode* leaf = node.AsLeaf()) {
    out.push_back(leaf);
    return;
  }
  for (Child& c : node.AsInternal()->children) {
    if (c.node) PendingLeaves(*c.node, out);
  }
}

// From this many changed leaves they are committed on the workers, and
// from this many changed root children the inner nodes below them: a
// changed account costs some 50 µs of commitments, but on a loaded machine
// a hand-over to workers that must first be scheduled cost more than four
// accounts' work (a StateDB commit of 4 changed accounts over 20,000 was
// slower side by side, of 16 and more faster).
constexpr size_t kLeavesOnWorkers = 8;
constexpr size_t kSubtreesOnWorkers = 8;
// At most this many runs of leaves, each with one inversion for its leaves.
constexpr size_t kLeafRuns = 256;

void CommitInternal(InternalNode& node, ParallelRunner* runner) {
  // A node never committed sums every child; a committed one adds the
  // difference of each changed child.
  const bool full = !node.hasBase;
  std::vector<Child*> changed;
  for (Child& c : node.children) {
    if (c.node && (full || !c.node->committed)) changed.push_back(&c);
  }
  // Only the root fans out: its subtrees share nothing.
  if (runner != nullptr && changed.size() >= kSubtreesOnWorkers) {
    (*runner)(changed.size(), [&](size_t i) { CommitNode(*changed[i]->node, nullptr); });
  } else {
    std::vector<LeafNode*> leaves;
    for (Child* c : changed) {
      if (LeafNode* leaf = c->node->AsLeaf(); leaf && !leaf->committed) leaves.push_back(leaf);
    }
    CommitLeaves(leaves);
    for (Child* c : changed) CommitNode(*c->node, nullptr);
  }
  std::vector<Element> points(changed.size());
  for (size_t i = 0; i < changed.size(); ++i) points[i] = changed[i]->node->commitment;
  std::vector<Fr> fields(changed.size());
  banderwagon::MapToScalarField(points, fields);
  if (full) {
    for (size_t i = 0; i < changed.size(); ++i) changed[i]->field = fields[i];
    std::vector<Term> terms;
    terms.reserve(node.children.size());
    for (const Child& c : node.children) terms.push_back({c.index, c.field});
    node.commitment = banderwagon::CommitSparse(terms);
  } else {
    for (size_t i = 0; i < changed.size(); ++i) {
      banderwagon::AddBasisMultiple(node.commitment, changed[i]->index, fields[i] - changed[i]->field);
      changed[i]->field = fields[i];
    }
  }
  node.hasBase = true;
  node.committed = true;
}

// The last values seen at each sub-index, two of them, and their shares of C1
// or C2. Many stems of a fresh state hold the same value at the same index
// (the code hash of empty code, zero nonces), which then costs no table walk;
// and a half whose repeated values are the same as one of the last two sets
// starts from their sum, kept, instead of adding their shares one by one (a
// full addition each, ten products). A value seen at neither of its index's
// two places goes into the half directly, by the tables, and takes the place
// of one that never repeated, else of the one less recently used; its share
// is made only once the value repeats. With one place, an account of 100,000
// whose stem followed a contract's in its bucket lost the empty code hash to
// the contract's, and paid its code hash by the tables, 33 additions, and the
// next account's share of it as many again: some 550,000 additions, 4% of a
// genesis whose accounts are one in ten a contract.
class ValueMemo {
 public:
  Element CommitHalf(const std::vector<Entry>& values, bool upper) {
    ++clock_;
    std::bitset<kNodeWidth> repeated, second;  // `second`: found at place 1
    for (const Entry& e : values) {
      if ((e.index >= 128) != upper) continue;
      const std::array<Place, 2>& places = slots_[e.index];
      for (size_t w = 0; w < 2; ++w) {
        if (places[w].used && places[w].value == e.value) {
          repeated.set(e.index);
          second[e.index] = w == 1;
          break;
        }
      }
    }
    std::array<Sum, 2>& kept = sums_[upper ? 1 : 0];
    Sum* found = nullptr;
    for (Sum& k : kept) {
      if (k.valid && k.of == repeated && k.second == second) found = &k;
    }
    if (found == nullptr) {
      found = &kept[kept[0].lastUse <= kept[1].lastUse ? 0 : 1];
      Sum& sum = *found;
      sum.point = Element();
      bool first = true;
      for (const Entry& e : values) {
        if (!repeated.test(e.index) || (e.index >= 128) != upper) continue;
        Place& place = slots_[e.index][second[e.index] ? 1 : 0];
        if (!place.shared) {
          place.share = Element();
          AddValue(place.share, e);
          place.shared = true;
        }
        // The first share is the sum so far: a copy, not an addition.
        sum.point = first ? place.share : sum.point + place.share;
        first = false;
      }
      sum.of = repeated;
      sum.second = second;
      sum.valid = true;
    }
    found->lastUse = clock_;
    Element acc = found->point;
    terms_.clear();
    for (const Entry& e : values) {
      if ((e.index >= 128) != upper) continue;
      std::array<Place, 2>& places = slots_[e.index];
      if (repeated.test(e.index)) {
        places[second[e.index] ? 1 : 0].lastUse = clock_;
        continue;
      }
      AddTerms(terms_, e);
      const size_t w = Victim(places);
      Place& place = places[w];
      place.value = e.value;
      place.used = true;
      place.lastUse = clock_;
      place.shared = false;
      // The sum used now never holds this place's old share (this index is
      // not among its repeated ones); the other kept sum may.
      for (Sum& k : kept) {
        if (k.of.test(e.index) && k.second.test(e.index) == (w == 1)) k.valid = false;
      }
    }
    banderwagon::AddBasisMultiples(acc, terms_);
    return acc;
  }

 private:
  struct Place {
    bool used = false;    // a value was seen here
    bool shared = false;  // `share` is that value's (it repeated)
    Value value{};
    uint64_t lastUse = 0;
    Element share;
  };
  // The place a new value takes: a free one, else one whose value never
  // repeated (a contract's code hash, not the empty code's), else the one
  // less recently used.
  static size_t Victim(const std::array<Place, 2>& places) {
    for (size_t w = 0; w < 2; ++w) {
      if (!places[w].used) return w;
    }
    if (places[0].shared != places[1].shared) return places[0].shared ? 1 : 0;
    return places[0].lastUse <= places[1].lastUse ? 0 : 1;
  }
  static void AddTerms(std::vector<Term>& terms, const Entry& e) {
    auto [lo, hi] = ValueScalars(e.value);
    const size_t pos = 2 * (e.index % 128);
    terms.push_back({pos, lo});
    terms.push_back({pos + 1, hi});
  }
  static void AddValue(Element& acc, const Entry& e) {
    auto [lo, hi] = ValueScalars(e.value);
    const size_t pos = 2 * (e.index % 128);
    const std::array<Term, 2> terms{Term{pos, lo}, Term{pos + 1, hi}};
    banderwagon::AddBasisMultiples(acc, terms);
  }
  struct Sum {
    bool valid = false;
    std::bitset<kNodeWidth> of;      // the indices whose shares it sums
    std::bitset<kNodeWidth> second;  // and which of their places each is
    uint64_t lastUse = 0;
    Element point;
  };
  uint64_t clock_ = 0;
  std::array<std::array<Place, 2>, kNodeWidth> slots_;
  // Two for each half, as for the values: an account's set of repeated
  // values comes back after a contract's.
  std::array<std::array<Sum, 2>, 2> sums_;
  std::vector<Term> terms_;  // the half's values that are not repeated
};

// The values of a stem's writes as the tree would hold them: the last write
// of each index wins.
std::vector<Entry> LastWrites(std::span<const StemWrite* const> same) {
  std::bitset<kNodeWidth> seen;
  std::vector<Entry> out;
  for (size_t w = same.size(); w-- > 0;) {
    const std::vector<Entry>& values = same[w]->values;
    for (size_t i = values.size(); i-- > 0;) {
      if (seen.test(values[i].index)) continue;
      seen.set(values[i].index);
      out.push_back(values[i]);
    }
  }
  return out;
}

bool HasRepeats(const std::vector<Entry>& values) {
  std::bitset<kNodeWidth> seen;
  for (const Entry& e : values) {
    if (seen.test(e.index)) return true;
    seen.set(e.index);
  }
  return false;
}

// Stems [lo, hi) of a sorted bucket that share their first `depth` bytes,
// at least two of them: an internal node. `firstChild` is the position of
// its first internal child in the next level.
struct Group {
  size_t lo, hi, firstChild;
};

// The scalar by which one root child enters the root: the bucket's writes
// all start with the same byte.
Fr CommitBucket(std::span<const StemWrite* const> writes, std::vector<uint32_t>& positions) {
  // By stem, and writes of one stem in the order they were made.
  std::sort(positions.begin(), positions.end(), [&](uint32_t a, uint32_t b) {
    const int c = std::memcmp(writes[a]->stem.data(), writes[b]->stem.data(), kStemSize);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<const StemWrite*> bucket(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) bucket[i] = writes[positions[i]];
  positions = {};
  // Leaves: C1 and C2 of every stem, mapped with one inversion, then C, again.
  std::vector<const Stem*> stems;
  std::vector<Element> halves;
  auto memo = std::make_unique<ValueMemo>();
  stems.reserve(bucket.size());
  halves.reserve(2 * bucket.size());
  for (size_t i = 0; i < bucket.size();) {
    size_t j = i + 1;
    while (j < bucket.size() && bucket[j]->stem == bucket[i]->stem) ++j;
    std::vector<Entry> merged;
    const std::vector<Entry>* values = &bucket[i]->values;
    if (j - i > 1 || HasRepeats(*values)) {
      merged = LastWrites(std::span(bucket).subspan(i, j - i));
      values = &merged;
    }
    stems.push_back(&bucket[i]->stem);
    halves.push_back(memo->CommitHalf(*values, false));
    halves.push_back(memo->CommitHalf(*values, true));
    i = j;
  }
  std::vector<Fr> fields(halves.size());
  banderwagon::MapToScalarField(halves, fields);
  std::vector<Element> leaves(stems.size());
  std::vector<Term> leafTerms;
  leafTerms.reserve(4 * stems.size());
  for (size_t i = 0; i < stems.size(); ++i) {
    leafTerms.insert(leafTerms.end(), {Term{0, Fr::One()}, Term{1, Fr::FromLEBytes(*stems[i])},
                                       Term{2, fields[2 * i]}, Term{3, fields[2 * i + 1]}});
  }
  banderwagon::CommitSparseEach(leafTerms, 4, leaves);
  leafTerms = {};
  halves = {};
  std::vector<Fr> leafScalars(stems.size());
  banderwagon::MapToScalarField(leaves, leafScalars);
  leaves = {};
  if (stems.size() == 1) return leafScalars[0];

  // Internal nodes by depth, from the bucket's node at depth 1 down.
  std::vector<std::vector<Group>> levels{{Group{0, stems.size(), 0}}};
  for (size_t depth = 1; !levels.back().empty(); ++depth) {
    std::vector<Group> next;
    for (Group& g : levels.back()) {
      g.firstChild = next.size();
      for (size_t i = g.lo; i < g.hi;) {
        size_t j = i + 1;
        while (j < g.hi && (*stems[j])[depth] == (*stems[i])[depth]) ++j;
        if (j - i > 1) next.push_back(Group{i, j, 0});
        i = j;
      }
    }
    levels.push_back(std::move(next));
  }
  std::vector<Fr> below;  // the scalars of the level below, in its order
  for (size_t level = levels.size() - 1; level-- > 0;) {
    const size_t depth = level + 1;
    std::vector<Element> points(levels[level].size());
    std::vector<Term> terms;
    for (size_t k = 0; k < points.size(); ++k) {
      const Group& g = levels[level][k];
      size_t child = g.firstChild;
      terms.clear();
      for (size_t i = g.lo; i < g.hi;) {
        size_t j = i + 1;
        while (j < g.hi && (*stems[j])[depth] == (*stems[i])[depth]) ++j;
        terms.push_back(Term{(*stems[i])[depth], j - i == 1 ? leafScalars[i] : below[child++]});
        i = j;
      }
      points[k] = banderwagon::CommitSparse(terms);
    }
    below.assign(points.size(), Fr());
    banderwagon::MapToScalarField(points, below);
  }
  return below[0];
}

}  // namespace

Element CommitFresh(std::span<const StemWrite* const> writes, ParallelRunner* runner) {
  if (writes.size() > UINT32_MAX) common::Fatalf("verkle: {} writes for a fresh tree", writes.size());
  std::array<std::vector<uint32_t>, kNodeWidth> buckets;
  for (size_t i = 0; i < writes.size(); ++i) buckets[writes[i]->stem[0]].push_back(static_cast<uint32_t>(i));
  std::vector<uint8_t> used;
  for (size_t b = 0; b < kNodeWidth; ++b) {
    if (!buckets[b].empty()) used.push_back(static_cast<uint8_t>(b));
  }
  std::vector<Fr> scalars(used.size());
  auto one = [&](size_t i) { scalars[i] = CommitBucket(writes, buckets[used[i]]); };
  if (runner != nullptr) {
    (*runner)(used.size(), one);
  } else {
    for (size_t i = 0; i < used.size(); ++i) one(i);
  }
  std::vector<Term> terms(used.size());
  for (size_t i = 0; i < used.size(); ++i) terms[i] = Term{used[i], scalars[i]};
  return banderwagon::CommitSparse(terms);
}

void CommitNode(Node& node, ParallelRunner* runner) {
  if (node.committed) return;
  if (LeafNode* leaf = node.AsLeaf()) {
    CommitLeaf(*leaf);
    return;
  }
  if (runner != nullptr) {
    // Every changed leaf first, in runs side by side (a leaf's commitment
    // does not depend on the run it is in), however few root children
    // they lie under; then the inner nodes above them.
    std::vector<LeafNode*> leaves;
    PendingLeaves(node, leaves);
    if (leaves.size() >= kLeavesOnWorkers) {
      const size_t runs = std::min(leaves.size(), kLeafRuns);
      (*runner)(runs, [&](size_t r) {
        const size_t lo = leaves.size() * r / runs, hi = leaves.size() * (r + 1) / runs;
        PrepareLeaves(std::span(leaves).subspan(lo, hi - lo));
      });
    }
  }
  CommitInternal(*node.AsInternal(), runner);
}

void CommitLeaves(std::span<LeafNode* const> leaves) {
  std::vector<LeafNode*> todo;
  for (LeafNode* leaf : leaves) {
    if (!leaf->ready) todo.push_back(leaf);
  }
  PrepareLeaves(todo);
  for (LeafNode* leaf : leaves) {
    leaf->ready = false;
    leaf->committed = true;
  }
}

void PrepareLeaves(std::span<LeafNode* const> leaves) {
  // The halves of every leaf first, then one inversion maps them all. A
  // leaf committed before keeps its C and takes the differences of its
  // halves' scalars (a changed balance costs one table walk, not the
  // stem's and both halves'), so its halves as they were are mapped too.
  std::vector<Element> halves;
  halves.reserve(2 * leaves.size());
  std::vector<size_t> based;  // positions of the leaves with a C, in `leaves`
  for (size_t i = 0; i < leaves.size(); ++i) {
    LeafNode* leaf = leaves[i];
    if (leaf->valuesCommitted) {
      based.push_back(i);
      halves.push_back(leaf->c1);
      halves.push_back(leaf->c2);
    } else {
      leaf->c1 = CommitHalf(leaf->values, false);
      leaf->c2 = CommitHalf(leaf->values, true);
      leaf->valuesCommitted = true;
    }
    for (const LeafNode::Prior& p : leaf->priors) AddValueDifference(*leaf, p);
    std::vector<LeafNode::Prior>().swap(leaf->priors);
  }
  const size_t before = halves.size();
  for (LeafNode* leaf : leaves) {
    halves.push_back(leaf->c1);
    halves.push_back(leaf->c2);
  }
  std::vector<Fr> fields(halves.size());
  banderwagon::MapToScalarField(halves, fields);
  const std::span<const Fr> now = std::span(fields).subspan(before);
  for (size_t k = 0; k < based.size(); ++k) {
    LeafNode& leaf = *leaves[based[k]];
    banderwagon::AddBasisMultiple(leaf.commitment, 2, now[2 * based[k]] - fields[2 * k]);
    banderwagon::AddBasisMultiple(leaf.commitment, 3, now[2 * based[k] + 1] - fields[2 * k + 1]);
    leaf.ready = true;
  }
  for (size_t i = 0; i < leaves.size(); ++i) {
    LeafNode& leaf = *leaves[i];
    if (leaf.ready) continue;
    leaf.commitment = CommitOfHalves(leaf.stem, now[2 * i], now[2 * i + 1]);
    leaf.ready = true;
  }
}

Element LeafCommitment(const LeafNode& leaf) {
  const std::array<Element, 2> halves{leaf.c1, leaf.c2};
  std::array<Fr, 2> fields;
  banderwagon::MapToScalarField(halves, fields);
  return CommitOfHalves(leaf.stem, fields[0], fields[1]);
}

void CommitLeaf(LeafNode& leaf) {
  LeafNode* one = &leaf;
  CommitLeaves(std::span(&one, 1));
}

}  // namespace quenbar::verkle
