/*
 * Converts state accounts between the record and its full and slim RLP forms, both written by
 * WriteAccount with the same four items. A storage root is read from a full leaf by walking its
 * bytes first, with a full decode as the fallback. The slim form swaps the empty trie root and
 * empty code hash for empty strings, and FullAccount restores them.
 */
#include "core/types/state_account.h"

#include <algorithm>

#include "core/types/hashes.h"
#include "rlp/decode.h"
#include "rlp/raw.h"

namespace quenbar::types {

void WriteAccount(rlp::EncoderBuffer& w, uint64_t nonce, const std::optional<uint256::Int>& balance,
                  common::BytesView root, common::BytesView codeHash) {
  // List returns a marker that ListEnd uses to write the list header once the items' length is
  // known, so all four items must be written between the two calls.
  size_t l = w.List();
  w.WriteUint64(nonce);
  if (balance) {
    w.WriteUint256(*balance);
  } else {
    // An absent balance writes the same bytes as a canonical zero integer: the empty string.
    w.WriteBytes({});
  }
  w.WriteBytes(root);
  w.WriteBytes(codeHash);
  w.ListEnd(l);
}

namespace {

common::BytesView View(const std::optional<common::Bytes>& b) {
  return b ? common::BytesView(*b) : common::BytesView();
}

}  // namespace

Result<void> StateAccount::EncodeRLP(rlp::EncoderBuffer& w) const {
  WriteAccount(w, Nonce, Balance, Root.View(), View(CodeHash));
  return {};
}

common::Bytes FullAccountEncoding(const StateAccount& account) {
  rlp::EncoderBuffer w;
  (void)account.EncodeRLP(w);
  return w.ToBytes();
}

Result<StateAccount> DecodeFullAccount(common::BytesView enc) {
  StateAccount a;
  RETURN_IF_ERROR(rlp::DecodeBytes(enc, a));
  return a;
}

namespace {

// A canonical RLP integer of at most `max` bytes.
bool CanonicalInt(const rlp::SplitValue& v, size_t max) {
  // A single-byte item holds 0x00 to 0x7f. A canonical zero is the empty string instead, so the
  // byte 0x00 is refused.
  if (v.kind == rlp::Kind::Byte) return v.content[0] != 0;
  // A string is accepted up to max bytes with no leading zero byte; a nonce 0x0100 passes, while
  // 0x0001 does not.
  return v.kind == rlp::Kind::String && v.content.size() <= max && (v.content.empty() || v.content[0] != 0);
}

}  // namespace

std::optional<common::Hash> StorageRootInPlace(common::BytesView leaf) {
  auto list = rlp::SplitList(leaf);
  // A leaf that is not a single list, or has bytes after it, goes to the full decode instead.
  if (!list || !list->rest.empty()) return std::nullopt;
  auto nonce = rlp::Split(list->content);
  if (!nonce || !CanonicalInt(*nonce, 8)) return std::nullopt;
  auto balance = rlp::Split(nonce->rest);
  if (!balance || !CanonicalInt(*balance, 32)) return std::nullopt;
  auto root = rlp::Split(balance->rest);
  if (!root || root->kind != rlp::Kind::String || root->content.size() != common::HashLength) return std::nullopt;
  auto code = rlp::Split(root->rest);
  if (!code || code->kind != rlp::Kind::String || code->content.size() != common::HashLength || !code->rest.empty()) {
    return std::nullopt;
  }
  return common::BytesToHash(root->content);
}

Result<common::Hash> FullAccountStorageRoot(common::BytesView enc) {
  // Leaves the fast path rejects are not necessarily invalid; the full decode gives them their
  // root or its error.
  if (std::optional<common::Hash> root = StorageRootInPlace(enc)) return *root;
  ASSIGN_OR_RETURN(StateAccount account, DecodeFullAccount(enc));
  return account.Root;
}

common::Bytes SlimAccountRLP(const StateAccount& account) {
  common::BytesView root = account.Root == EmptyRootHash ? common::BytesView() : account.Root.View();
  common::BytesView code = View(account.CodeHash);
  // Compared as bytes because CodeHash is a byte string of any length, not a Hash.
  if (std::ranges::equal(code, EmptyCodeHash.View())) code = {};
  rlp::EncoderBuffer w;
  WriteAccount(w, account.Nonce, account.Balance, root, code);
  return w.ToBytes();
}

Result<StateAccount> FullAccount(common::BytesView slim) {
  SlimAccount raw;
  RETURN_IF_ERROR(rlp::DecodeBytes(slim, raw));
  // Starts from the empty root and empty code hash, replaced below only when the slim item is
  // non-empty.
  StateAccount a{raw.Nonce, std::move(raw.Balance), EmptyRootHash, EmptyCodeHash.Bytes()};
  if (!raw.Root.empty()) a.Root = common::BytesToHash(raw.Root);
  if (!raw.CodeHash.empty()) a.CodeHash = std::move(raw.CodeHash);
  return a;
}

Result<common::Bytes> FullAccountRLP(common::BytesView slim) {
  ASSIGN_OR_RETURN(StateAccount a, FullAccount(slim));
  return FullAccountEncoding(a);
}

}  // namespace quenbar::types
