// Blob gas pricing constants of EIP-4844. Blocks with blobs are never
// processed here; the values are kept beside the rest of the protocol
// constants.
#pragma once

#include "big/big.h"

namespace quenbar::eip4844 {

// The lowest blob gas price, in wei.
inline const big::Int minBlobGasPrice{1};
// The denominator of the blob base fee's exponential update.
inline const big::Int blobGaspriceUpdateFraction{3338477};

}  // namespace quenbar::eip4844
