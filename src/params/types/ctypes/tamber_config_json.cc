// JSON form of the Tamber section.
//
// The record is written and read through a mirror: the same fields, except
// that the supply is kept as the raw JSON text of "maxSupply". Reading the
// whole object first and the supply afterwards lets a bad supply fail the
// read while every other field is taken, and lets the supply be a quoted
// decimal string or a bare JSON number of any size.
#include <algorithm>

#include "common/format.h"
#include "common/text.h"
#include "json/json.h"
#include "params/types/ctypes/tamber_config.h"

namespace quenbar::ctypes {
namespace {

struct tamberConfigJSON : TamberConfig {
  using Target = TamberConfig;
  json::RawMessage MaxSupplyText;  // ready JSON text; empty writes null
  static const json::Record<tamberConfigJSON>& JsonRecord();
};

// The mirror inherits the record's own JSON methods; this codec makes sure
// its table is used instead.
struct MirrorCodec : json::CodecDefaults {
  static Result<void> Read(json::Value& v, tamberConfigJSON& out) {
    return tamberConfigJSON::JsonRecord().Read(v, out);
  }
  static void Write(json::Writer& w, const tamberConfigJSON& in) {
    tamberConfigJSON::JsonRecord().Write(w, in);
  }
  static bool IsEmpty(const tamberConfigJSON&) { return false; }
  static std::string TypeName() { return "ctypes.tamberConfigJSON"; }
};

// A field of the record that the mirror inherits. Taking it over replaces
// the record's field whatever it holds: a key the text lacks leaves the
// field zero, empty or absent.
template <auto Member>
json::FieldInfo<tamberConfigJSON> inherited(std::string_view key, uint8_t flags = 0) {
  using M = std::remove_cvref_t<decltype(std::declval<TamberConfig&>().*Member)>;
  return {key,
          flags,
          [](json::Value& v, tamberConfigJSON& o) { return json::ReadValue<M>(v, o.*Member); },
          [](json::Writer& w, const tamberConfigJSON& o) { json::WriteValue<M>(w, o.*Member); },
          [](const tamberConfigJSON& o) { return json::Codec<M>::IsEmpty(o.*Member); },
          [](tamberConfigJSON& o, TamberConfig& t) {
            t.*Member = std::move(o.*Member);
            return true;
          }};
}

const json::Record<tamberConfigJSON>& tamberConfigJSON::JsonRecord() {
  static const json::Record<tamberConfigJSON> record(
      "ctypes.tamberConfigJSON",
      {
          inherited<&TamberConfig::TargetSpacing>("targetSpacing"),
          inherited<&TamberConfig::ASERTHalfLife>("asertHalfLife"),
          inherited<&TamberConfig::GenesisBits>("genesisBits"),
          inherited<&TamberConfig::PowLimitBits>("powLimitBits"),
          json::Field<&tamberConfigJSON::MaxSupplyText>("maxSupply"),
          inherited<&TamberConfig::EmissionDivisor>("emissionDivisor"),
          inherited<&TamberConfig::SubsidyRampBlocks>("subsidyRampBlocks"),
          inherited<&TamberConfig::ReserveAddress>("reserveAddress"),
          inherited<&TamberConfig::ReservePayoutBlocks>("reservePayoutBlocks"),
          inherited<&TamberConfig::MaxReorgDepth>("maxReorgDepth"),
          inherited<&TamberConfig::MaxCommonDim>("maxCommonDim"),
          inherited<&TamberConfig::DevFundAddress>("devFundAddress"),
          inherited<&TamberConfig::DevFundBasisPoints>("devFundBasisPoints"),
          inherited<&TamberConfig::DevFundBlocks>("devFundBlocks"),
          inherited<&TamberConfig::ModelRegistry>("modelRegistry", json::kOmitEmpty),
          inherited<&TamberConfig::ModelRegistryBlock>("modelRegistryBlock", json::kOmitEmpty),
          inherited<&TamberConfig::PlainProofBlock>("plainProofBlock", json::kOmitEmpty),
          inherited<&TamberConfig::DifficultyV2Block>("difficultyV2Block", json::kOmitEmpty),
          inherited<&TamberConfig::EconomicsV2Block>("economicsV2Block", json::kOmitEmpty),
      });
  return record;
}

}  // namespace

const json::Record<TamberModelEntry>& TamberModelEntry::JsonRecord() {
  static const json::Record<TamberModelEntry> record("ctypes.TamberModelEntry",
                                                     {
                                                         json::Field<&TamberModelEntry::ID>("id"),
                                                         json::Field<&TamberModelEntry::N>("n"),
                                                         json::Field<&TamberModelEntry::K>("k"),
                                                         json::Field<&TamberModelEntry::Hash>("hash"),
                                                         json::Field<&TamberModelEntry::Name>("name"),
                                                     });
  return record;
}

void TamberConfig::WriteJSON(json::Writer& w) const {
  tamberConfigJSON mirror;
  static_cast<TamberConfig&>(mirror) = *this;
  if (MaxSupply.has_value()) {
    mirror.MaxSupplyText.text.push_back('"');
    mirror.MaxSupplyText.text += big::ToDecimal(*MaxSupply);
    mirror.MaxSupplyText.text.push_back('"');
  }
  MirrorCodec::Write(w, mirror);
}

std::string TamberConfig::MarshalJSON() const { return json::Marshal(*this); }

Result<void> TamberConfig::UnmarshalJSON(std::string_view raw) {
  tamberConfigJSON mirror;
  RETURN_IF_ERROR((json::Unmarshal<tamberConfigJSON, MirrorCodec>(raw, mirror)));
  RETURN_IF_ERROR(tamberConfigJSON::JsonRecord().TakeOver(mirror, *this));
  MaxSupply.reset();

  std::string_view text = common::TrimSpace(mirror.MaxSupplyText.text);
  if (text.empty() || text == "null") return {};
  // A quoted decimal string or a bare number.
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  auto supply = big::ParseDecimal(text);
  if (!supply) {
    return Unexpected(common::Wrapf(ErrTamberMaxSupplyText, "tamber: maxSupply {} is not a decimal integer",
                                    common::QuoteBounded(text)));
  }
  MaxSupply = std::move(*supply);
  return {};
}

}  // namespace quenbar::ctypes
