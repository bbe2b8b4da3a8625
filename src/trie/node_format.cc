/*
 * Out-of-line parts of the node writers and the scanner. The three encoders size `buf` to an upper
 * bound on the encoding and pass item writers to PutFull or PutShort with room kMaxListHead, so
 * nothing is moved and the encoding may start a few bytes into `buf`. Decode errors carry a
 * DecodeError detail holding the bare error and its path labels. Each WrapPath call therefore
 * rebuilds the message from the bare error, not from an already formatted one.
 */
#include "trie/node_format.h"

#include <memory>

#include <fmt/core.h>

#include "rlp/raw.h"

namespace quenbar::trie {

common::BytesView EncodeBranch(std::span<const common::BytesView, 16> refs, std::vector<uint8_t>& buf) {
  // The bound is the longest list header, 16 hash references and one byte for slot 16. That slot
  // always gets an empty ref (0x80), because this branch has no value of its own.
  return PutFull(Room(buf, kMaxListHead + kFullSlotsBound + 1), kMaxListHead, [refs](size_t i, uint8_t* out) {
    return PutRef(i < 16 ? refs[i] : common::BytesView(), out);
  });
}

common::BytesView EncodeLeaf(common::BytesView hex, common::BytesView value, std::vector<uint8_t>& buf) {
  uint8_t* at = Room(buf, kMaxListHead + KeyItemSize(hex) + rlp::StringSize(value));
  return PutShort(at, kMaxListHead, hex, [value](uint8_t* out) { return rlp::PutString(out, value); });
}

common::BytesView EncodeExtension(common::BytesView hex, common::BytesView ref, std::vector<uint8_t>& buf) {
  return PutShort(Room(buf, kMaxListHead + KeyItemSize(hex) + RefSize(ref)), kMaxListHead, hex,
                  [ref](uint8_t* out) { return PutRef(ref, out); });
}

namespace {

// Labels are joined innermost first, so stack {"[3]", "full"} gives "(decode path: [3]<-full)".
// The detail keeps `what` unwrapped for the next WrapPath.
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

// Accepts anything: the scanner checks embedded nodes with it.
struct Ignore {
  void Leaf(common::BytesView, common::BytesView) {}
  void Extension(common::BytesView, common::BytesView) {}
  void Full() {}
  void Slot(size_t, common::BytesView) {}
  void Value(common::BytesView) {}
};

}  // namespace

// With a path already present, the new label goes last (outermost) and the message is rebuilt;
// otherwise the path is just this label.
Error WrapPath(const Error& err, std::string label) {
  if (const auto* d = err.As<DecodeError>()) {
    std::vector<std::string> stack = d->stack;
    stack.push_back(std::move(label));
    return DecodePathError(d->what, std::move(stack));
  }
  return DecodePathError(err, {std::move(label)});
}

namespace scan {

Error ListError(const Error& err) { return common::Wrapf(err, "decode error: {}", err.Message()); }

Error CountError(const Error& err) { return common::Wrapf(err, "invalid node list: {}", err.Message()); }

Error ItemCountError(size_t count) { return common::Errorf("invalid number of list elements: {}", count); }

Result<common::BytesView> Ref(common::BytesView& items) {
  common::BytesView buf = items;
  ASSIGN_OR_RETURN(rlp::SplitValue it, rlp::Split(buf));
  items = it.rest;
  if (it.kind == rlp::Kind::List) {
    // Embedded: the whole encoding, header included, is under 32 bytes.
    size_t size = buf.size() - it.rest.size();
    if (!Embedded(size)) {
      return Unexpected(common::Errorf("oversized embedded node (size is {} bytes, want size < {})", size,
                                       common::HashLength));
    }
    // The embedded node is checked in full with a visitor that drops its parts. Its errors still
    // surface, and the returned view keeps the list header.
    Ignore ignore;
    RETURN_IF_ERROR(ScanNode(buf.first(size), ignore));
    return buf.first(size);
  }
  // A string ref must be empty (no child) or exactly 32 hash bytes.
  if (it.kind == rlp::Kind::String && (it.content.empty() || it.content.size() == common::HashLength)) {
    return it.content;
  }
  return Unexpected(common::Errorf("invalid RLP string size {} (want 0 or 32)", it.content.size()));
}

Error ShortError(const Error& err) { return WrapPath(err, "short"); }

Error LeafValueError(const Error& err) {
  return ShortError(common::Wrapf(err, "invalid value node: {}", err.Message()));
}

Error ExtensionError(const Error& err) { return ShortError(WrapPath(err, "val")); }

// A bad slot 3 reads "[3]<-full", with any deeper labels before it.
Error SlotError(const Error& err, size_t slot) { return FullError(WrapPath(err, fmt::format("[{}]", slot))); }

Error FullError(const Error& err) { return WrapPath(err, "full"); }

}  // namespace scan

}  // namespace quenbar::trie
