#include "trie/trienode/node.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quenbar::trienode {

NodeRecords::NodeRecords(const NodeRecords& o) : NodeMap(o.Settled()) {}

NodeRecords& NodeRecords::operator=(const NodeRecords& o) {
  if (this != &o) {
    clear();
    NodeMap::operator=(o.Settled());
  }
  return *this;
}

NodeRecords::~NodeRecords() = default;

void NodeRecords::clear() noexcept {
  // The blocks stay: compact leaves may point into them.
  NodeMap::clear();
  compact_.clear();
}

NodeMap& NodeRecords::Settled() const {
  auto& self = const_cast<NodeRecords&>(*this);
  if (!compact_.empty()) {
    self.NodeMap::reserve(self.NodeMap::size() + compact_.size());
    // In the order added: a later record replaces an earlier one.
    for (const Compact& c : compact_) {
      common::BytesView blob = BlobOf(c);
      self.NodeMap::insert_or_assign(std::string(PathOf(c)), Node{c.hash, common::Bytes(blob.begin(), blob.end())});
    }
    // The blocks stay: compact leaves may point into them.
    decltype(compact_)().swap(compact_);
  }
  return self;
}

LeafRecords& LeafRecords::operator=(const LeafRecords& o) {
  if (this != &o) {
    clear();
    std::vector<Leaf>::operator=(o.Settled());
  }
  return *this;
}

std::vector<Leaf>& LeafRecords::Settled() const {
  auto& self = const_cast<LeafRecords&>(*this);
  if (!compact_.empty()) {
    self.std::vector<Leaf>::reserve(self.std::vector<Leaf>::size() + compact_.size());
    for (const Compact& c : compact_) {
      self.std::vector<Leaf>::push_back(Leaf{common::Bytes(c.value, c.value + c.len), c.parent});
    }
    decltype(compact_)().swap(compact_);
  }
  return self;
}

namespace {
// Blocks grow from small (a storage trie of a few slots) to this size; an
// encoding larger than a block gets one of its own.
constexpr size_t kFirstBlock = 512;
constexpr size_t kLargestBlock = size_t{1} << 20;
}  // namespace

NodeRecords::Blocks& NodeRecords::Blocks::operator=(Blocks&& o) noexcept {
  if (this != &o) {
    for (auto& [p, n] : blocks_) delete[] p;
    blocks_ = std::exchange(o.blocks_, {});
    used_ = std::exchange(o.used_, 0);
  }
  return *this;
}

NodeRecords::Blocks::~Blocks() {
  for (auto& [p, n] : blocks_) delete[] p;
}

std::pair<uint32_t, uint32_t> NodeRecords::Blocks::Take(size_t n) {
  if (blocks_.empty() || used_ + n > blocks_.back().second) {
    size_t size = blocks_.empty() ? std::clamp(expect_, kFirstBlock, kLargestBlock)
                                  : std::min(blocks_.back().second * 2, kLargestBlock);
    size = std::max(size, n);
    blocks_.emplace_back(new uint8_t[size], size);
    used_ = 0;
  }
  std::pair<uint32_t, uint32_t> at{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(used_)};
  used_ += n;
  return at;
}

std::vector<std::pair<uint8_t*, size_t>> NodeRecords::Blocks::Release() noexcept {
  used_ = 0;
  return std::exchange(blocks_, {});
}

uint8_t* NodeSet::AddEncoded(std::string_view path, const common::Hash& hash, size_t size) {
  if (size == 0) {
    ++deletes_;
  } else {
    ++updates_;
  }
  // Path and encoding side by side: the encoding is written right after.
  auto [block, offset] = Nodes.blocks_.Take(path.size() + size);
  uint8_t* at = Nodes.blocks_.At(block, offset);
  std::copy(path.begin(), path.end(), at);
  uint64_t prefix = 0;
  size_t n = std::min<size_t>(path.size(), 8);
  for (size_t i = 0; i < n; ++i) prefix |= uint64_t{static_cast<uint8_t>(path[i])} << (56 - 8 * i);
  Nodes.compact_.push_back(NodeRecords::Compact{prefix, block, offset, static_cast<uint32_t>(path.size()),
                                                static_cast<uint32_t>(size), hash});
  return at + path.size();
}

