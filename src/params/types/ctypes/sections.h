// The engine sections and checkpoint records that both configuration layouts
// carry. A layout records its engine by which sections it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace quenbar::json {
template <class T>
class Record;
}

namespace quenbar::ctypes {

// No parameters; its JSON form is {}.
struct EthashConfig {
  [[nodiscard]] std::string String() const { return "ethash"; }
  static const json::Record<EthashConfig>& JsonRecord();
  bool operator==(const EthashConfig&) const = default;
};

struct CliqueConfig {
  uint64_t Period = 0;  // "period"
  uint64_t Epoch = 0;   // "epoch"
  [[nodiscard]] std::string String() const { return "clique"; }
  static const json::Record<CliqueConfig>& JsonRecord();
  bool operator==(const CliqueConfig&) const = default;
};

// No parameters; its JSON form is {}.
struct Lyra2Config {
  [[nodiscard]] std::string String() const { return "lyra2"; }
  static const json::Record<Lyra2Config>& JsonRecord();
  bool operator==(const Lyra2Config&) const = default;
};

// Carried and written back; no operation of the system reads it.
struct TrustedCheckpoint {
  uint64_t SectionIndex = 0;  // "sectionIndex"
  common::Hash SectionHead;   // "sectionHead"
  common::Hash CHTRoot;       // "chtRoot"
  common::Hash BloomRoot;     // "bloomRoot"

  // Keccak-256 of SectionIndex (8 bytes big-endian) and the three hashes.
  [[nodiscard]] common::Hash Hash() const;
  // True when any of the three hashes is zero.
  [[nodiscard]] bool Empty() const;
  // For an empty checkpoint whether h is zero, else whether Hash() is h.
  [[nodiscard]] bool HashEqual(const common::Hash& h) const;

  static const json::Record<TrustedCheckpoint>& JsonRecord();
  bool operator==(const TrustedCheckpoint&) const = default;
};

struct CheckpointOracleConfig {
  common::Address Address;                              // "address"
  std::optional<std::vector<common::Address>> Signers;  // "signers", null when absent
  uint64_t Threshold = 0;                               // "threshold"

  static const json::Record<CheckpointOracleConfig>& JsonRecord();
  bool operator==(const CheckpointOracleConfig&) const = default;
};

}  // namespace quenbar::ctypes
