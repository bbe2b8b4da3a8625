/*
 * Implements the Tamber record's queries and its validation. Each activation predicate shares one
 * helper that treats an absent height as never reached. Check tests the scalar fields in a fixed
 * order and returns the error of the first rule broken. It then hands off to checkModelRegistry,
 * which walks the registry once and keeps sets of the IDs and hashes already seen. The free
 * functions take a pointer that may be null: the predicates then answer false and
 * CheckTamberConfig reports the missing record.
 */
#include "params/types/ctypes/tamber_config.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_set>

#include "common/format.h"

namespace quenbar::ctypes {
namespace {

// The height is inclusive: an activation of 100 is active at block 100 but not at block 99.
bool activeAt(const std::optional<uint64_t>& activation, uint64_t n) noexcept {
  return activation.has_value() && *activation <= n;
}

// Exponent byte of a compact target.
constexpr uint32_t compactExponent(uint32_t bits) noexcept { return bits >> 24; }
// Check refuses a compact word with this bit set even when its exponent is in range. For example,
// 0x1d800000 has exponent 29 but still fails.
constexpr uint32_t kCompactSignBit = 0x00800000;

// An empty string passes. Any byte outside 0x20..0x7e fails, so every multi-byte UTF-8 character
// is refused.
bool printableASCII(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7e;
  });
}

}  // namespace

bool TamberConfig::ModelRegistryActive(uint64_t n) const noexcept { return activeAt(ModelRegistryBlock, n); }
bool TamberConfig::IsPlainProof(uint64_t n) const noexcept { return activeAt(PlainProofBlock, n); }
bool TamberConfig::IsDifficultyV2(uint64_t n) const noexcept { return activeAt(DifficultyV2Block, n); }
bool TamberConfig::IsEconomicsV2(uint64_t n) const noexcept { return activeAt(EconomicsV2Block, n); }