void NodeSet::AddLeafInPlace(const common::Hash& parent, common::BytesView value) {
  Leaves.compact_.push_back(LeafRecords::Compact{value.data(), value.size(), parent});
}

void NodeSet::ReverseLeavesFrom(size_t from) {
  const size_t settled = Leaves.std::vector<Leaf>::size();
  if (from < settled) common::Fatalf("trienode: leaves from {} on are not all in place", from);
  std::reverse(Leaves.compact_.begin() + static_cast<std::ptrdiff_t>(from - settled), Leaves.compact_.end());
}

void NodeSet::ReserveEncoded(size_t nodes, size_t bytes, size_t leaves) {
  Nodes.compact_.reserve(Nodes.compact_.size() + nodes);
  Nodes.blocks_.Expect(bytes);
  Leaves.compact_.reserve(Leaves.compact_.size() + leaves);
}

namespace {

// Calls `fn` for every leaf in order, settled ones first, and tells `read`
// after each compact one that the compact records up to it are done with.
template <class F, class R>
void ForEachLeaf(const std::vector<Leaf>& settled, const RecordList<LeafRecords::Compact>& compact, F&& fn,
                 R&& read) {
  for (const Leaf& l : settled) fn(l.Parent, l.Blob);
  for (const LeafRecords::Compact& c : compact) {
    fn(c.parent, common::BytesView(c.value, c.len));
    read(&c + 1);
  }
}

}  // namespace

void NodeSet::ForEachLeafView(
    const std::function<void(const common::Hash& parent, common::BytesView value)>& fn) const {
  ForEachLeaf(Leaves, Leaves.compact_, fn, [](const LeafRecords::Compact*) {});
}

void NodeSet::AddNode(std::string path, Node node) {
  if (node.IsDeleted()) {
    ++deletes_;
  } else {
    ++updates_;
  }
  Nodes.insert_or_assign(std::move(path), std::move(node));
}

void NodeSet::AddLeaf(const common::Hash& parent, common::Bytes blob) {
  Leaves.push_back(Leaf{std::move(blob), parent});
}

Result<void> NodeSet::Merge(const common::Hash& owner, const NodeMap& nodes) {
  if (owner != Owner) {
    return Unexpected(common::Errorf("nodesets belong to different owner are not mergeable {}-{}",
                                     common::Bytes2Hex(Owner.View()), common::Bytes2Hex(owner.View())));
  }
  for (const auto& [path, node] : nodes) {
    if (auto it = Nodes.find(path); it != Nodes.end()) {
      if (it->second.IsDeleted()) {
        --deletes_;
      } else {
        --updates_;
      }
    }
    AddNode(path, node);
  }
  return {};
}

namespace {

// The records of `nodes` in descending path order. The first eight bytes of
// each path, as a big-endian number, decide nearly every comparison without
// touching the strings (a path is a sequence of nibbles, and an account
// trie of a million accounts is about six levels deep).
template <class Map>
auto DescendingByPath(Map& nodes) {
  using Entry = std::conditional_t<std::is_const_v<Map>, const typename Map::value_type, typename Map::value_type>;
  struct Keyed {
    uint64_t prefix;
    Entry* entry;
  };
  std::vector<Keyed> entries;
  entries.reserve(nodes.size());
  for (auto& entry : nodes) {
    const std::string& path = entry.first;
    uint64_t prefix = 0;
    size_t n = std::min<size_t>(path.size(), 8);
    for (size_t i = 0; i < n; ++i) prefix |= uint64_t{static_cast<uint8_t>(path[i])} << (56 - 8 * i);
    entries.push_back(Keyed{prefix, &entry});
  }
  // std::string orders its bytes as unsigned values, so this is the
  // descending bytewise order; equal prefixes (short paths padded with
  // zeros included) fall back to the full comparison.
  std::sort(entries.begin(), entries.end(), [](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix > b.prefix;
    return a.entry->first > b.entry->first;
  });
  return entries;
}

}  // namespace

