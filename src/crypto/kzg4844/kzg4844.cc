/*
 * Out-of-line parts of the blob, commitment and proof types: hex text encoding, decoding of a JSON
 * hex string into each fixed byte array, and the process stop for a hasher of the wrong digest
 * size.
 */
#include "crypto/kzg4844/kzg4844.h"

#include "common/hexutil/hexutil.h"

namespace quenbar::kzg4844 {

std::string detail::MarshalText(common::BytesView b) { return hexutil::Encode(b); }

void wrongHashSize() noexcept { common::Fatal("wrong hash size"); }

Result<void> Blob::UnmarshalJSON(std::string_view raw) {
  return hexutil::UnmarshalFixedJSON("kzg4844.Blob", raw, b);
}

Result<void> Commitment::UnmarshalJSON(std::string_view raw) {
  return hexutil::UnmarshalFixedJSON("kzg4844.Commitment", raw, b);
}

Result<void> Proof::UnmarshalJSON(std::string_view raw) {
  return hexutil::UnmarshalFixedJSON("kzg4844.Proof", raw, b);
}

}  // namespace quenbar::kzg4844
