#include "trie/decode.h"

#include <memory>

#include <fmt/format.h>

#include "trie/encoding.h"
#include "rlp/raw.h"

namespace quenbar::trie {

namespace {

Error DecodePathError(Error what, std::vector<std::string> stack) {
  std::string path;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) path += "<-";
    path += stack[i];
  }
  std::string msg = fmt::format("{} (decode path: {})", what.Message(), path);
  auto detail = std::make_shared<DecodeError>(what);
  detail->stack = std::move(stack);
  return Error::Wrap(std::move(what), std::move(msg)).WithDetail(std::move(detail));
}

// Adds a decode-path label to an error.
Error WrapPath(const Error& err, std::string label) {
  if (const auto* d = err.As<DecodeError>()) {
    std::vector<std::string> stack = d->stack;
    stack.push_back(std::move(label));
    return DecodePathError(d->what, std::move(stack));
  }
  return DecodePathError(err, {std::move(label)});
}

struct Ref {
  NodeRef node;
  common::BytesView rest;
};

Result<NodeRef> Decode(const common::Hash* hash, common::BytesView blob);

// A child slot or an extension's child.
Result<Ref> DecodeRef(common::BytesView buf) {
  ASSIGN_OR_RETURN(rlp::SplitValue it, rlp::Split(buf));
  if (it.kind == rlp::Kind::List) {
    // Embedded: the whole encoding, header included, is under 32 bytes.
    size_t size = buf.size() - it.rest.size();
    if (size >= common::HashLength) {
      return Unexpected(common::Errorf("oversized embedded node (size is {} bytes, want size < {})", size,
                                       common::HashLength));
    }
    ASSIGN_OR_RETURN(NodeRef n, Decode(nullptr, buf.first(size)));
    return Ref{std::move(n), it.rest};
  }
  if (it.kind == rlp::Kind::String && it.content.empty()) return Ref{nullptr, it.rest};
  if (it.kind == rlp::Kind::String && it.content.size() == common::HashLength) {
    return Ref{NewHash(common::BytesToHash(it.content)), it.rest};
  }
  return Unexpected(common::Errorf("invalid RLP string size {} (want 0 or 32)", it.content.size()));
}

NodeFlag CleanFlag(const common::Hash* hash) {
  NodeFlag f;
  if (hash != nullptr) {
    f.hash = *hash;
    f.has_hash = true;
  }
  return f;
}

Result<NodeRef> DecodeShort(const common::Hash* hash, common::BytesView elems) {
  ASSIGN_OR_RETURN(rlp::SplitContent key, rlp::SplitString(elems));
  common::Bytes hex = CompactToHex(key.content);
  if (HasTerm(hex)) {
    auto val = rlp::SplitString(key.rest);
    if (!val) return Unexpected(common::Wrapf(val.error(), "invalid value node: {}", val.error().Message()));
    return NewShort(hex, NewValue(val->content), CleanFlag(hash));
  }
  auto ref = DecodeRef(key.rest);
  if (!ref) return Unexpected(WrapPath(ref.error(), "val"));
  return NewShort(hex, std::move(ref->node), CleanFlag(hash));
}

Result<NodeRef> DecodeFull(const common::Hash* hash, common::BytesView elems) {
  NodeRef n = NewFull(CleanFlag(hash));
  auto* f = static_cast<FullNode*>(n.get());
  for (size_t i = 0; i < 16; ++i) {
    auto ref = DecodeRef(elems);
    if (!ref) return Unexpected(WrapPath(ref.error(), fmt::format("[{}]", i)));
    f->children[i] = std::move(ref->node);
    elems = ref->rest;
  }
  ASSIGN_OR_RETURN(rlp::SplitContent val, rlp::SplitString(elems));
  if (!val.content.empty()) f->children[16] = NewValue(val.content);
  return n;
}

Result<NodeRef> Decode(const common::Hash* hash, common::BytesView blob) {
  if (blob.empty()) return Unexpected(rlp::ErrUnexpectedEOF);
  auto list = rlp::SplitList(blob);
  if (!list) return Unexpected(common::Wrapf(list.error(), "decode error: {}", list.error().Message()));
  rlp::ValueCount count = rlp::CountValues(list->content);
  if (count.err) return Unexpected(common::Wrapf(*count.err, "invalid node list: {}", count.err->Message()));
  switch (count.count) {
    case 2: {
      auto n = DecodeShort(hash, list->content);
      if (!n) return Unexpected(WrapPath(n.error(), "short"));
      return n;
    }
    case 17: {
      auto n = DecodeFull(hash, list->content);
      if (!n) return Unexpected(WrapPath(n.error(), "full"));
      return n;
    }
    default:
      return Unexpected(common::Errorf("invalid number of list elements: {}", count.count));
  }
}

}  // namespace

Result<NodeRef> DecodeNode(const common::Hash* hash, common::BytesView blob) { return Decode(hash, blob); }

Result<NodeRef> DecodeStoredNode(const common::Hash& hash, common::BytesView blob) {
  auto n = Decode(&hash, blob);
  if (!n) return Unexpected(common::Wrapf(n.error(), "node {}: {}", common::Bytes2Hex(hash.View()), n.error().Message()));
  return n;
}

NodeRef MustDecodeNode(const common::Hash* hash, common::BytesView blob) {
  auto n = Decode(hash, blob);
  if (!n) {
    common::Fatalf("node {}: {}", hash != nullptr ? common::Bytes2Hex(hash->View()) : "", n.error().Message());
  }
  return std::move(*n);
}

}  // namespace quenbar::trie