namespace {

// Gives back, as a consumer reads a record list front to back for the last
// time, the huge pages it has read past: the list of a large commit would
// otherwise stay whole while the consumer builds its own records from it.
// Lists not on huge pages are left alone. Once given back, a page reads as
// zeros: nothing before the read position may be read again.
template <class T>
class ReadBehind {
 public:
  explicit ReadBehind(const RecordList<T>& list) noexcept
      : next_(RecordAllocator<T>::OnHugePages(list.capacity()) ? reinterpret_cast<uintptr_t>(list.data()) : 0) {}

  // Every record before `end` has been read for the last time.
  void ReadUpTo(const T* end) noexcept {
    if (next_ == 0) return;
    const uintptr_t upTo = reinterpret_cast<uintptr_t>(end) / platform::kHugePage * platform::kHugePage;
    if (upTo <= next_) return;
    platform::DiscardPages(reinterpret_cast<void*>(next_), upTo - next_);
    next_ = upTo;
  }

 private:
  uintptr_t next_;  // the first byte not given back; 0 for a list not on huge pages
};

// Calls `fn` with the compact records in descending path order; of records
// at equal paths only with the last added. A commit adds them in that order
// already, which one pass confirms; others are sorted. When they are in
// order, `read` is told after each record that the records up to it are
// done with (they are visited front to back).
// `pathOf` gives a record's path.
template <class P, class F, class R>
void ForEachDescending(const RecordList<NodeRecords::Compact>& compact, P&& pathOf, F&& fn, R&& read) {
  auto greater = [&](const NodeRecords::Compact& a, const NodeRecords::Compact& b) {
    if (a.prefix != b.prefix) return a.prefix > b.prefix;
    // std::string_view compares as unsigned bytes, as std::string does.
    return pathOf(a).compare(pathOf(b)) > 0;
  };
  bool ordered = true;
  for (size_t i = 1; i < compact.size() && ordered; ++i) ordered = greater(compact[i - 1], compact[i]);
  if (ordered) {
    for (const NodeRecords::Compact& c : compact) {
      fn(c);
      read(&c + 1);
    }
    return;
  }
  struct Keyed {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(compact.size());
  for (size_t i = 0; i < compact.size(); ++i) keys.push_back(Keyed{compact[i].prefix, static_cast<uint32_t>(i)});
  std::sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix > b.prefix;
    int c = pathOf(compact[a.index]).compare(pathOf(compact[b.index]));
    if (c != 0) return c > 0;
    return a.index > b.index;  // the later record first
  });
  const NodeRecords::Compact* last = nullptr;
  for (const Keyed& k : keys) {
    const NodeRecords::Compact& c = compact[k.index];
    if (last != nullptr && pathOf(*last) == pathOf(c)) continue;  // replaced
    fn(c);
    last = &c;
  }
}

}  // namespace

void NodeSet::ForEachViewWithOrder(
    const std::function<void(std::string_view path, const common::Hash& hash, common::BytesView blob)>& fn) const {
  if (Nodes.NodeMap::empty()) {
    ForEachDescending(
        Nodes.compact_, [&](const NodeRecords::Compact& c) { return Nodes.PathOf(c); },
        [&](const NodeRecords::Compact& c) { fn(Nodes.PathOf(c), c.hash, Nodes.BlobOf(c)); },
        [](const NodeRecords::Compact*) {});
    return;
  }
  for (const auto& keyed : DescendingByPath(Nodes.Settled())) {
    fn(keyed.entry->first, keyed.entry->second.Hash, keyed.entry->second.Blob);
  }
}

