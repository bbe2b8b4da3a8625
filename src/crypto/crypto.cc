#include "crypto/crypto.h"

#include "rlp/encbuffer.h"

namespace quenbar::crypto {

common::Hash Keccak256Hash(std::initializer_list<common::BytesView> parts) noexcept {
  thread_local KeccakState state;
  common::Hash h;
  state.Reset();
  for (auto p : parts) state.Write(p);
  state.Read(h.b);
  return h;
}

common::Bytes Keccak256(std::initializer_list<common::BytesView> parts) {
  common::Hash h = Keccak256Hash(parts);
  return h.Bytes();
}

common::Address CreateAddress(const common::Address& sender, uint64_t nonce) {
  rlp::EncoderBuffer w;
  size_t list = w.List();
  w.WriteBytes(sender.View());
  w.WriteUint64(nonce);
  w.ListEnd(list);
  common::Hash h = Keccak256Hash(w.ToBytes());
  return common::BytesToAddress(h.View().subspan(12));
}

}  // namespace quenbar::crypto
