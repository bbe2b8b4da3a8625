#include "crypto/crypto.h"

namespace quenbar::crypto {

common::Hash Keccak256Hash(std::initializer_list<common::BytesView> parts) noexcept {
  thread_local KeccakState state;
  common::Hash h;
  state.Reset();
  for (auto p : parts) state.Write(p);
  state.Read(h.data());
  return h;
}

common::Bytes Keccak256(std::initializer_list<common::BytesView> parts) {
  common::Hash h = Keccak256Hash(parts);
  return h.Bytes();
}

}  // namespace quenbar::crypto
