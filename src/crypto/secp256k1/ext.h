// The package's own routines beside the library, for the package and its
// tests; not for other packages.
#pragma once

namespace quenbar::secp256k1::detail {

// Recovers the public key of a 65-byte signature (r, s, recovery id) over a
// 32-byte message with the process context and serialises it uncompressed
// into out[0, 65). 1 on success, 0 when any library step fails. No pointer
// may be null; a recovery id above 3 is an illegal argument to the library,
// whose handler then stops the process.
int ExtEcdsaRecover(unsigned char* out, const unsigned char* sig, const unsigned char* msg);

// The handlers installed on the context; each stops the process with exit
// status 2.
[[noreturn]] void IllegalArgumentHandler(const char* text, void* data);
[[noreturn]] void InternalErrorHandler(const char* text, void* data);

}  // namespace quenbar::secp256k1::detail
