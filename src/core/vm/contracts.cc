/*
 * Builds the table of the four base precompiles on first use and implements each one. ecrecover
 * charges a fixed price and reports failure as an empty output. The hash and copy contracts charge
 * a base price plus a price per word of input. Every Run reads only its input and returns a new
 * byte string.
 */
#include "core/vm/contracts.h"

#include <algorithm>
#include <array>

#include "big/big.h"
#include "crypto/crypto.h"
#include "crypto/digests.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/signature.h"
#include "core/vm/words.h"
#include "params/vars/gas.h"

namespace quenbar::vm {

namespace {

// The input's word count from toWordSize is multiplied by per_word and added to base.
uint64_t LinearPrice(common::BytesView input, uint64_t base, uint64_t per_word) noexcept {
  return base + toWordSize(input.size()) * per_word;
}

}  // namespace

// The function-local statics are constructed once, on the first call, and live until exit, so the
// pointers stored in the table stay valid for as long as the table does.
const PrecompiledContracts& basePrecompiledContracts() {
  static const ecrecover kEcrecover;
  static const sha256hash kSha256;
  static const ripemd160hash kRipemd160;
  static const dataCopy kDataCopy;
  static const PrecompiledContracts table = {
      {PrecompileAddress(1), &kEcrecover},
      {PrecompileAddress(2), &kSha256},
      {PrecompileAddress(3), &kRipemd160},
      {PrecompileAddress(4), &kDataCopy},
  };
  return table;
}

uint64_t ecrecover::RequiredGas(common::BytesView) const noexcept { return vars::EcrecoverGas; }

Result<common::Bytes> ecrecover::Run(common::BytesView input) const {
  constexpr size_t kInputLength = 128;
  // A short input reads as if followed by zeros; only the first 128 bytes of
  // a longer one count.
  std::array<uint8_t, kInputLength> in{};
  std::copy_n(input.begin(), std::min(input.size(), kInputLength), in.begin());
  // The input is laid out as hash [0,32), v word [32,64), r [64,96) and s [96,128).
  common::BytesView v_word(in.data() + 32, 32);

  // v is a word: anything but its last byte must be zero.
  if (!std::all_of(v_word.begin(), v_word.end() - 1, [](uint8_t b) { return b == 0; })) return common::Bytes{};
  // Wraps in 8 bits, so a byte below 27 becomes a large, invalid v.
  const auto v = static_cast<uint8_t>(in[63] - 27);
  const big::Int r = big::FromBytes(common::BytesView(in.data() + 64, 32));
  const big::Int s = big::FromBytes(common::BytesView(in.data() + 96, 32));
  // Any rejection here ends the run with an empty output and no error.
  if (!crypto::ValidateSignatureValues(v, r, s, false)) return common::Bytes{};

  // The 65-byte recovery form RecoverPubkey takes is r, then s, then v as 0 or 1.
  std::array<uint8_t, 65> sig;
  std::copy_n(in.begin() + 64, 64, sig.begin());
  sig[64] = v;
  auto pubkey = secp256k1::RecoverPubkey(common::BytesView(in.data(), 32), sig);
  if (!pubkey) return common::Bytes{};

  // The address: the last 20 bytes of the Keccak-256 of the key without its
  // format byte.
  common::Hash digest = crypto::Keccak256Hash(common::BytesView(*pubkey).subspan(1));
  // The first 12 bytes stay zero; digest bytes 12 to 31 fill the rest, giving the 20-byte address
  // in a 32-byte word.
  common::Bytes out(32, 0);
  std::copy(digest.b.begin() + 12, digest.b.end(), out.begin() + 12);
  return out;
}

uint64_t sha256hash::RequiredGas(common::BytesView input) const noexcept {
  return LinearPrice(input, vars::Sha256BaseGas, vars::Sha256PerWordGas);
}

Result<common::Bytes> sha256hash::Run(common::BytesView input) const {
  auto digest = crypto::Sha256(input);
  return common::Bytes(digest.begin(), digest.end());
}

uint64_t ripemd160hash::RequiredGas(common::BytesView input) const noexcept {
  return LinearPrice(input, vars::Ripemd160BaseGas, vars::Ripemd160PerWordGas);
}

Result<common::Bytes> ripemd160hash::Run(common::BytesView input) const {
  auto digest = crypto::Ripemd160(input);
  common::Bytes out(32, 0);
  // The 20-byte digest goes at offset 12, so bytes 0 to 11 are zero.
  std::copy(digest.begin(), digest.end(), out.begin() + 12);
  return out;
}

uint64_t dataCopy::RequiredGas(common::BytesView input) const noexcept {
  return LinearPrice(input, vars::IdentityBaseGas, vars::IdentityPerWordGas);
}

Result<common::Bytes> dataCopy::Run(common::BytesView input) const {
  return common::Bytes(input.begin(), input.end());
}

}  // namespace quenbar::vm