// This is a linear scan. Once Check has passed, IDs are unique, so the first match is the only
// one.
std::optional<TamberModelEntry> TamberConfig::ModelEntry(uint16_t id) const {
  for (const auto& e : ModelRegistry) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

Result<void> TamberConfig::Check() const {
  // The order of these tests decides which error is reported when several rules are broken.
  if (TargetSpacing == 0 || TargetSpacing > MaxTargetSpacing) return Unexpected(ErrTamberTargetSpacing);
  if (ASERTHalfLife == 0 || ASERTHalfLife > MaxASERTHalfLife) return Unexpected(ErrTamberASERTHalfLife);
  if (EconomicsV2Block.has_value() && ReservePayoutBlocks == 0) {
    return Unexpected(ErrTamberEconomicsV2NeedsPayout);
  }
  // A target beyond 256 bits is reported before a malformed word, and the
  // pow limit before the genesis target within each test.
  if (compactExponent(PowLimitBits) > 32 || compactExponent(GenesisBits) > 32) {
    // The exponent is the top byte: 0x21000001 gives 33 and fails here, before the sign-bit tests
    // run.
    return Unexpected(ErrTamberCompactExponent);
  }
  if (PowLimitBits == 0 || (PowLimitBits & kCompactSignBit) != 0) {
    return Unexpected(common::Wrapf(ErrTamberInvalidPowLimitBits, "tamber: invalid powLimitBits {}",
                                    common::Hex08(PowLimitBits)));
  }
  if (GenesisBits == 0 || (GenesisBits & kCompactSignBit) != 0) {
    return Unexpected(common::Wrapf(ErrTamberInvalidGenesisBits, "tamber: invalid genesisBits {}",
                                    common::Hex08(GenesisBits)));
  }
  // A BitLen above 255 means the value is at least 2^255. An absent supply fails here too.
  if (!MaxSupply.has_value() || MaxSupply->sign() <= 0 || big::BitLen(*MaxSupply) > 255) {
    return Unexpected(ErrTamberMaxSupply);
  }
  if (EmissionDivisor == 0) return Unexpected(ErrTamberEmissionDivisor);
  if (ReserveAddress.IsZero()) return Unexpected(ErrTamberReserveAddress);
  // Zero means no cap, so the range test is skipped.
  if (MaxCommonDim != 0 && (MaxCommonDim < MinCommonDim || MaxCommonDim > MaxCommonDimLimit)) {
    return Unexpected(ErrTamberMaxCommonDim);
  }
  if (DevFundBasisPoints > MaxDevFundBasisPoints) return Unexpected(ErrTamberDevFundBasisPoints);
  // Without basis points, the dev-fund block count and address must both be zero as well.
  if (DevFundBasisPoints == 0) {
    if (DevFundBlocks != 0 || !DevFundAddress.IsZero()) return Unexpected(ErrTamberDevFundNeedsBasisPoints);
  } else {
    if (DevFundBlocks == 0) return Unexpected(ErrTamberDevFundBlocks);
    if (DevFundAddress.IsZero()) return Unexpected(ErrTamberDevFundAddress);
    if (DevFundAddress == ReserveAddress) return Unexpected(ErrTamberDevFundIsReserve);
  }
  return checkModelRegistry();
}

Result<void> TamberConfig::checkModelRegistry() const {
  if (!ModelRegistryBlock.has_value()) {
    if (!ModelRegistry.empty()) return Unexpected(ErrTamberRegistryNeedsBlock);
    return {};
  }
  if (*ModelRegistryBlock == 0) return Unexpected(ErrTamberRegistryBlockZero);
  if (ModelRegistry.empty() || ModelRegistry.size() > MaxModelEntries)
    return Unexpected(ErrTamberRegistrySize);
  // With MaxCommonDim at 0, K is capped at 65536.
  const uint32_t cap = MaxCommonDim == 0 ? MaxCommonDimLimit : MaxCommonDim;

  std::unordered_set<uint16_t> ids;
  std::unordered_set<common::Hash> hashes;
  ids.reserve(ModelRegistry.size());
  hashes.reserve(ModelRegistry.size());
  for (const auto& e : ModelRegistry) {
    if (ids.contains(e.ID)) {
      return Unexpected(common::Wrapf(ErrTamberModelIDTwice, "tamber: model id {} listed twice", e.ID));
    }
    if (hashes.contains(e.Hash)) {
      return Unexpected(common::Wrapf(ErrTamberModelHashTwice, "tamber: model {}: weights {} listed twice",
                                      e.ID, common::Bytes2Hex(e.Hash.View())));
    }
    if (e.Hash.IsZero()) {
      return Unexpected(common::Wrapf(ErrTamberModelHashMissing, "tamber: model {}: hash missing", e.ID));
    }
    // A K of 4096 passes; 2000 fails because it is below 2048 and not a multiple of 128.
    if (e.K < MinCommonDim || e.K > cap || e.K % ModelKMultiple != 0) {
      return Unexpected(common::Wrapf(ErrTamberModelK,
                                      "tamber: model {}: k = {} must be a multiple of {} in {}..{}", e.ID,
                                      e.K, ModelKMultiple, MinCommonDim, cap));
    }
    if (e.N == 0 || e.N % ModelNMultiple != 0) {
      return Unexpected(common::Wrapf(ErrTamberModelN,
                                      "tamber: model {}: n = {} must be a positive multiple of {}", e.ID, e.N,
                                      ModelNMultiple));
    }
    // Both factors are widened first so the product cannot overflow 32 bits. N 1024 by K 65536
    // gives 67108864, which equals the limit and is allowed.
    if (uint64_t{e.N} * uint64_t{e.K} > MaxModelEntryBytes) {
      return Unexpected(common::Wrapf(ErrTamberModelTooLarge, "tamber: model {}: {} x {} bytes exceeds {}",
                                      e.ID, e.N, e.K, MaxModelEntryBytes));
    }
    if (e.Name.size() > MaxModelNameLen || !printableASCII(e.Name)) {
      return Unexpected(common::Wrapf(ErrTamberModelName,
                                      "tamber: model {}: name must be at most {} printable ASCII characters",
                                      e.ID, MaxModelNameLen));
    }
    // An entry is recorded only after it passes every test, so the duplicate tests compare it only
    // against earlier valid entries.
    ids.insert(e.ID);
    hashes.insert(e.Hash);
  }
  return {};
}

Result<void> CheckTamberConfig(const TamberConfig* c) {
  if (c == nullptr) return Unexpected(ErrTamberMissingConfig);
  return c->Check();
}
bool IsPlainProof(const TamberConfig* c, uint64_t n) noexcept { return c != nullptr && c->IsPlainProof(n); }
bool IsDifficultyV2(const TamberConfig* c, uint64_t n) noexcept {
  return c != nullptr && c->IsDifficultyV2(n);
}
bool IsEconomicsV2(const TamberConfig* c, uint64_t n) noexcept { return c != nullptr && c->IsEconomicsV2(n); }

}  // namespace quenbar::ctypes
