// An in-memory Verkle tree of 32-byte keys and 32-byte values, with the
// commitments of the public Verkle tree proposal.
//
// Structure. A key is a 31-byte stem and a one-byte sub-index. All values of
// one stem live in one leaf node; internal nodes have 256 child slots chosen
// by the next stem byte. A leaf sits directly below the first internal node
// at which no other stem shares its path, so two stems sharing k leading
// bytes hang under a chain of k single-child internal nodes below the root.
//
// Commitments (G_i the Banderwagon basis, f = map to the scalar field):
//   leaf      C1 = Σ over values i < 128   (lo(v_i) + 2^128)·G_{2i} + hi(v_i)·G_{2i+1}
//             C2 = the same over values 128..255 (index i - 128)
//             C  = 1·G_0 + stem·G_1 + f(C1)·G_2 + f(C2)·G_3
//   internal  C  = Σ over children j   f(C_child)·G_j
// where lo and hi read the lower and upper 16 bytes of a value as
// little-endian numbers, the stem is read as a 31-byte little-endian number,
// and a value never written contributes nothing (a written zero does, by its
// 2^128 marker). The tree's root commitment in serialised form is its hash;
// the empty tree's is 32 zero bytes.
//
// Changes are cheap: a write marks the nodes on its path, and Commit
// recomputes only those; a committed leaf or internal node takes a change of
// one value or child as a difference times one basis point rather than a full
// commitment.
//
// Serialised nodes (BatchSerialize, ParseNode), each stored under its path,
// the stem bytes leading to it (the root's path is empty):
//   internal  0x01 ‖ C (32) ‖ bitmap (32) ‖ f(C_child) (32, little-endian)
//                                            per child, in slot order
//   leaf      0x02 ‖ stem (31) ‖ bitmap (32) ‖ C (32) ‖ C1 (32) ‖ C2 (32)
//                  ‖ value (32) per present value, in sub-index order
// Bitmap bit i is bit 7 - i % 8 of byte i / 8. Points are in their 32-byte
// serialised form. A child of a parsed internal node is loaded through the
// caller's resolver, by path, when an operation first reaches it; its
// commitment must map to the scalar its parent recorded.
//
// A Tree is used by one thread at a time; Commit may spread the changed
// leaves, and then the root's changed subtrees, over a caller's parallel
// runner.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/function_ref.h"
#include "crypto/banderwagon/element.h"

namespace quenbar::verkle {

inline constexpr size_t kStemSize = 31;
inline constexpr size_t kValueSize = 32;
inline constexpr size_t kNodeWidth = 256;

using Stem = std::array<uint8_t, kStemSize>;
using Value = std::array<uint8_t, kValueSize>;
using Key = std::array<uint8_t, kStemSize + 1>;

inline constexpr common::ErrorKind ErrBadNode{"verkle: malformed serialised node"};
inline constexpr common::ErrorKind ErrCommitmentMismatch{"verkle: loaded node does not match its parent's commitment"};
inline constexpr common::ErrorKind ErrLeafRoot{"verkle: the root is a leaf of another stem"};

// One value of a stem, by sub-index.
struct Entry {
  uint8_t index;
  Value value;
};

// The values of one stem, sorted by sub-index, each at most once.
class StemValues {
 public:
  StemValues() = default;
  explicit StemValues(std::vector<Entry> sorted) : entries_(std::move(sorted)) {}
  // The value at `index`, or null when it was never written.
  [[nodiscard]] const Value* Find(uint8_t index) const noexcept;
  [[nodiscard]] const std::vector<Entry>& Entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Loads the serialised node stored under a path.
using NodeResolver = common::FunctionRef<Result<common::Bytes>(common::BytesView path)>;
// Runs fn(0) … fn(n-1), possibly side by side, and returns when all have.
using ParallelRunner = common::FunctionRef<void(size_t n, common::FunctionRef<void(size_t)> fn)>;

struct SerializedNode {
  common::Bytes Path;
  common::Bytes Blob;
};

// The values written under one stem.
struct StemWrite {
  Stem stem;
  std::vector<Entry> values;
};

// The root commitment of a new, empty Tree into which `writes` were inserted
// in order (a later write of a stem and index wins), computed without the
// tree: the stems are bucketed by their first byte and each bucket's subtree
// is committed on its own (side by side with a runner), its leaves and then
// its internal nodes level by level, each step mapping all of its points to
// scalars with one inversion. Only the scalars of the leaves are kept, so a
// large fresh state costs little beyond its writes.
[[nodiscard]] banderwagon::Element CommitFresh(std::span<const StemWrite* const> writes,
                                               ParallelRunner* runner = nullptr);

class Node;

class Tree {
 public:
  // An empty tree: an internal root without children.
  Tree();
  ~Tree();
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The tree whose root is the serialised node `blob` (a node at depth 0).
  [[nodiscard]] static Result<Tree> FromRootBlob(common::BytesView blob);

  // Whether the root is an internal node (a parsed root may be a leaf).
  [[nodiscard]] bool RootIsInternal() const noexcept;

  // The values of `stem`, or nullopt when the tree has no leaf for it.
  [[nodiscard]] Result<std::optional<StemValues>> GetValuesAtStem(const Stem& stem, NodeResolver resolve);
  // Writes `values` (any order; a later entry for one index wins) under
  // `stem`, leaving the stem's other values as they are.
  [[nodiscard]] Result<void> InsertValuesAtStem(const Stem& stem, std::span<const Entry> values,
                                                NodeResolver resolve);
  [[nodiscard]] Result<std::optional<Value>> Get(const Key& key, NodeResolver resolve);
  [[nodiscard]] Result<void> Insert(const Key& key, const Value& value, NodeResolver resolve);

  // The root commitment, computing pending ones. With a runner, the changed
  // leaves are committed side by side, and then the root's changed
  // subtrees, where more than a few changed; the result is the same as
  // without.
  [[nodiscard]] banderwagon::Element Commit(ParallelRunner* runner = nullptr);
  // The nodes changed since the last call, serialised, each with its path,
  // parents before children. Commits first.
  [[nodiscard]] std::vector<SerializedNode> BatchSerialize(ParallelRunner* runner = nullptr);

  // A deep copy of the loaded nodes (unloaded children stay unloaded).
  [[nodiscard]] Tree Copy() const;
  // A Graphviz rendering of the loaded nodes.
  [[nodiscard]] std::string ToDot();

 private:
  explicit Tree(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

}  // namespace quenbar::verkle
