// Public-key recovery on secp256k1 through libsecp256k1 (with its recovery
// module). The library is hidden behind this package: no library type
// appears in its headers.
//
// The package keeps one library context for the whole process, made on first
// use and never destroyed; it is only read afterwards, so any number of
// threads may recover keys at once. An argument the library considers
// illegal, or an internal library error, stops the process with
// "illegal argument: " or "internal error: " and the library's text, exit
// status 2: both mean a broken assumption of ours, never bad input.
#pragma once

#include "common/bytes.h"
#include "common/error.h"

namespace quenbar::secp256k1 {

inline constexpr ErrorKind ErrInvalidMsgLen{"invalid message length, need 32 bytes"};
inline constexpr ErrorKind ErrInvalidSignatureLen{"invalid signature length"};
inline constexpr ErrorKind ErrInvalidRecoveryID{"invalid signature recovery id"};
inline constexpr ErrorKind ErrRecoverFailed{"recovery failed"};

// The 65-byte uncompressed public key (0x04, then X and Y, 32 bytes each,
// big-endian) that made `sig` over the 32-byte message hash `msg`. `sig` is
// 65 bytes: r and s (32 bytes each, big-endian) and the recovery id 0..3.
// Checked in this order: message length, signature length, recovery id,
// then the library's recovery.
[[nodiscard]] Result<common::Bytes> RecoverPubkey(common::BytesView msg, common::BytesView sig);

}  // namespace quenbar::secp256k1
