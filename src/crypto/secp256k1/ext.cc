#include "crypto/secp256k1/ext.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <fmt/format.h>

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

}  // namespace

int ExtEcdsaRecover(unsigned char* out, const unsigned char* sig, const unsigned char* msg) {
  return secp256k1_ext_ecdsa_recover(Context(), out, sig, msg);
}

void IllegalArgumentHandler(const char* text, void*) {
  common::Fatal(fmt::format("illegal argument: {}", text));
}

void InternalErrorHandler(const char* text, void*) {
  common::Fatal(fmt::format("internal error: {}", text));
}

}  // namespace quenbar::secp256k1::detail
