#include "trie/proof.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "trie/decode.h"
#include "trie/encoding.h"
#include "trie/hasher.h"
#include "trie/stacktrie.h"
#include "trie/trie.h"

namespace quenbar::trie {

namespace {

int Compare(common::BytesView a, common::BytesView b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool Less(common::BytesView a, common::BytesView b) { return Compare(a, b) < 0; }

// The nodes built from a proof belong to the verification alone, which
// changes them in place.
template <class T>
T* Mut(Node* n) noexcept {
  return n != nullptr && n->Kind() == T::kKind ? static_cast<T*>(n) : nullptr;
}


Error BadProofNode(const Error& err) { return common::Wrapf(err, "bad proof node {}", err.Message()); }

// A key path that ends above its value: only malformed nodes lead there.
Error PathTooShort() { return BadProofNode(ErrProofNodeShape); }

Error InvalidNode(const Node* n) { return common::Errorf("{}: invalid node: {}", KindName(n), NodeString(n)); }


// Refuses what no trie stores: a short node with an empty key, a leaf with an
// empty value, an extension over anything but a branch or a hash. With those
// gone every level of a proof path takes at least one nibble of the key.
std::optional<Error> CheckShape(const Node* n) {
  if (const auto* s = As<ShortNode>(n)) {
    common::BytesView key = s->Key();
    if (key.empty()) return Error(ErrProofNodeShape);
    if (HasTerm(key)) {
      const auto* v = As<ValueNode>(s->val.get());
      if (v == nullptr || v->Bytes().empty()) return Error(ErrProofNodeShape);
      return std::nullopt;
    }
    if (!s->val) return Error(ErrProofNodeShape);
    if (s->val.Kind() == NodeKind::kFull) return CheckShape(s->val.get());
    if (s->val.Kind() != NodeKind::kHash) return Error(ErrProofNodeShape);
    return std::nullopt;
  }
  if (const auto* f = As<FullNode>(n)) {
    for (size_t i = 0; i < 16; ++i) {
      const Node* c = f->children[i].get();
      if (c != nullptr && c->Kind() != NodeKind::kHash) {
        if (auto err = CheckShape(c)) return err;
      }
    }
  }
  return std::nullopt;
}

// A proof node by hash, checked against it.
Result<NodeRef> FetchProofNode(ethdb::KeyValueReader& proof, const common::Hash& hash) {
  auto blob = proof.Get(hash.View());
  if (!blob) return Unexpected(common::Errorf("proof node (hash {}) missing", common::Bytes2Hex(hash.View())));
  if (crypto::Keccak256Hash(*blob) != hash) return Unexpected(BadProofNode(ErrProofNodeHash));
  auto n = DecodeNode(&hash, *blob);
  if (!n) return Unexpected(BadProofNode(n.error()));
  if (auto err = CheckShape(n->get())) return Unexpected(BadProofNode(*err));
  return std::move(*n);
}

struct PathResult {
  NodeRef root;
  std::optional<common::Bytes> value;
};

// Resolves the path of `key` from the proof into the node tree under `root`
// (fetched by `root_hash` when absent), linking each fetched node into its
// parent, and returns the value found there.
Result<PathResult> ProofToPath(const common::Hash& root_hash, NodeRef root, common::BytesView key,
                               ethdb::KeyValueReader& proof, bool allow_absent) {
  if (!root) {
    ASSIGN_OR_RETURN(root, FetchProofNode(proof, root_hash));
  }
  common::Bytes hex = KeybytesToHex(key);
  Node* parent = root.get();
  size_t pos = 0;
  for (;;) {
    // One step down from the parent.
    NodeRef child;
    size_t next = pos;
    size_t slot = 0;
    if (auto* s = Mut<ShortNode>(parent)) {
      common::BytesView skey = s->Key();
      if (HasPrefix(common::BytesView(hex).subspan(pos), skey)) {
        child = s->val;
        next = pos + skey.size();
      }
    } else if (auto* f = Mut<FullNode>(parent)) {
      if (pos >= hex.size()) return Unexpected(PathTooShort());
      slot = hex[pos];
      child = f->children[slot];
      next = pos + 1;
    } else {
      return Unexpected(InvalidNode(parent));
    }
    if (!child) {
      if (allow_absent) return PathResult{std::move(root), std::nullopt};
      return Unexpected(ErrProofNotContained);
    }
    if (child.Kind() == NodeKind::kShort || child.Kind() == NodeKind::kFull) {
      parent = child.get();
      pos = next;
      continue;
    }
    if (child.Kind() == NodeKind::kValue) {
      common::BytesView v = static_cast<const ValueNode*>(child.get())->Bytes();
      return PathResult{std::move(root), common::Bytes(v.begin(), v.end())};
    }
    ASSIGN_OR_RETURN(NodeRef loaded, FetchProofNode(proof, static_cast<const HashNode*>(child.get())->hash));
    if (auto* s = Mut<ShortNode>(parent)) {
      // An extension stands over a branch.
      if (loaded.Kind() != NodeKind::kFull) return Unexpected(BadProofNode(ErrProofNodeShape));
      s->val = loaded;
    } else {
      static_cast<FullNode*>(parent)->children[slot] = loaded;
    }
    parent = loaded.get();
    pos = next;
  }
}

// Whether anything lies after the resolved path of `key`.
Result<bool> HasRightElement(const Node* n, common::BytesView key) {
  common::Bytes hex = KeybytesToHex(key);
  size_t pos = 0;
  while (n != nullptr) {
    if (const auto* f = As<FullNode>(n)) {
      if (pos >= hex.size()) return Unexpected(PathTooShort());
      for (size_t i = hex[pos] + 1u; i < 16; ++i) {
        if (f->children[i]) return true;
      }
      n = f->children[hex[pos]].get();
      ++pos;
    } else if (const auto* s = As<ShortNode>(n)) {
      common::BytesView rest = common::BytesView(hex).subspan(pos);
      common::BytesView skey = s->Key();
      if (!HasPrefix(rest, skey)) return Compare(skey, rest) > 0;
      n = s->val.get();
      pos += skey.size();
    } else if (n->Kind() == NodeKind::kValue) {
      return false;
    } else {
      return Unexpected(InvalidNode(n));
    }
  }
  return false;
}

Result<void> ClearSlot(Node* parent, common::BytesView hex, size_t pos) {
  auto* f = Mut<FullNode>(parent);
  if (f == nullptr || pos == 0) return Unexpected(BadProofNode(ErrProofNodeShape));
  f->children[hex[pos - 1]] = nullptr;
  return {};
}

// Removes everything on one side of an edge path, from `child` (below
// `parent`, at position `pos` of the nibble key) down.
Result<void> Unset(Node* parent, Node* child, common::BytesView hex, size_t pos, bool remove_left) {
  while (child != nullptr) {
    if (auto* f = Mut<FullNode>(child)) {
      if (pos >= hex.size()) return Unexpected(PathTooShort());
      uint8_t k = hex[pos];
      if (remove_left) {
        for (size_t i = 0; i < k && i < 16; ++i) f->children[i] = nullptr;
      } else {
        for (size_t i = k + 1u; i < 16; ++i) f->children[i] = nullptr;
      }
      f->MarkChanged();
      if (k == kTerminator) {
        // The edge key ends at this branch: its value is the edge entry,
        // given again by the range when it belongs to it.
        f->children[kTerminator] = nullptr;
        return {};
      }
      parent = f;
      child = f->children[k].get();
      ++pos;
      continue;
    }
    if (auto* s = Mut<ShortNode>(child)) {
      common::BytesView rest = hex.subspan(pos);
      common::BytesView skey = s->Key();
      if (!HasPrefix(rest, skey)) {
        // The node leaves the path: it goes when it lies on the removed side.
        int c = Compare(skey, rest);
        if (remove_left ? c < 0 : c > 0) return ClearSlot(parent, hex, pos);
        return {};
      }
      if (As<ValueNode>(s->val) != nullptr) return ClearSlot(parent, hex, pos);
      s->MarkChanged();
      parent = s;
      child = s->val.get();
      pos += skey.size();
      continue;
    }
    return Unexpected(common::Errorf("it shouldn't happen: {}", KindName(child)));
  }
  return {};
}

// Removes everything between the resolved paths of two edge keys of one
// length, left before right; true when the whole trie is to be rebuilt from
// the range.
Result<bool> UnsetInternal(Node* root, common::BytesView left, common::BytesView right) {
  common::Bytes l = KeybytesToHex(left);
  common::Bytes r = KeybytesToHex(right);
  size_t pos = 0;
  Node* parent = nullptr;
  Node* n = root;
  int lcmp = 0;
  int rcmp = 0;
  for (;;) {
    if (auto* s = Mut<ShortNode>(n)) {
      s->MarkChanged();
      common::BytesView skey = s->Key();
      auto cut = [&](const common::Bytes& k) {
        common::BytesView rest = common::BytesView(k).subspan(pos);
        return rest.first(std::min(rest.size(), skey.size()));
      };
      lcmp = Compare(cut(l), skey);
      rcmp = Compare(cut(r), skey);
      if (lcmp != 0 || rcmp != 0) break;
      parent = s;
      n = s->val.get();
      pos += skey.size();
      continue;
    }
    if (auto* f = Mut<FullNode>(n)) {
      if (pos >= l.size()) return Unexpected(PathTooShort());
      f->MarkChanged();
      if (l[pos] != r[pos] || !f->children[l[pos]]) break;
      parent = f;
      n = f->children[l[pos]].get();
      ++pos;
      continue;
    }
    return Unexpected(InvalidNode(n));
  }
  // `parent` is null at the root, else the branch above the fork.
  if (auto* s = Mut<ShortNode>(n)) {
    if ((lcmp < 0 && rcmp < 0) || (lcmp > 0 && rcmp > 0)) return Unexpected(ErrEmptyRange);
    auto drop = [&](const common::Bytes& k) -> Result<bool> {
      if (parent == nullptr) return true;
      RETURN_IF_ERROR(ClearSlot(parent, k, pos));
      return false;
    };
    if (lcmp != 0 && rcmp != 0) return drop(l);
    bool leaf = As<ValueNode>(s->val) != nullptr;
    size_t below = pos + s->Key().size();
    if (rcmp != 0) {  // the left path runs through the node
      if (leaf) return drop(l);
      RETURN_IF_ERROR(Unset(s, s->val.get(), l, below, false));
      return false;
    }
    if (leaf) return drop(r);  // the right path runs through the node
    RETURN_IF_ERROR(Unset(s, s->val.get(), r, below, true));
    return false;
  }
  auto* f = static_cast<FullNode*>(n);
  for (size_t i = l[pos] + 1u; i < r[pos]; ++i) f->children[i] = nullptr;
  RETURN_IF_ERROR(Unset(f, f->children[l[pos]].get(), l, pos + 1, false));
  RETURN_IF_ERROR(Unset(f, f->children[r[pos]].get(), r, pos + 1, true));
  return false;
}

Error InvalidProof(const common::Hash& want, const common::Hash& got) {
  return common::Errorf("invalid proof, want hash {}, got {}", common::Bytes2Hex(want.View()),
                        common::Bytes2Hex(got.View()));
}

}  // namespace

Result<void> Trie::Prove(common::BytesView key, ethdb::KeyValueWriter& proof) {
  if (committed_) return Unexpected(ErrCommitted);
  common::Bytes hex = KeybytesToHex(key);
  size_t pos = 0;
  std::vector<NodeRef> nodes;
  NodeRef tn = root_;
  while (pos < hex.size() && tn) {
    switch (tn.Kind()) {
      case NodeKind::kShort: {
        const auto* s = static_cast<const ShortNode*>(tn.get());
        nodes.push_back(tn);
        common::BytesView skey = s->Key();
        if (!HasPrefix(common::BytesView(hex).subspan(pos), skey)) {
          tn = nullptr;  // the key is not in the trie
        } else {
          pos += skey.size();
          tn = s->val;
        }
        break;
      }
      case NodeKind::kFull: {
        nodes.push_back(tn);
        tn = static_cast<const FullNode*>(tn.get())->children[hex[pos]];
        ++pos;
        break;
      }
      case NodeKind::kHash: {
        // Loaded for the proof only: neither kept in the trie nor traced.
        const common::Hash hash = static_cast<const HashNode*>(tn.get())->hash;
        auto blob = reader_.Node(common::BytesView(hex).first(pos), hash);
        if (!blob) {
          log::Error("Unhandled trie error in Trie.Prove", "err", blob.error());
          return Unexpected(std::move(blob).error());
        }
        ASSIGN_OR_RETURN(tn, DecodeStoredNode(hash, *blob));
        break;
      }
      case NodeKind::kValue:
        common::Fatalf("{}: invalid node: {}", KindName(tn.get()), NodeString(tn.get()));
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    ProofNode p = ProofHash(nodes[i]);
    if (p.hashed || i == 0) RETURN_IF_ERROR(proof.Put(p.hash.View(), p.blob));
  }
  return {};
}

Result<bool> VerifyRangeProof(const common::Hash& root, common::BytesView first_key,
                              std::span<const common::Bytes> keys, std::span<const common::Bytes> values,
                              ethdb::KeyValueReader* proof) {
  if (keys.size() != values.size()) {
    return Unexpected(common::Errorf("inconsistent proof data, keys: {}, values: {}", keys.size(), values.size()));
  }
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!Less(keys[i - 1], keys[i])) return Unexpected(ErrRangeNotMonotonic);
  }
  for (const common::Bytes& v : values) {
    if (v.empty()) return Unexpected(ErrRangeDeletion);
  }
  if (proof == nullptr) {
    // The whole trie: rebuilt in order, prefix keys refused by the stack trie.
    StackTrie st;
    for (size_t i = 0; i < keys.size(); ++i) RETURN_IF_ERROR(st.Update(keys[i], values[i]));
    common::Hash got = st.Hash();
    if (got != root) return Unexpected(InvalidProof(root, got));
    return false;
  }
  if (keys.empty()) {
    ASSIGN_OR_RETURN(PathResult p, ProofToPath(root, nullptr, first_key, *proof, true));
    if (p.value) return Unexpected(ErrMoreEntries);
    ASSIGN_OR_RETURN(bool more, HasRightElement(p.root.get(), first_key));
    if (more) return Unexpected(ErrMoreEntries);
    return false;
  }
  if (keys.size() == 1 && Compare(first_key, keys[0]) == 0) {
    ASSIGN_OR_RETURN(PathResult p, ProofToPath(root, nullptr, keys[0], *proof, false));
    if (!p.value || *p.value != values[0]) return Unexpected(ErrInvalidData);
    return HasRightElement(p.root.get(), keys[0]);
  }
  common::BytesView last_key = keys.back();
  if (!Less(first_key, last_key)) return Unexpected(ErrInvalidEdgeKeys);
  if (first_key.size() != last_key.size()) return Unexpected(ErrInconsistentEdgeKeys);
  if (Less(keys.front(), first_key)) return Unexpected(ErrKeyBeforeFirstKey);

  ASSIGN_OR_RETURN(PathResult left, ProofToPath(root, nullptr, first_key, *proof, true));
  ASSIGN_OR_RETURN(PathResult right, ProofToPath(root, left.root, last_key, *proof, true));
  NodeRef tree = std::move(right.root);
  left.root = nullptr;
  ASSIGN_OR_RETURN(bool emptied, UnsetInternal(tree.get(), first_key, last_key));

  // Insertions that need a node the proof did not give fail and change
  // nothing; the hash comparison below catches them.
  Trie tr = Trie::NewFromNodes(emptied ? nullptr : std::move(tree));
  for (size_t i = 0; i < keys.size(); ++i) (void)tr.Update(keys[i], values[i]);
  common::Hash got = tr.Hash();
  if (got != root) return Unexpected(InvalidProof(root, got));
  return HasRightElement(tr.Root().get(), last_key);
}

}  // namespace quenbar::trie