void NodeSet::TakeViewsWithOrder(
    const std::function<void(std::vector<std::pair<uint8_t*, size_t>>&& blocks)>& keep,
    const std::function<void(std::string_view path, const common::Hash& hash, common::BytesView blob,
                             uint32_t block)>& fn,
    const std::function<void(const common::Hash& parent, common::BytesView value)>& leaf) {
  if (Nodes.NodeMap::empty()) {
    // Handed over first; the records are read where they are, which the
    // consumer keeps.
    std::vector<std::pair<uint8_t*, size_t>> blocks = Nodes.blocks_.Release();
    keep(std::vector<std::pair<uint8_t*, size_t>>(blocks));
    auto pathOf = [&](const NodeRecords::Compact& c) {
      return std::string_view(reinterpret_cast<const char*>(blocks[c.block].first + c.offset), c.pathLen);
    };
    // The records go as they are read: the consumer's records of them grow
    // meanwhile.
    ReadBehind<NodeRecords::Compact> behind(Nodes.compact_);
    ForEachDescending(
        Nodes.compact_, pathOf,
        [&](const NodeRecords::Compact& c) {
          const uint8_t* p = blocks[c.block].first + c.offset;
          fn(pathOf(c), c.hash, common::BytesView(p + c.pathLen, c.blobLen), c.block);
        },
        [&](const NodeRecords::Compact* end) { behind.ReadUpTo(end); });
  } else {
    keep({});
    for (const auto& keyed : DescendingByPath(Nodes.Settled())) {
      fn(keyed.entry->first, keyed.entry->second.Hash, keyed.entry->second.Blob, kNoBlock);
    }
  }
  ReadBehind<LeafRecords::Compact> leavesBehind(Leaves.compact_);
  ForEachLeaf(Leaves, Leaves.compact_, leaf,
              [&](const LeafRecords::Compact* end) { leavesBehind.ReadUpTo(end); });
  Leaves = LeafRecords();
  // The bucket array goes too: a state commit holds a set per storage trie
  // until the last set has been taken.
  Nodes = NodeRecords();
}

void NodeSet::ForEachWithOrder(
    const std::function<void(const std::string& path, const Node& node)>& fn) const {
  for (const auto& keyed : DescendingByPath(Nodes.Settled())) fn(keyed.entry->first, keyed.entry->second);
}

void NodeSet::TakeWithOrder(const std::function<void(const std::string& path, Node&& node)>& fn) {
  for (const auto& keyed : DescendingByPath(Nodes.Settled())) fn(keyed.entry->first, std::move(keyed.entry->second));
  // The leaves stay: copied out of the blocks, which go with the records.
  (void)Leaves.Settled();
  // The bucket array goes too: a state commit holds a set per storage trie
  // until the last set has been taken.
  Nodes = NodeRecords();
}

std::vector<common::Hash> NodeSet::Hashes() const {
  std::vector<common::Hash> out;
  out.reserve(Nodes.size());
  for (const auto& [path, node] : Nodes) out.push_back(node.Hash);
  return out;
}

std::string NodeSet::Summary() const {
  std::string out = fmt::format("nodeset owner: {}\n", Owner.Hex());
  for (const auto& [path, node] : Nodes) {
    if (node.IsDeleted()) {
      out += fmt::format("  [-]: {}\n", common::Bytes2Hex(common::AsBytes(path)));
    } else {
      out += fmt::format("  [+/*]: {} -> {} \n", common::Bytes2Hex(common::AsBytes(path)), node.Hash.Hex());
    }
  }
  for (const Leaf& leaf : Leaves) {
    out += fmt::format("[leaf]: {{[{}] {}}}\n", fmt::join(leaf.Blob, " "), leaf.Parent.Hex());
  }
  return out;
}

Result<void> MergedNodeSet::Merge(std::shared_ptr<NodeSet> set) {
  if (auto it = Sets.find(set->Owner); it != Sets.end()) {
    return it->second->Merge(set->Owner, set->Nodes);
  }
  common::Hash owner = set->Owner;
  Sets.emplace(owner, std::move(set));
  return {};
}

std::unordered_map<common::Hash, std::shared_ptr<NodeMap>> MergedNodeSet::Flatten() const {
  std::unordered_map<common::Hash, std::shared_ptr<NodeMap>> out;
  out.reserve(Sets.size());
  for (const auto& [owner, set] : Sets) {
    // Aliasing pointer: shares the set's own map and keeps the set alive.
    out.emplace(owner, std::shared_ptr<NodeMap>(set, &set->Nodes.Settled()));
  }
  return out;
}

MergedNodeSet NewWithNodeSet(std::shared_ptr<NodeSet> set) {
  MergedNodeSet merged;
  // Merging into an empty merged set cannot fail.
  (void)merged.Merge(std::move(set));
  return merged;
}

}  // namespace quenbar::trienode
