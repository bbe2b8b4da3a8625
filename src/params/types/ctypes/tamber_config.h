// The parameter record of the Tamber proof-of-work engine for one network and
// the entries of its model registry.
//
// The record is a plain value: it owns its supply, its registry and its four
// optional activation heights. Heights are held by value, so two fields that
// start out equal never alias each other: changing one height changes no
// other field and no other record.
//
// Check validates the record rule by rule and reports the first rule broken;
// the predicates, the registry lookup and String are the engine's queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "big/big.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::json {
class Writer;
template <class T>
class Record;
}  // namespace quenbar::json

namespace quenbar::ctypes {

// Limits of a Tamber configuration.
inline constexpr size_t MaxModelEntries = 4096;
inline constexpr uint64_t MaxModelEntryBytes = 67108864;  // 64 MiB of weights
inline constexpr uint32_t ModelKMultiple = 128;
inline constexpr uint32_t ModelNMultiple = 128;
inline constexpr size_t MaxModelNameLen = 64;
inline constexpr uint64_t MaxDevFundBasisPoints = 1000;  // 10%
inline constexpr uint32_t MinCommonDim = 2048;
inline constexpr uint32_t MaxCommonDimLimit = 65536;

inline constexpr uint64_t MaxTargetSpacing = 3600;     // one hour
inline constexpr uint64_t MaxASERTHalfLife = 2592000;  // thirty days

// One model of a registry: a weight matrix of N rows by K columns, one byte
// per weight, named by the weights hash that also names its weight file.
struct TamberModelEntry {
  uint16_t ID = 0;
  uint32_t N = 0;
  uint32_t K = 0;  // the common dimension, capped by MaxCommonDim
  common::Hash Hash;
  std::string Name;  // printable ASCII label

  bool operator==(const TamberModelEntry&) const = default;

  // JSON object {"id", "n", "k", "hash", "name"}, the hash as "0x" and 64
  // lower-case digits.
  static const json::Record<TamberModelEntry>& JsonRecord();
};

struct TamberConfig {
  uint64_t TargetSpacing = 0;         // seconds between blocks
  uint64_t ASERTHalfLife = 0;         // seconds
  uint32_t GenesisBits = 0;           // compact target of the genesis block
  uint32_t PowLimitBits = 0;          // compact form of the easiest target
  std::optional<big::Int> MaxSupply;  // base units
  uint64_t EmissionDivisor = 0;
  uint64_t SubsidyRampBlocks = 0;
  common::Address ReserveAddress;
  uint64_t ReservePayoutBlocks = 0;
  uint64_t MaxReorgDepth = 0;
  uint32_t MaxCommonDim = 0;  // cap on K; 0 means MaxCommonDimLimit
  common::Address DevFundAddress;
  uint64_t DevFundBasisPoints = 0;
  uint64_t DevFundBlocks = 0;
  std::vector<TamberModelEntry> ModelRegistry;
  std::optional<uint64_t> ModelRegistryBlock;  // absent: never
  std::optional<uint64_t> PlainProofBlock;     // absent: never
  std::optional<uint64_t> DifficultyV2Block;   // absent: never
  std::optional<uint64_t> EconomicsV2Block;    // absent: never

  bool operator==(const TamberConfig&) const = default;

  // True when the activation is present and not above block n.
  [[nodiscard]] bool ModelRegistryActive(uint64_t n) const noexcept;
  [[nodiscard]] bool IsPlainProof(uint64_t n) const noexcept;
  [[nodiscard]] bool IsDifficultyV2(uint64_t n) const noexcept;
  [[nodiscard]] bool IsEconomicsV2(uint64_t n) const noexcept;

  // A copy of the first registry entry with this ID, in registry order.
  [[nodiscard]] std::optional<TamberModelEntry> ModelEntry(uint16_t id) const;

  // The engine's name, "tamber".
  [[nodiscard]] std::string String() const { return "tamber"; }

  // Nothing when the record is valid, else the error of the first broken rule.
  [[nodiscard]] Result<void> Check() const;

  // The JSON object of the record (the "tamber" section of a configuration):
  // numbers in decimal (compact targets too), addresses in lower-case hex,
  // "maxSupply" always present as a quoted decimal string (null when
  // absent), "modelRegistry" and the four activation heights left out when
  // empty or absent.
  void WriteJSON(json::Writer& w) const;
  [[nodiscard]] std::string MarshalJSON() const;
  // Replaces the record from a JSON object; keys that are missing leave
  // their fields zero, empty or absent. A document that does not read leaves
  // the record unchanged; a "maxSupply" that is not a decimal integer (bare
  // or quoted) leaves the record read except for the supply, which is then
  // absent, and fails with ErrTamberMaxSupplyText.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

