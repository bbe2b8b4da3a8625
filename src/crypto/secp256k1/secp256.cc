/*
 * Public-key recovery and the curve record for secp256k1. RecoverPubkey checks the lengths and
 * recovery id itself and then hands the bytes to the library routine through the process context.
 * S256 builds the one curve record lazily.
 */
#include "crypto/secp256k1/secp256.h"

#include "crypto/secp256k1/curve.h"
#include "crypto/secp256k1/ext.h"

namespace quenbar::secp256k1 {

Result<common::Bytes> RecoverPubkey(common::BytesView msg, common::BytesView sig) {
  if (msg.size() != 32) return Unexpected(ErrInvalidMsgLen);
  if (sig.size() != 65) return Unexpected(ErrInvalidSignatureLen);
  // Ids above 3 are refused here because the library treats them as an illegal argument, whose
  // handler stops the process.
  if (sig[64] >= 4) return Unexpected(ErrInvalidRecoveryID);
  common::Bytes pubkey(65);
  if (detail::ExtEcdsaRecover(pubkey.data(), sig.data(), msg.data()) == 0) {
    return Unexpected(ErrRecoverFailed);
  }
  return pubkey;
}

const BitCurve& S256() {
  // Built once on the first call, thread-safely, and never freed, so the returned reference stays
  // valid until exit.
  static const BitCurve* const curve = [] {
    // Each literal has its "0x" dropped and is parsed as base 16; the result is dereferenced
    // without a check.
    auto parse = [](std::string_view hex) { return *big::ParseDigits(hex.substr(2), 16); };
    auto* c = new BitCurve;
    c->P = parse("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
    c->N = parse("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
    c->B = parse("0x0000000000000000000000000000000000000000000000000000000000000007");
    c->Gx = parse("0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798");
    c->Gy = parse("0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8");
    c->BitSize = 256;
    return c;
  }();
  return *curve;
}

}  // namespace quenbar::secp256k1
