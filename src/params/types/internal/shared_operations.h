// The chain-configuration operations that the Selvane and Torvane layouts
// answer alike: the chain ID, the process-wide protocol values (through
// GlobalVarsConfigurator), the Ethash difficulty parameters (answered only
// under the Ethash engine), the protocol version list (filled with the
// default on first use), developer mode, the terminal total difficulty and
// the Clique values.
//
// QUENBAR_INTERNAL_SHARED_OPERATIONS(Class) defines them for a layout class
// that has the fields ChainID, SupportedProtocolVersions (mutable), IsDevMode,
// TerminalTotalDifficulty, TerminalTotalDifficultyPassed and Clique, and a
// member IsEthash(). Expand it once, in the layout's .cc file.
//
// The per-rule expanders below define what both layouts do alike for one
// activation rule held in one field of the record; each layout lists its
// rules with their fields and expands these over the list.
#pragma once

#include "json/record.h"
#include "params/types/ctypes/activation.h"
#include "params/types/ctypes/errors.h"
#include "params/types/internal/configurator.h"
#include "params/vars/vars.h"

// clang-format off
#define QUENBAR_INTERNAL_SHARED_OPERATIONS(Class)                                                                 \
  const ::quenbar::big::Int* Class::GetChainID() const { return ChainID ? &*ChainID : nullptr; }                \
  ::quenbar::Result<void> Class::SetChainID(std::optional<::quenbar::big::Int> v) {                            \
    ChainID = std::move(v);                                                                                     \
    return {};                                                                                                  \
  }                                                                                                             \
  std::optional<uint64_t> Class::GetAccountStartNonce() const {                                                 \
    return ::quenbar::params::internal::GlobalVarsConfigurator.GetAccountStartNonce();                                  \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetAccountStartNonce(std::optional<uint64_t> v) {                             \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetAccountStartNonce(v);                                 \
  }                                                                                                             \
  uint64_t Class::GetBaseFeeChangeDenominator() const {                                                         \
    return ::quenbar::params::internal::GlobalVarsConfigurator.GetBaseFeeChangeDenominator();                           \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetBaseFeeChangeDenominator(uint64_t v) {                                     \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetBaseFeeChangeDenominator(v);                          \
  }                                                                                                             \
  uint64_t Class::GetElasticityMultiplier() const {                                                             \
    return ::quenbar::params::internal::GlobalVarsConfigurator.GetElasticityMultiplier();                               \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetElasticityMultiplier(uint64_t v) {                                         \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetElasticityMultiplier(v);                              \
  }                                                                                                             \
  std::optional<uint64_t> Class::GetGasLimitBoundDivisor() const {                                              \
    return ::quenbar::params::internal::GlobalVarsConfigurator.GetGasLimitBoundDivisor();                               \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetGasLimitBoundDivisor(std::optional<uint64_t> v) {                          \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetGasLimitBoundDivisor(v);                              \
  }                                                                                                             \
  std::optional<uint64_t> Class::GetMaxCodeSize() const {                                                       \
    return ::quenbar::params::internal::GlobalVarsConfigurator.GetMaxCodeSize();                                        \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetMaxCodeSize(std::optional<uint64_t> v) {                                   \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetMaxCodeSize(v);                                       \
  }                                                                                                             \
  std::optional<uint64_t> Class::GetMaximumExtraDataSize() const {                                              \
    return ::quenbar::params::internal::GlobalVarsConfigurator.GetMaximumExtraDataSize();                               \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetMaximumExtraDataSize(std::optional<uint64_t> v) {                          \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetMaximumExtraDataSize(v);                              \
  }                                                                                                             \
  std::optional<uint64_t> Class::GetMinGasLimit() const {                                                       \
    return ::quenbar::params::internal::GlobalVarsConfigurator.GetMinGasLimit();                                        \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetMinGasLimit(std::optional<uint64_t> v) {                                   \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetMinGasLimit(v);                                       \
  }                                                                                                             \
  std::vector<unsigned> Class::GetSupportedProtocolVersions() const {                                           \
    if (SupportedProtocolVersions.empty()) SupportedProtocolVersions = ::quenbar::vars::DefaultProtocolVersions; \
    return SupportedProtocolVersions;                                                                           \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetSupportedProtocolVersions(std::vector<unsigned> v) {                       \
    SupportedProtocolVersions = std::move(v);                                                                   \
    return {};                                                                                                  \
  }                                                                                                             \
  const ::quenbar::big::Int* Class::GetEthashDifficultyBoundDivisor() const {                                   \
    return IsEthash() ? ::quenbar::params::internal::GlobalVarsConfigurator.GetEthashDifficultyBoundDivisor() : nullptr; \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetEthashDifficultyBoundDivisor(std::optional<::quenbar::big::Int> v) {       \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetEthashDifficultyBoundDivisor(v ? &*v : nullptr);      \
  }                                                                                                             \
  const ::quenbar::big::Int* Class::GetEthashDurationLimit() const {                                            \
    return IsEthash() ? ::quenbar::params::internal::GlobalVarsConfigurator.GetEthashDurationLimit() : nullptr;         \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetEthashDurationLimit(std::optional<::quenbar::big::Int> v) {                \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetEthashDurationLimit(v ? &*v : nullptr);               \
  }                                                                                                             \
  const ::quenbar::big::Int* Class::GetEthashMinimumDifficulty() const {                                        \
    return IsEthash() ? ::quenbar::params::internal::GlobalVarsConfigurator.GetEthashMinimumDifficulty() : nullptr;     \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetEthashMinimumDifficulty(std::optional<::quenbar::big::Int> v) {            \
    return ::quenbar::params::internal::GlobalVarsConfigurator.SetEthashMinimumDifficulty(v ? &*v : nullptr);           \
  }                                                                                                             \
  const ::quenbar::big::Int* Class::GetEthashTerminalTotalDifficulty() const {                                  \
    return TerminalTotalDifficulty ? &*TerminalTotalDifficulty : nullptr;                                       \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetEthashTerminalTotalDifficulty(std::optional<::quenbar::big::Int> v) {      \
    TerminalTotalDifficulty = std::move(v);                                                                     \
    return {};                                                                                                  \
  }                                                                                                             \
  bool Class::GetEthashTerminalTotalDifficultyPassed() const { return TerminalTotalDifficultyPassed; }         \
  ::quenbar::Result<void> Class::SetEthashTerminalTotalDifficultyPassed(bool v) {                              \
    TerminalTotalDifficultyPassed = v;                                                                          \
    return {};                                                                                                  \
  }                                                                                                             \
  bool Class::GetIsDevMode() const { return IsDevMode; }                                                        \
  ::quenbar::Result<void> Class::SetDevMode(bool v) {                                                          \
    IsDevMode = v;                                                                                              \
    return {};                                                                                                  \
  }                                                                                                             \
  uint64_t Class::GetCliqueEpoch() const { return Clique ? Clique->Epoch : 0; }                                 \
  ::quenbar::Result<void> Class::SetCliqueEpoch(uint64_t v) {                                                  \
    if (!Clique) return ::quenbar::Unexpected(::quenbar::Error(::quenbar::ctypes::ErrUnsupportedConfigFatal));   \
    Clique->Epoch = v;                                                                                          \
    return {};                                                                                                  \
  }                                                                                                             \
  uint64_t Class::GetCliquePeriod() const { return Clique ? Clique->Period : 0; }                               \
  ::quenbar::Result<void> Class::SetCliquePeriod(uint64_t v) {                                                 \
    if (!Clique) return ::quenbar::Unexpected(::quenbar::Error(::quenbar::ctypes::ErrUnsupportedConfigFatal));   \
    Clique->Period = v;                                                                                         \
    return {};                                                                                                  \
  }

// The record's JSON table from its field list F(type, field, key, flags,
// codec), and the reader and writer that use it.
#define QUENBAR_INTERNAL_RECORD_FIELD_(Type, Name, Key, Flags, Codec) \
  ::quenbar::json::Field<&Self::Name, Codec>(Key, Flags),
// Expands to three methods. JsonRecord builds the table once, on its first call, as a
// function-local static, from FIELDS applied to QUENBAR_INTERNAL_RECORD_FIELD_. That macro turns
// each entry into a json::Field bound to the member Self::Name, with its key, flags and codec, and
// the comma it leaves after the last entry is allowed in the braced list. Self is aliased so that
// the field macro can name members without the class name. ReadJSON and WriteJSON both use this
// one table, so each listed field is read and written under the same key.
#define QUENBAR_INTERNAL_JSON_RECORD(Class, RecordName, FIELDS)                                                 \
  const ::quenbar::json::Record<Class>& Class::JsonRecord() {                                                   \
    using Self = Class;                                                                                         \
    static const ::quenbar::json::Record<Class> record(RecordName, {FIELDS(QUENBAR_INTERNAL_RECORD_FIELD_)});  \
    return record;                                                                                              \
  }                                                                                                             \
  ::quenbar::Result<void> Class::ReadJSON(::quenbar::json::Value& v) { return JsonRecord().Read(v, *this); }   \
  void Class::WriteJSON(::quenbar::json::Writer& w) const { JsonRecord().Write(w, *this); }

// A block rule: the getter answers the field, the setter writes it.
#define QUENBAR_INTERNAL_BLOCK_RULE(Class, Rule, Field)                                                         \
  std::optional<uint64_t> Class::Get##Rule##Transition() const { return ::quenbar::ctypes::BigNewU64(Field); }  \
  ::quenbar::Result<void> Class::Set##Rule##Transition(std::optional<uint64_t> n) {                            \
    ::quenbar::ctypes::SetBig(Field, n);                                                                        \
    return {};                                                                                                  \
  }

// An Ethash block rule: answered only under the Ethash engine, set only with
// an Ethash section.
#define QUENBAR_INTERNAL_ETHASH_BLOCK_RULE(Class, Rule, Field)                                                  \
  std::optional<uint64_t> Class::GetEthash##Rule##Transition() const {                                          \
    return IsEthash() ? ::quenbar::ctypes::BigNewU64(Field) : std::nullopt;                                     \
  }                                                                                                             \
  ::quenbar::Result<void> Class::SetEthash##Rule##Transition(std::optional<uint64_t> n) {                      \
    if (!Ethash) return ::quenbar::Unexpected(::quenbar::Error(::quenbar::ctypes::ErrUnsupportedConfigFatal));   \
    ::quenbar::ctypes::SetBig(Field, n);                                                                        \
    return {};                                                                                                  \
  }

// A time rule: handed out and stored as it is.
#define QUENBAR_INTERNAL_TIME_RULE(Class, Rule, Field)                                                          \
  std::optional<uint64_t> Class::Get##Rule##TransitionTime() const { return Field; }                            \
  ::quenbar::Result<void> Class::Set##Rule##TransitionTime(std::optional<uint64_t> t) {                        \
    Field = t;                                                                                                  \
    return {};                                                                                                  \
  }
// clang-format on