 private:
  [[nodiscard]] Result<void> checkModelRegistry() const;
};

// The same queries on a record that may be absent (nullptr): the predicates
// answer false and Check reports ErrTamberMissingConfig.
[[nodiscard]] Result<void> CheckTamberConfig(const TamberConfig* c);
[[nodiscard]] bool IsPlainProof(const TamberConfig* c, uint64_t n) noexcept;
[[nodiscard]] bool IsDifficultyV2(const TamberConfig* c, uint64_t n) noexcept;
[[nodiscard]] bool IsEconomicsV2(const TamberConfig* c, uint64_t n) noexcept;

// Errors of Check. Kinds with a fixed text are the whole message; the others
// are the identity of a message that names the offending value.
inline constexpr ErrorKind ErrTamberMissingConfig{"tamber: missing config"};
inline constexpr ErrorKind ErrTamberTargetSpacing{"tamber: targetSpacing must be in 1..3600 seconds"};
inline constexpr ErrorKind ErrTamberASERTHalfLife{"tamber: asertHalfLife must be in 1 second..30 days"};
inline constexpr ErrorKind ErrTamberEconomicsV2NeedsPayout{
    "tamber: economicsV2Block needs reservePayoutBlocks > 0 (the base fees go to the reserve pool, "
    "which must pay out)"};
inline constexpr ErrorKind ErrTamberCompactExponent{
    "tamber: compact target exponent above 32 (target would exceed 256 bits)"};
inline constexpr ErrorKind ErrTamberInvalidPowLimitBits{"tamber: invalid powLimitBits"};
inline constexpr ErrorKind ErrTamberInvalidGenesisBits{"tamber: invalid genesisBits"};
inline constexpr ErrorKind ErrTamberMaxSupply{"tamber: maxSupply must be positive and below 2^255"};
inline constexpr ErrorKind ErrTamberEmissionDivisor{"tamber: emissionDivisor must be positive"};
inline constexpr ErrorKind ErrTamberReserveAddress{"tamber: reserveAddress must be set"};
inline constexpr ErrorKind ErrTamberMaxCommonDim{"tamber: maxCommonDim must be 0 (no cap) or in 2048..65536"};
inline constexpr ErrorKind ErrTamberDevFundBasisPoints{
    "tamber: devFundBasisPoints must be at most 1000 (10%)"};
inline constexpr ErrorKind ErrTamberDevFundNeedsBasisPoints{
    "tamber: devFundBlocks and devFundAddress need devFundBasisPoints (all zero for no dev fund)"};
inline constexpr ErrorKind ErrTamberDevFundBlocks{
    "tamber: devFundBlocks must be set with devFundBasisPoints"};
inline constexpr ErrorKind ErrTamberDevFundAddress{
    "tamber: devFundAddress must be set with devFundBasisPoints"};
inline constexpr ErrorKind ErrTamberDevFundIsReserve{
    "tamber: devFundAddress must differ from reserveAddress"};
inline constexpr ErrorKind ErrTamberRegistryNeedsBlock{"tamber: modelRegistry needs modelRegistryBlock"};
inline constexpr ErrorKind ErrTamberRegistryBlockZero{
    "tamber: modelRegistryBlock must be at least 1 (the genesis block is not mined)"};
inline constexpr ErrorKind ErrTamberRegistrySize{"tamber: modelRegistry must hold 1..4096 entries"};
inline constexpr ErrorKind ErrTamberModelIDTwice{"tamber: model id listed twice"};
inline constexpr ErrorKind ErrTamberModelHashTwice{"tamber: model weights listed twice"};
inline constexpr ErrorKind ErrTamberModelHashMissing{"tamber: model hash missing"};
inline constexpr ErrorKind ErrTamberModelK{"tamber: model k out of range"};
inline constexpr ErrorKind ErrTamberModelN{"tamber: model n out of range"};
inline constexpr ErrorKind ErrTamberModelTooLarge{"tamber: model too large"};
inline constexpr ErrorKind ErrTamberModelName{"tamber: model name not printable"};
// Reading JSON: "maxSupply" is not a decimal integer.
inline constexpr ErrorKind ErrTamberMaxSupplyText{"tamber: maxSupply is not a decimal integer"};

}  // namespace quenbar::ctypes
