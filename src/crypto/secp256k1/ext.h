// The package's own routines beside the library, for the package and its
// tests; not for other packages.
#pragma once

#include <cstddef>

namespace quenbar::secp256k1::detail {

// Recovers the public key of a 65-byte signature (r, s, recovery id) over a
// 32-byte message with the process context and serialises it uncompressed
// into out[0, 65). 1 on success, 0 when any library step fails. No pointer
// may be null; a recovery id above 3 is an illegal argument to the library,
// whose handler then stops the process.
int ExtEcdsaRecover(unsigned char* out, const unsigned char* sig, const unsigned char* msg);

// Verifies a 64-byte compact signature (r, s) of a 32-byte message under a
// serialised public key (33 or 65 bytes). 1 when it verifies; 0 when the
// signature or the key does not parse, or the signature does not verify
// (the library takes only the lower of the two equivalent s values).
int ExtEcdsaVerify(const unsigned char* sig, const unsigned char* msg, const unsigned char* pubkey,
                   size_t pubkeylen);

// Parses a serialised public key and writes it again into out[0, outlen):
// compressed when outlen is 33, uncompressed otherwise (outlen must then be
// at least 65). 1 on success, 0 when the key does not parse or the output
// does not fit.
int ExtReencodePubkey(unsigned char* out, size_t outlen, const unsigned char* pubkey, size_t pubkeylen);

// Multiplies the point (X then Y, 32 bytes each, big-endian) by the 32-byte
// big-endian scalar in constant time and writes the product over the point.
// 0, the point unchanged, when X or Y is not below the field prime, the
// scalar is zero or not below the group order, or the point is not on the
// curve (a product of such a point would be a point of another curve). A
// null point or scalar is an illegal argument: the process stops.
int ExtScalarMul(unsigned char* point, const unsigned char* scalar);

// The handlers installed on the context; each stops the process with exit
// status 2.
[[noreturn]] void IllegalArgumentHandler(const char* text, void* data);
[[noreturn]] void InternalErrorHandler(const char* text, void* data);

}  // namespace quenbar::secp256k1::detail
