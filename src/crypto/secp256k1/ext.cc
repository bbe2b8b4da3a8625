#include "crypto/secp256k1/ext.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>

#include <fmt/core.h>

#include <cstring>

#include "common/error.h"

namespace quenbar::secp256k1::detail {

namespace {

// The library's sign and verify flags together, as the context has always
// been made.
static_assert((SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY) == 0x301);

secp256k1_context* secp256k1_context_create_sign_verify() {
  return secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
}

// The one context: created on first use (thread-safe), handlers installed
// before anyone else sees it, never destroyed.
const secp256k1_context* Context() {
  static const secp256k1_context* const context = [] {
    secp256k1_context* c = secp256k1_context_create_sign_verify();
    secp256k1_context_set_illegal_callback(c, IllegalArgumentHandler, nullptr);
    secp256k1_context_set_error_callback(c, InternalErrorHandler, nullptr);
    return c;
  }();
  return context;
}

int secp256k1_ext_ecdsa_recover(const secp256k1_context* ctx, unsigned char* pubkey_out,
                                const unsigned char* sigdata, const unsigned char* msgdata) {
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_pubkey pubkey;
  const int recid = sigdata[64];
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, sigdata, recid)) return 0;
  if (!secp256k1_ecdsa_recover(ctx, &pubkey, &sig, msgdata)) return 0;
  size_t outputlen = 65;
  return secp256k1_ec_pubkey_serialize(ctx, pubkey_out, &outputlen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
}

int secp256k1_ext_ecdsa_verify(const secp256k1_context* ctx, const unsigned char* sigdata,
                               const unsigned char* msgdata, const unsigned char* pubkeydata, size_t pubkeylen) {
  secp256k1_ecdsa_signature sig;
  secp256k1_pubkey pubkey;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &sig, sigdata)) return 0;
  if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, pubkeydata, pubkeylen)) return 0;
  return secp256k1_ecdsa_verify(ctx, &sig, msgdata, &pubkey);
}

int secp256k1_ext_reencode_pubkey(const secp256k1_context* ctx, unsigned char* out, size_t outlen,
                                  const unsigned char* pubkeydata, size_t pubkeylen) {
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, pubkeydata, pubkeylen)) return 0;
  const unsigned int flag = outlen == 33 ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED;
  // The library demands room for the form asked for; a short buffer is a
  // failure of this call, not an illegal argument that ends the process.
  if (outlen < (flag == SECP256K1_EC_COMPRESSED ? 33u : 65u)) return 0;
  return secp256k1_ec_pubkey_serialize(ctx, out, &outlen, &pubkey, flag);
}

// The hash callback of the library's ECDH that hashes nothing: it hands out
// the product's X and Y (normalised, 32 bytes each, big-endian) as they are.
int CopyProduct(unsigned char* output, const unsigned char* x32, const unsigned char* y32, void*) {
  std::memcpy(output, x32, 32);
  std::memcpy(output + 32, y32, 32);
  return 1;
}

// The library multiplies only points it has parsed, and parsing checks the
// coordinates against the field prime and the curve equation. The product
// comes from the library's ECDH, whose point multiplication runs in constant
// time (its tweak multiplication does not); ECDH refuses a scalar of zero or
// not below the group order, and the point is written only after it succeeds.
int secp256k1_ext_scalar_mul(const secp256k1_context* ctx, unsigned char* point, const unsigned char* scalar) {
  if (point == nullptr) IllegalArgumentHandler("point != NULL", nullptr);
  if (scalar == nullptr) IllegalArgumentHandler("scalar != NULL", nullptr);
  unsigned char uncompressed[65];
  uncompressed[0] = 0x04;
  std::memcpy(uncompressed + 1, point, 64);
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, uncompressed, sizeof uncompressed)) return 0;
  unsigned char product[64];
  if (!secp256k1_ecdh(ctx, product, &pubkey, scalar, CopyProduct, nullptr)) return 0;
  std::memcpy(point, product, sizeof product);
  return 1;
}

}  // namespace

int ExtEcdsaRecover(unsigned char* out, const unsigned char* sig, const unsigned char* msg) {
  return secp256k1_ext_ecdsa_recover(Context(), out, sig, msg);
}

int ExtEcdsaVerify(const unsigned char* sig, const unsigned char* msg, const unsigned char* pubkey,
                   size_t pubkeylen) {
  return secp256k1_ext_ecdsa_verify(Context(), sig, msg, pubkey, pubkeylen);
}

int ExtReencodePubkey(unsigned char* out, size_t outlen, const unsigned char* pubkey, size_t pubkeylen) {
  return secp256k1_ext_reencode_pubkey(Context(), out, outlen, pubkey, pubkeylen);
}

int ExtScalarMul(unsigned char* point, const unsigned char* scalar) {
  return secp256k1_ext_scalar_mul(Context(), point, scalar);
}

void IllegalArgumentHandler(const char* text, void*) {
  common::Fatal(fmt::format("illegal argument: {}", text));
}

void InternalErrorHandler(const char* text, void*) {
  common::Fatal(fmt::format("internal error: {}", text));
}

}  // namespace quenbar::secp256k1::detail
