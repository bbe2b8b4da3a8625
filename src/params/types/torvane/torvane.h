// The named-fork chain-configuration layout: one activation per network
// upgrade (Homestead, Byzantium, ..., London by block; Shanghai, Cancun,
// Prague and Verkle by time), the terminal total difficulty of the merge and
// one section per engine it knows (Ethash, Clique, Lyra2; no Tamber). Each
// per-EIP operation is answered from the upgrade that brought the EIP in;
// what the layout cannot express answers absent and its setter refuses.
//
// JSON form: the field table below, in order; block fields are bare decimal
// JSON numbers (0..2^64-1 on reading). "chainId", "eip150Hash",
// "trustedCheckpoint" and "trustedCheckpointOracle" are always written, the
// rest only when set. NetworkID and the EIP-1706, ECIP-1080 and ECBP-1100
// activations have no JSON key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "big/big.h"
#include "common/types.h"
#include "json/record.h"
#include "params/types/ctypes/activation.h"
#include "params/types/ctypes/configurator.h"
#include "params/types/ctypes/sections.h"

namespace quenbar::torvane {

namespace detail = ctypes::layout;

// clang-format off
// F(declaration type, field, JSON key, flags, codec).
#define QUENBAR_TORVANE_FIELDS(F)                                                                              \
  F(std::optional<big::Int>, ChainID, "chainId", 0, detail::BigCodec)                                          \
  F(mutable std::vector<unsigned>, SupportedProtocolVersions, "supportedProtocolVersions", json::kOmitEmpty,    \
    detail::Own<std::vector<unsigned>>)                                                                        \
  F(detail::Block, HomesteadBlock, "homesteadBlock", json::kOmitEmpty, detail::BlockCodec)                      \
  F(detail::Block, DAOForkBlock, "daoForkBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(bool, DAOForkSupport, "daoForkSupport", json::kOmitEmpty, detail::Own<bool>)                               \
  F(detail::Block, EIP150Block, "eip150Block", json::kOmitEmpty, detail::BlockCodec)                            \
  F(common::Hash, EIP150Hash, "eip150Hash", 0, detail::Own<common::Hash>)                                      \
  F(detail::Block, EIP155Block, "eip155Block", json::kOmitEmpty, detail::BlockCodec)                            \
  F(detail::Block, EIP158Block, "eip158Block", json::kOmitEmpty, detail::BlockCodec)                            \
  F(detail::Block, ByzantiumBlock, "byzantiumBlock", json::kOmitEmpty, detail::BlockCodec)                      \
  F(detail::Block, ConstantinopleBlock, "constantinopleBlock", json::kOmitEmpty, detail::BlockCodec)            \
  F(detail::Block, PetersburgBlock, "petersburgBlock", json::kOmitEmpty, detail::BlockCodec)                    \
  F(detail::Block, IstanbulBlock, "istanbulBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, MuirGlacierBlock, "muirGlacierBlock", json::kOmitEmpty, detail::BlockCodec)                  \
  F(detail::Block, BerlinBlock, "berlinBlock", json::kOmitEmpty, detail::BlockCodec)                            \
  F(detail::Block, LondonBlock, "londonBlock", json::kOmitEmpty, detail::BlockCodec)                            \
  F(detail::Block, ArrowGlacierBlock, "arrowGlacierBlock", json::kOmitEmpty, detail::BlockCodec)                \
  F(detail::Block, GrayGlacierBlock, "grayGlacierBlock", json::kOmitEmpty, detail::BlockCodec)                  \
  F(detail::Block, MergeNetsplitBlock, "mergeNetsplitBlock", json::kOmitEmpty, detail::BlockCodec)              \
  F(detail::Block, ShanghaiBlock, "shanghaiBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, CancunBlock, "cancunBlock", json::kOmitEmpty, detail::BlockCodec)                            \
  F(detail::Time, ShanghaiTime, "shanghaiTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, CancunTime, "cancunTime", json::kOmitEmpty, detail::TimeCodec)                                \
  F(detail::Time, PragueTime, "pragueTime", json::kOmitEmpty, detail::TimeCodec)                                \
  F(detail::Time, VerkleTime, "verkleTime", json::kOmitEmpty, detail::TimeCodec)                                \
  F(std::optional<big::Int>, TerminalTotalDifficulty, "terminalTotalDifficulty", json::kOmitEmpty,             \
    detail::BigCodec)                                                                                          \
  F(bool, TerminalTotalDifficultyPassed, "terminalTotalDifficultyPassed", json::kOmitEmpty, detail::Own<bool>) \
  F(detail::Block, EWASMBlock, "ewasmBlock", json::kOmitEmpty, detail::BlockCodec)                              \
  F(std::optional<ctypes::EthashConfig>, Ethash, "ethash", json::kOmitEmpty,                                   \
    detail::Own<std::optional<ctypes::EthashConfig>>)                                                          \
  F(std::optional<ctypes::CliqueConfig>, Clique, "clique", json::kOmitEmpty,                                   \
    detail::Own<std::optional<ctypes::CliqueConfig>>)                                                          \
  F(std::optional<ctypes::Lyra2Config>, Lyra2, "lyra2", json::kOmitEmpty,                                      \
    detail::Own<std::optional<ctypes::Lyra2Config>>)                                                           \
  F(bool, IsDevMode, "isDev", json::kOmitEmpty, detail::Own<bool>)                                             \
  F(std::optional<ctypes::TrustedCheckpoint>, TrustedCheckpoint, "trustedCheckpoint", 0,                       \
    detail::Own<std::optional<ctypes::TrustedCheckpoint>>)                                                     \
  F(std::optional<ctypes::CheckpointOracleConfig>, TrustedCheckpointOracle, "trustedCheckpointOracle", 0,      \
    detail::Own<std::optional<ctypes::CheckpointOracleConfig>>)                                                \
  F(detail::Block, Lyra2NonceTransitionBlock, "lyra2NonceTransitionBlock", json::kOmitEmpty, detail::BlockCodec)
// clang-format on

class ChainConfig final : public ctypes::ChainConfigurator {
 public:
  ChainConfig() = default;
  ChainConfig(const ChainConfig&) = default;
  ChainConfig& operator=(const ChainConfig&) = default;

  uint64_t NetworkID = 0;  // no JSON key
#define QUENBAR_TORVANE_DECLARE_(Type, Name, Key, Flags, Codec) Type Name{};
  QUENBAR_TORVANE_FIELDS(QUENBAR_TORVANE_DECLARE_)
#undef QUENBAR_TORVANE_DECLARE_
  // Activations without a JSON key, changed only by their setters.
  std::optional<big::Int> EIP1706Transition;
  std::optional<big::Int> ECIP1080Transition;
  std::optional<big::Int> ecbp1100Transition;
  std::optional<big::Int> ecbp1100DeactivateTransition;

  QUENBAR_CTYPES_OVERRIDE_OPERATIONS()
  [[nodiscard]] std::string String() const override;
  [[nodiscard]] Result<void> ReadJSON(json::Value& v) override;
  void WriteJSON(json::Writer& w) const override;

  static const json::Record<ChainConfig>& JsonRecord();

 private:
  [[nodiscard]] bool IsEthash() const { return GetConsensusEngineType().IsEthash(); }
};

}  // namespace quenbar::torvane
