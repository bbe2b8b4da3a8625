// Transaction and receipt decoding under arbitrary bytes: whatever decodes
// must encode back to exactly the input (each form has one encoding and the
// decoders accept only it), hash, recover or refuse a sender and pass
// through JSON without crashing; a transaction that JSON reads back is the
// same transaction. The first byte picks the form, the rest is the input.
#include <cstdint>
#include <cstdlib>

#include "core/types/receipt.h"
#include "core/types/transaction.h"
#include "core/types/transaction_signing.h"
#include "rlp/decode.h"
#include "rlp/encode.h"

namespace quenbar::types {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzTransaction(common::BytesView in, bool rlpForm) {
  auto tx = std::make_shared<types::Transaction>();
  if (!(rlpForm ? rlp::DecodeBytes(in, *tx) : tx->UnmarshalBinary(in))) return;
  common::Bytes again = rlpForm ? rlp::EncodeToBytes(*tx).value() : tx->MarshalBinary().value();
  Check(again.size() == in.size() && std::equal(again.begin(), again.end(), in.begin()));

  (void)tx->Hash();
  Check(tx->Size() > 0);
  static const big::Int chain = 1;
  (void)Sender(NewCancunSigner(&chain), *tx);
  (void)FrontierSigner{}.Sender(*tx);

  auto bare = tx->WithoutBlobTxSidecar();
  types::Transaction fromJSON;
  if (fromJSON.UnmarshalJSON(tx->MarshalJSON())) {
    Check(fromJSON.MarshalBinary().value() == bare->MarshalBinary().value());
    Check(fromJSON.Hash() == tx->Hash());
  }
}

void FuzzReceipt(common::BytesView in, bool rlpForm) {
  types::Receipt r;
  if (!(rlpForm ? rlp::DecodeBytes(in, r) : r.UnmarshalBinary(in))) return;
  common::Bytes again = rlpForm ? rlp::EncodeToBytes(r).value() : r.MarshalBinary().value();
  Check(again.size() == in.size() && std::equal(again.begin(), again.end(), in.begin()));
  types::Receipt fromJSON;
  Check(fromJSON.UnmarshalJSON(r.MarshalJSON()).has_value());
  Check(rlpForm || fromJSON.MarshalBinary().value() == again);
  Receipts list{std::make_shared<types::Receipt>(r)};
  (void)CreateBloom(list);
}

}  // namespace
}  // namespace quenbar::types

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  quenbar::common::BytesView in(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      quenbar::types::FuzzTransaction(in, false);
      break;
    case 1:
      quenbar::types::FuzzTransaction(in, true);
      break;
    case 2:
      quenbar::types::FuzzReceipt(in, false);
      break;
    default:
      quenbar::types::FuzzReceipt(in, true);
      break;
  }
  return 0;
}
