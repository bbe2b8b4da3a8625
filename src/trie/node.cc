#include "trie/node.h"

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "rlp/encbuffer.h"
#include "rlp/raw.h"
#include "trie/alloc.h"
#include "trie/encoding.h"

namespace quenbar::trie {

void NodeRef::Destroy(Node* n) noexcept {
  switch (n->Kind()) {
    case NodeKind::kFull:
      static_cast<FullNode*>(n)->~FullNode();
      alloc::Free(n, sizeof(FullNode));
      return;
    case NodeKind::kShort: {
      auto* s = static_cast<ShortNode*>(n);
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

NodeRef CopyFull(const FullNode& n) {
  auto* c = new (alloc::Allocate(sizeof(FullNode))) FullNode(FlagOf(&n));
  c->children = n.children;
  return NodeRef::Adopt(c);
}

NodeRef NewShort(common::BytesView key, common::BytesView key2, NodeRef val, const NodeFlag& flags) {
  size_t len = key.size() + key2.size();
  void* mem = alloc::Allocate(sizeof(ShortNode) + len);
  auto* n = new (mem) ShortNode(static_cast<uint32_t>(len), std::move(val), flags);
  auto* k = reinterpret_cast<uint8_t*>(n + 1);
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
uint8_t* WriteChild(const Node* c, uint8_t* out) noexcept;

size_t ContentSize(const Node& n) noexcept {
  if (const auto* f = As<FullNode>(&n)) {
    size_t size = 0;
    for (const NodeRef& c : f->children) size += ChildSize(c.get());
    return size;
  }
  const auto* s = static_cast<const ShortNode*>(&n);
  common::BytesView key = s->Key();
  size_t clen = CompactLen(key.size(), HasTerm(key));
  // A one-byte compact key is a flag byte below 0x80: it stands for itself.
  size_t key_size = clen == 1 ? 1 : rlp::HeadSize(clen) + clen;
  return key_size + ChildSize(s->val.get());
}

size_t ChildSize(const Node* c) noexcept {
  if (c == nullptr) return 1;
  switch (c->Kind()) {
    case NodeKind::kHash:
      return 1 + common::HashLength;
    case NodeKind::kValue:
      return rlp::StringSize(static_cast<const ValueNode*>(c)->Bytes());
    default:
      if (c->has_hash) return 1 + common::HashLength;
      return EncodedSize(*c);
  }
}

uint8_t* WriteHashRef(const common::Hash& h, uint8_t* out) noexcept {
  *out++ = rlp::EmptyString + common::HashLength;
  std::memcpy(out, h.data(), common::HashLength);
  return out + common::HashLength;
}

uint8_t* WriteChild(const Node* c, uint8_t* out) noexcept {
  if (c == nullptr) {
    *out = rlp::EmptyString;
    return out + 1;
  }
  switch (c->Kind()) {
    case NodeKind::kHash:
      return WriteHashRef(static_cast<const HashNode*>(c)->hash, out);
    case NodeKind::kValue:
      return rlp::PutString(out, static_cast<const ValueNode*>(c)->Bytes());
    default:
      if (const common::Hash* h = CachedHash(c)) return WriteHashRef(*h, out);
      return WriteEncoding(*c, out);
  }
}

}  // namespace

size_t EncodedSize(const Node& n) noexcept {
  switch (n.Kind()) {
    case NodeKind::kHash:
      return 1 + common::HashLength;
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
      return WriteHashRef(static_cast<const HashNode&>(n).hash, out);
    case NodeKind::kValue:
      return rlp::PutString(out, static_cast<const ValueNode&>(n).Bytes());
    case NodeKind::kFull: {
      out += rlp::PutHead(out, rlp::EmptyList, ContentSize(n));
      for (const NodeRef& c : static_cast<const FullNode&>(n).children) out = WriteChild(c.get(), out);
      return out;
    }
    case NodeKind::kShort: {
      const auto& s = static_cast<const ShortNode&>(n);
      out += rlp::PutHead(out, rlp::EmptyList, ContentSize(n));
      common::BytesView key = s.Key();
      size_t clen = CompactLen(key.size(), HasTerm(key));
      if (clen > 1) out += rlp::PutHead(out, rlp::EmptyString, clen);
      out = WriteCompact(key, out);
      return WriteChild(s.val.get(), out);
    }
  }
  return out;
}

namespace {

// An upper bound of the encoding's size that reads no child beyond the
// value and embedded ones (which the encoding reads anyway).
size_t SizeBound(const Node& n) noexcept {
  constexpr size_t kMaxHead = 9;
  if (const auto* f = As<FullNode>(&n)) return kMaxHead + 16 * (1 + common::HashLength) + ChildSize(f->children[16].get());
  const auto* s = static_cast<const ShortNode*>(&n);
  const Node* c = s->val.get();
  size_t child = c == nullptr || c->Kind() == NodeKind::kHash || c->has_hash ? 1 + common::HashLength : ChildSize(c);
  return kMaxHead + kMaxHead + s->Key().size() / 2 + 1 + child;
}

}  // namespace

common::BytesView EncodeInto(const Node& n, std::vector<uint8_t>& buf) {
  if (!Cacheable(&n)) {
    buf.resize(EncodedSize(n));
    WriteEncoding(n, buf.data());
    return buf;
  }
  // One pass over the children: the content is written after room for the
  // largest list header, and the header is then put right before it.
  buf.resize(SizeBound(n));
  uint8_t* content = buf.data() + 9;
  uint8_t* end = content;
  if (const auto* f = As<FullNode>(&n)) {
    for (const NodeRef& c : f->children) end = WriteChild(c.get(), end);
  } else {
    const auto* s = static_cast<const ShortNode*>(&n);
    common::BytesView key = s->Key();
    size_t clen = CompactLen(key.size(), HasTerm(key));
    if (clen > 1) end += rlp::PutHead(end, rlp::EmptyString, clen);
    end = WriteCompact(key, end);
    end = WriteChild(s->val.get(), end);
  }
  auto size = static_cast<size_t>(end - content);
  uint8_t* start = content - rlp::HeadSize(size);
  rlp::PutHead(start, rlp::EmptyList, size);
  return {start, static_cast<size_t>(end - start)};
}

common::Bytes NodeToBytes(const Node& n) {
  thread_local std::vector<uint8_t> scratch;
  common::BytesView enc = EncodeInto(n, scratch);
  return common::Bytes(enc.begin(), enc.end());
}

namespace {
constexpr const char* kIndices[17] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                      "9", "a", "b", "c", "d", "e", "f", "[17]"};
}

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
