/*
 * Allocates, frees, sizes, encodes and prints trie nodes. Short and value nodes keep their key or
 * bytes in the same allocation, right after the object, so Destroy must free the same total size
 * the matching New call requested. EncodedSize computes an exact length by recursion. EncodeInto
 * instead reserves room for the largest list head plus an upper bound of the items and lets
 * WriteNode fill it. Children with a cached hash are written by reference and the others inline,
 * and every sizing helper must make the same choice as the writers.
 */
#include "trie/node.h"

#include <cstring>
#include <new>

#include <fmt/core.h>

#include "common/platform/thread.h"
#include "rlp/encbuffer.h"
#include "rlp/raw.h"
#include "trie/alloc.h"
#include "trie/encoding.h"
#include "trie/node_format.h"

namespace quenbar::trie {

void NodeRef::Destroy(Node* n) noexcept {
  switch (n->Kind()) {
    case NodeKind::kFull:
      static_cast<FullNode*>(n)->~FullNode();
      alloc::Free(n, sizeof(FullNode));
      return;
    case NodeKind::kShort: {
      auto* s = static_cast<ShortNode*>(n);
      // The key length is read before the destructor runs, while the object is still alive.
      size_t size = sizeof(ShortNode) + s->Key().size();
      s->~ShortNode();
      alloc::Free(n, size);
      return;
    }
    case NodeKind::kHash:
      static_cast<HashNode*>(n)->~HashNode();
      alloc::Free(n, sizeof(HashNode));
      return;
    case NodeKind::kValue: {
      auto* v = static_cast<ValueNode*>(n);
      size_t size = sizeof(ValueNode) + v->Bytes().size();
      v->~ValueNode();
      alloc::Free(n, size);
      return;
    }
  }
}

NodeRef NewFull(const NodeFlag& flags) {
  return NodeRef::Adopt(new (alloc::Allocate(sizeof(FullNode))) FullNode(flags));
}

// The copy shares every child with n, each holding one more reference.
NodeRef CopyFull(const FullNode& n) {
  auto* c = new (alloc::Allocate(sizeof(FullNode))) FullNode(FlagOf(&n));
  c->children = n.children;
  return NodeRef::Adopt(c);
}

// The key is key followed by key2, stored right after the object; e.g. key {1,2} and key2 {3} give
// the key {1,2,3}. The length is narrowed to 32 bits.
NodeRef NewShort(common::BytesView key, common::BytesView key2, NodeRef val, const NodeFlag& flags) {
  size_t len = key.size() + key2.size();
  void* mem = alloc::Allocate(sizeof(ShortNode) + len);
  auto* n = new (mem) ShortNode(static_cast<uint32_t>(len), std::move(val), flags);
  auto* k = reinterpret_cast<uint8_t*>(n + 1);
  // memcpy is skipped for empty spans, whose data pointer may be null.
  if (!key.empty()) std::memcpy(k, key.data(), key.size());
  if (!key2.empty()) std::memcpy(k + key.size(), key2.data(), key2.size());
  return NodeRef::Adopt(n);
}

NodeRef NewHash(const common::Hash& hash) {
  return NodeRef::Adopt(new (alloc::Allocate(sizeof(HashNode))) HashNode(hash));
}

NodeRef NewValue(common::BytesView value) {
  void* mem = alloc::Allocate(sizeof(ValueNode) + value.size());
  auto* n = new (mem) ValueNode(static_cast<uint32_t>(value.size()));
  if (!value.empty()) std::memcpy(reinterpret_cast<uint8_t*>(n + 1), value.data(), value.size());
  return NodeRef::Adopt(n);
}

namespace {

size_t ChildSize(const Node* c) noexcept;

// List content length without the head, for full and short nodes only: the sum of all 17 slot
// sizes, or the key item plus the child.
size_t ContentSize(const Node& n) noexcept {
  if (const auto* f = As<FullNode>(&n)) {
    size_t size = 0;
    for (const NodeRef& c : f->children) size += ChildSize(c.get());
    return size;
  }
  const auto* s = static_cast<const ShortNode*>(&n);
  return KeyItemSize(s->Key()) + ChildSize(s->val.get());
}

size_t ChildSize(const Node* c) noexcept {
  // An empty slot takes one byte, as WriteChild writes it.
  if (c == nullptr) return 1;
  switch (c->Kind()) {
    case NodeKind::kHash:
      return kHashRefSize;
    case NodeKind::kValue:
      return rlp::StringSize(static_cast<const ValueNode*>(c)->Bytes());
    default:
      // A node with a cached hash counts as a reference; otherwise its whole encoding is counted,
      // recursing into its children.
      if (c->has_hash) return kHashRefSize;
      return EncodedSize(*c);
  }
}

common::BytesView WriteNode(const Node& n, uint8_t* at, size_t room) noexcept;

// A child by hash when it has one, else inline; the value slot as a string.
uint8_t* WriteChild(const Node* c, uint8_t* out) noexcept {
  if (c == nullptr) return PutRef({}, out);
  switch (c->Kind()) {
    case NodeKind::kHash:
      return PutRef(static_cast<const HashNode*>(c)->hash.View(), out);
    case NodeKind::kValue:
      return rlp::PutString(out, static_cast<const ValueNode*>(c)->Bytes());
    default:
      // A cached hash makes the child a reference; otherwise it is written inline. ChildSize and
      // ItemsBound size this same choice.
      if (const common::Hash* h = CachedHash(c)) return PutRef(h->View(), out);
      common::BytesView enc = WriteNode(*c, out, 1);
      return out + enc.size();
  }
}

common::BytesView WriteNode(const Node& n, uint8_t* at, size_t room) noexcept {
  if (const auto* f = As<FullNode>(&n)) {
    return PutFull(at, room, [f](size_t i, uint8_t* out) { return WriteChild(f->children[i].get(), out); });
  }
  const auto* s = static_cast<const ShortNode*>(&n);
  return PutShort(at, room, s->Key(), [s](uint8_t* out) { return WriteChild(s->val.get(), out); });
}

// An upper bound of the encoding's items that reads no child beyond the
// value and embedded ones (which the encoding reads anyway).
size_t ItemsBound(const Node& n) noexcept {
  // The 16 child slots are bounded by kFullSlotsBound without visiting them; only the value slot
  // is measured exactly.
  if (const auto* f = As<FullNode>(&n)) return kFullSlotsBound + ChildSize(f->children[16].get());
  const auto* s = static_cast<const ShortNode*>(&n);
  const Node* c = s->val.get();
  // A missing or hashed child is counted at reference size, which an empty slot does not exceed,
  // so the bound holds.
  size_t child = c == nullptr || c->Kind() == NodeKind::kHash || c->has_hash ? kHashRefSize : ChildSize(c);
  return KeyItemSize(s->Key()) + child;
}

}  // namespace

// Hash nodes count as a reference, values as a string, and other nodes as their list head plus
// content.
size_t EncodedSize(const Node& n) noexcept {
  switch (n.Kind()) {
    case NodeKind::kHash:
      return kHashRefSize;
    case NodeKind::kValue:
      return rlp::StringSize(static_cast<const ValueNode&>(n).Bytes());
    default: {
      size_t content = ContentSize(n);
      return rlp::HeadSize(content) + content;
    }
  }
}

uint8_t* WriteEncoding(const Node& n, uint8_t* out) noexcept {
  switch (n.Kind()) {
    case NodeKind::kHash:
      return PutRef(static_cast<const HashNode&>(n).hash.View(), out);
    case NodeKind::kValue:
      return rlp::PutString(out, static_cast<const ValueNode&>(n).Bytes());
    default:
      return out + WriteNode(n, out, 1).size();
  }
}

common::BytesView EncodeInto(const Node& n, std::vector<uint8_t>& buf) {
  // For hash and value nodes the buffer is sized exactly, and the whole buffer is the encoding.
  if (!Cacheable(&n)) {
    buf.resize(EncodedSize(n));
    WriteEncoding(n, buf.data());
    return buf;
  }
  // The returned view, not the buffer's size, marks the encoding, since the buffer holds a bound.
  return WriteNode(n, Room(buf, kMaxListHead + ItemsBound(n)), kMaxListHead);
}

common::Bytes NodeToBytes(const Node& n) {
  // One scratch buffer per thread, reused across calls. The result is copied out, so it stays
  // valid after the next call.
  constinit thread_local platform::ThreadOwned<std::vector<uint8_t>> scratch;
  common::BytesView enc = EncodeInto(n, scratch.Get());
  return common::Bytes(enc.begin(), enc.end());
}

namespace {
// Slot labels for printing; the value slot 16 prints as [17].
constexpr const char* kIndices[17] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                      "9", "a", "b", "c", "d", "e", "f", "[17]"};
}

