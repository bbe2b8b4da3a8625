// The pure computations of the Tamber engine that genesis creation needs:
// compact targets, the work a target stands for, the commitment to the
// genesis-relevant engine parameters, and synthetic model weights.
//
// Nothing here keeps state, locks or touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "big/big.h"
#include "common/bytes.h"
#include "common/types.h"
#include "params/types/ctypes/tamber_config.h"

namespace quenbar::tamber {

// Domain tags keep the commitment and model digests apart from any other
// Keccak-256 use.
inline constexpr std::string_view ConfigDomain = "QNBR/genesis-config/v1";
inline constexpr std::string_view SyntheticModelDomain = "QNBR/synthetic-model/v1";

// Decodes a compact target, Bitcoin's nBits rule: exponent in bits 31..24,
// sign in bit 23, mantissa in bits 22..0; value = mantissa * 256^(exponent-3).
[[nodiscard]] big::Int CompactToBig(uint32_t compact);

// The work of a target: 2^256 / (target + 1), 0 for a target that is zero,
// negative or at least 2^256. The genesis difficulty is the work of the
// genesis target.
[[nodiscard]] big::Int CalcWork(uint32_t bits);

// Keccak-256 of the RLP list of the domain tag, the chain ID (0 when absent)
// and the genesis-relevant parameters; the registry and its activation are
// committed only when ModelRegistryBlock is present. The three later rule-set
// heights are not committed. A negative chain ID or supply cannot be encoded
// and stops the process (the program only passes its own, positive values).
[[nodiscard]] common::Hash ConfigCommitment(const ctypes::TamberConfig& config,
                                            const std::optional<big::Int>& chainID);

// The deterministic weights of a synthetic model: n * k bytes, each a signed
// value in -63..63 derived from the id and the byte position only, so models
// of one id agree on their common length.
[[nodiscard]] common::Bytes SyntheticModel(uint16_t id, uint32_t n, uint32_t k);

}  // namespace quenbar::tamber
