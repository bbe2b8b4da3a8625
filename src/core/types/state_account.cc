#include "core/types/state_account.h"

#include <algorithm>

#include "core/types/hashes.h"
#include "rlp/decode.h"

namespace quenbar::types {

void WriteAccount(rlp::EncoderBuffer& w, uint64_t nonce, const std::optional<uint256::Int>& balance,
                  common::BytesView root, common::BytesView codeHash) {
  size_t l = w.List();
  w.WriteUint64(nonce);
  if (balance) {
    w.WriteUint256(*balance);
  } else {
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

common::Bytes SlimAccountRLP(const StateAccount& account) {
  common::BytesView root = account.Root == EmptyRootHash ? common::BytesView() : account.Root.View();
  common::BytesView code = View(account.CodeHash);
  if (std::ranges::equal(code, EmptyCodeHash.View())) code = {};
  rlp::EncoderBuffer w;
  WriteAccount(w, account.Nonce, account.Balance, root, code);
  return w.ToBytes();
}

Result<StateAccount> FullAccount(common::BytesView slim) {
  SlimAccount raw;
  RETURN_IF_ERROR(rlp::DecodeBytes(slim, raw));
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