// Debug text: branches list all 17 slots with nested indentation, short nodes show the key hex and
// their child, hash nodes appear in angle brackets, and values as hex. Each piece ends with a
// space.
std::string NodeString(const Node* n, const std::string& indent) {
  if (n == nullptr) return "<nil> ";
  switch (n->Kind()) {
    case NodeKind::kFull: {
      std::string out = fmt::format("[\n{}  ", indent);
      const auto* f = static_cast<const FullNode*>(n);
      for (size_t i = 0; i < 17; ++i) {
        if (!f->children[i]) {
          out += fmt::format("{}: <nil> ", kIndices[i]);
        } else {
          out += fmt::format("{}: {}", kIndices[i], NodeString(f->children[i].get(), indent + "  "));
        }
      }
      return out + fmt::format("\n{}] ", indent);
    }
    case NodeKind::kShort: {
      const auto* s = static_cast<const ShortNode*>(n);
      return fmt::format("{{{}: {}}} ", common::Bytes2Hex(s->Key()), NodeString(s->val.get(), indent + "  "));
    }
    case NodeKind::kHash:
      return fmt::format("<{}> ", common::Bytes2Hex(static_cast<const HashNode*>(n)->hash.View()));
    case NodeKind::kValue:
      return fmt::format("{} ", common::Bytes2Hex(static_cast<const ValueNode*>(n)->Bytes()));
  }
  return {};
}

// Fixed kind names; null gives <nil> and an unlisted kind gives ?.
const char* KindName(const Node* n) noexcept {
  if (n == nullptr) return "<nil>";
  switch (n->Kind()) {
    case NodeKind::kFull:
      return "*trie.fullNode";
    case NodeKind::kShort:
      return "*trie.shortNode";
    case NodeKind::kHash:
      return "trie.hashNode";
    case NodeKind::kValue:
      return "trie.valueNode";
  }
  return "?";
}

}  // namespace quenbar::trie
