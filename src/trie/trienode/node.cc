#include "trie/trienode/node.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

namespace quenbar::trienode {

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

void NodeSet::ForEachWithOrder(
    const std::function<void(const std::string& path, const Node& node)>& fn) const {
  for (const auto& keyed : DescendingByPath(Nodes)) fn(keyed.entry->first, keyed.entry->second);
}

void NodeSet::TakeWithOrder(const std::function<void(const std::string& path, Node&& node)>& fn) {
  for (const auto& keyed : DescendingByPath(Nodes)) fn(keyed.entry->first, std::move(keyed.entry->second));
  // The bucket array goes too: a state commit holds a set per storage trie
  // until the last set has been taken.
  NodeMap().swap(Nodes);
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
    out.emplace(owner, std::shared_ptr<NodeMap>(set, &set->Nodes));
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
