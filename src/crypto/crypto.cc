/*
 * Computes Keccak-256 over the common value types. Keccak256Hash streams the parts through one
 * reusable state per thread, Keccak256 and CreateAddress build on it, and Keccak256Many writes a
 * batch straight into hash slots.
 */
#include "crypto/crypto.h"

#include <type_traits>

#include "common/platform/thread.h"
#include "rlp/encbuffer.h"

namespace quenbar::crypto {

common::Hash Keccak256Hash(std::initializer_list<common::BytesView> parts) noexcept {
  constinit thread_local platform::ThreadOwned<KeccakState> owned;
  KeccakState& state = owned.Get();
  common::Hash h;
  // The thread's state still holds the previous call's finished read, so it must be reset before
  // any write.
  state.Reset();
  for (auto p : parts) state.Write(p);
  state.Read(h.b);
  return h;
}

void Keccak256Many(std::span<const common::BytesView> in, std::span<common::Hash> out) noexcept {
  // A hash is its 32 bytes and nothing else, so the digests land in place.
  static_assert(sizeof(common::Hash) == kKeccak256Size && std::is_standard_layout_v<common::Hash>);
  // An empty out passes null, which is never written: unequal sizes stop the process, and equal
  // ones mean no inputs.
  detail::Keccak256ManyStrided(SelectedKeccakPath(), in, out.empty() ? nullptr : out.front().data(),
                               sizeof(common::Hash), out.size());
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
  // Drops the digest's first 12 bytes and keeps the last 20.
  return common::BytesToAddress(h.View().subspan(12));
}

}  // namespace quenbar::crypto
