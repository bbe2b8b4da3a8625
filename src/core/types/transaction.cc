#include "core/types/transaction.h"

namespace quenbar::types {

Result<common::Address> Sender(const std::shared_ptr<const Signer>& signer, const Transaction& tx) {
  if (auto cached = tx.from_.load(std::memory_order_acquire); cached && cached->signer->Equal(*signer)) {
    return cached->from;
  }
  ASSIGN_OR_RETURN(common::Address from, signer->Sender(tx));
  tx.from_.store(std::make_shared<const sigCache>(sigCache{signer, from}), std::memory_order_release);
  return from;
}

}  // namespace quenbar::types
