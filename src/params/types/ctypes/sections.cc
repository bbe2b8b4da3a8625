/*
 * Defines the JSON field tables of the consensus sections and the checkpoint records, together
 * with the checkpoint's hash. Each JsonRecord builds its record once, on first call, binding
 * members to JSON names. The Ethash and Lyra2 sections list no fields, so their objects carry
 * none. A trusted checkpoint hashes its section index and three hashes, and HashEqual uses Empty
 * so that an incomplete checkpoint matches only the zero hash.
 */
#include "params/types/ctypes/sections.h"

#include "crypto/crypto.h"
#include "json/json.h"

namespace quenbar::ctypes {

const json::Record<EthashConfig>& EthashConfig::JsonRecord() {
  // An empty field list, so the record reads and writes no members.
  static const json::Record<EthashConfig> record("ctypes.EthashConfig",
                                                 std::vector<json::FieldInfo<EthashConfig>>{});
  return record;
}

const json::Record<CliqueConfig>& CliqueConfig::JsonRecord() {
  static const json::Record<CliqueConfig> record("ctypes.CliqueConfig",
                                                 {
                                                     json::Field<&CliqueConfig::Period>("period"),
                                                     json::Field<&CliqueConfig::Epoch>("epoch"),
                                                 });
  return record;
}

const json::Record<Lyra2Config>& Lyra2Config::JsonRecord() {
  static const json::Record<Lyra2Config> record("ctypes.Lyra2Config",
                                                std::vector<json::FieldInfo<Lyra2Config>>{});
  return record;
}

const json::Record<TrustedCheckpoint>& TrustedCheckpoint::JsonRecord() {
  static const json::Record<TrustedCheckpoint> record(
      "ctypes.TrustedCheckpoint", {
                                      json::Field<&TrustedCheckpoint::SectionIndex>("sectionIndex"),
                                      json::Field<&TrustedCheckpoint::SectionHead>("sectionHead"),
                                      json::Field<&TrustedCheckpoint::CHTRoot>("chtRoot"),
                                      json::Field<&TrustedCheckpoint::BloomRoot>("bloomRoot"),
                                  });
  return record;
}

const json::Record<CheckpointOracleConfig>& CheckpointOracleConfig::JsonRecord() {
  static const json::Record<CheckpointOracleConfig> record(
      "ctypes.CheckpointOracleConfig", {
                                           json::Field<&CheckpointOracleConfig::Address>("address"),
                                           json::Field<&CheckpointOracleConfig::Signers>("signers"),
                                           json::Field<&CheckpointOracleConfig::Threshold>("threshold"),
                                       });
  return record;
}

common::Hash TrustedCheckpoint::Hash() const {
  uint8_t buf[8 + 3 * common::HashLength];
  // The section index is written big-endian in the first 8 bytes: index 1 gives seven zero bytes
  // followed by 0x01.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(SectionIndex >> (56 - 8 * i));
  std::copy(SectionHead.b.begin(), SectionHead.b.end(), buf + 8);
  std::copy(CHTRoot.b.begin(), CHTRoot.b.end(), buf + 8 + common::HashLength);
  std::copy(BloomRoot.b.begin(), BloomRoot.b.end(), buf + 8 + 2 * common::HashLength);
  // Keccak-256 over the index followed by the section head, CHT root and bloom root, in that
  // order.
  return crypto::Keccak256Hash(common::BytesView(buf, sizeof buf));
}

bool TrustedCheckpoint::Empty() const {
  // A single zero among the three hashes is enough to make the checkpoint empty.
  return SectionHead.IsZero() || CHTRoot.IsZero() || BloomRoot.IsZero();
}

bool TrustedCheckpoint::HashEqual(const common::Hash& h) const {
  // An empty checkpoint is never hashed; it matches only the zero hash.
  if (Empty()) return h.IsZero();
  return Hash() == h;
}

}  // namespace quenbar::ctypes
