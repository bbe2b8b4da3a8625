/*
 * Encodes, decodes and computes on schedules of 256-bit amounts keyed by block number. Reading
 * runs in two passes: the whole object is parsed into each member's kind and text by block, then
 * every amount is converted into a new map that is swapped in only at the end, so a failed read
 * leaves the map unchanged. Writing renders both keys and amounts as hex text. SumValues gives
 * running totals, SetValueTotalForHeight rebuilds the entries from such totals, and
 * MapMeetsSpecification walks a delay schedule's running total to the block where it reaches a
 * target.
 */
#include "params/types/ctypes/schedule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/format.h"
#include "common/math/math.h"
#include "json/json.h"

namespace quenbar::ctypes {

namespace {

// One member as the first pass keeps it: its JSON kind and text (a string's
// content unescaped, a number's literal).
struct RawAmount {
  // Kinds other than string and number are kept only so that the second pass can name them in its
  // error.
  json::Kind kind = json::Kind::kNull;
  std::string text;
};


// A JSON number taken through a double, rounded to an integer (ties to even,
// as a fixed-point print with no fraction digits rounds) and read back as an
// unsigned 64-bit decimal.
std::optional<uint64_t> NumberAmount(std::string_view literal) {
  double d = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  // The whole literal must be consumed and the result must be finite; a literal such as 1e400 is
  // out of range for a double and answers absent.
  if (ec != std::errc() || end != literal.data() + literal.size() || !std::isfinite(d)) return std::nullopt;
  // A negative result keeps its minus sign and a value of 2^64 or more has at least 20 digits, so
  // the unsigned read below fails for both; 1.5e3 prints "1500" and reads back as 1500.
  std::string text = fmt::format("{:.0f}", d);
  uint64_t v = 0;
  auto [e2, ec2] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec2 != std::errc() || e2 != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Uint64Uint256MapEncodesHex::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  // Keys in the byte order of their hex texts, not numerically ("0x10" < "0x2").
  std::vector<std::pair<std::string, const uint256::Int*>> entries;
  for (const auto& [k, v] : *this) entries.emplace_back(math::HexOrDecimal64(k).MarshalText(), &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [name, v] : entries) {
    w.Key(name);
    // Every amount is written as a JSON string, never as a number.
    w.String(math::HexOrDecimalUint256(*v).MarshalText());
  }
  w.EndObject();
  return out;
}

Result<void> Uint64Uint256MapEncodesHex::UnmarshalJSON(std::string_view raw) {
  // Pass 1: the whole object, names as hex-or-decimal block numbers; a later
  // member naming the same block replaces an earlier one.
  std::map<uint64_t, RawAmount> members;
  RETURN_IF_ERROR(json::Parse(raw, [&](json::Value& root) -> Result<void> {
    // A null document yields no members, so the map ends up empty rather than unchanged.
    if (root.IsNull()) return root.Skip();
    if (root.kind() != json::Kind::kObject) return root.Mismatch("map[math.HexOrDecimal64]interface {}");
    return root.ForEachMember([&](std::string_view name, json::Value& v) -> Result<void> {
      RawAmount amount{v.kind(), {}};
      if (amount.kind == json::Kind::kString) {
        ASSIGN_OR_RETURN(std::string_view s, v.String());
        amount.text.assign(s);
      } else if (amount.kind == json::Kind::kNumber) {
        ASSIGN_OR_RETURN(std::string_view s, v.Raw());
        amount.text.assign(s);
      } else {
        RETURN_IF_ERROR(v.Skip());
      }
      math::HexOrDecimal64 block;
      // A name that is not a hex-or-decimal block number fails the whole read, even after its
      // value has been read.
      RETURN_IF_ERROR(block.UnmarshalText(name));
      members.insert_or_assign(uint64_t(block), std::move(amount));
      return {};
    });
  }));
  // Pass 2: the amounts.
  Uint64Uint256MapEncodesHex fresh;
  // Members are visited in ascending block order, so the error reported is the one at the lowest
  // bad block.
  for (const auto& [block, amount] : members) {
    if (amount.kind == json::Kind::kString) {
      math::HexOrDecimalUint256 v;
      RETURN_IF_ERROR(v.UnmarshalText(amount.text));
      fresh.emplace(block, v.ToInt());
    } else if (amount.kind == json::Kind::kNumber) {
      auto v = NumberAmount(amount.text);
      if (!v) {
        return Unexpected(Error::Wrap(
            Error(ErrScheduleAmount),
            fmt::format("{}: number {} at block {}", ErrScheduleAmount.Message(), common::Bounded(amount.text), block)));
      }
      fresh.emplace(block, uint256::Int(*v));
    } else {
      // Booleans, nulls, arrays and objects all end up here and name their kind and block.
      return Unexpected(Error::Wrap(
          Error(ErrScheduleAmount),
          fmt::format("{}: {} at block {}", ErrScheduleAmount.Message(), json::KindName(amount.kind), block)));
    }
  }
  // Reached only when every amount has converted.
  swap(fresh);
  return {};
}

uint64_t Uint64Uint256MapEncodesHex::SumValues(uint64_t n) const {
  uint256::Int sum = 0;
  for (const auto& [k, v] : *this) {
    // The map is ordered by block, so the loop stops at the first key above n: for {1:5, 3:7},
    // SumValues(2) is 5 and SumValues(3) is 12.
    if (k > n) break;
    sum += v;  // modulo 2^256
  }
  return uint256::Uint64(sum);
}

void Uint64Uint256MapEncodesHex::SetValueTotalForHeight(std::optional<uint64_t> n,
                                                        std::optional<uint256::Int> total) {
  if (!n || !total) return;
  std::map<uint64_t, uint256::Int> totals;
  // Running totals at each listed block, each cut to 64 bits by SumValues.
  for (const auto& [k, v] : *this) totals.emplace(k, uint256::Int(SumValues(k)));
  if (auto it = totals.find(*n); it != totals.end()) {
    // An existing total is only ever raised, never lowered.
    if (it->second < *total) it->second = *total;
  } else {
    totals.emplace(*n, *total);
  }
  uint256::Int s = 0;
  // Entries are rebuilt as differences between consecutive totals: {10:5, 20:5} with n = 15 and
  // total 8 gives totals {10:5, 15:8, 20:10} and entries {10:5, 15:3, 20:2}.
  for (const auto& [k, t] : totals) {
    uint256::Int entry = t - s;  // modulo 2^256
    (*this)[k] = entry;
    s += entry;
  }
}

std::optional<uint64_t> MapMeetsSpecification(const Uint64Uint256MapEncodesHex* difficulties,
                                              const Uint64Uint256MapEncodesHex* rewards,
                                              const uint256::Int& delay_total, const uint256::Int* reward) {
  if (difficulties == nullptr) return std::nullopt;
  std::optional<uint64_t> candidate;
  uint256::Int sum = 0;
  // Walks the blocks in ascending order, so the candidate is the first block at which the running
  // sum reaches delay_total.
  for (const auto& [k, v] : *difficulties) {
    sum += v;
    if (sum >= delay_total) {
      candidate = k;
      break;
    }
  }
  if (!candidate) return std::nullopt;
  // The reward check applies only when both the schedule and the amount are given, and it needs
  // exact equality at the candidate block.
  if (reward == nullptr || rewards == nullptr) return candidate;
  auto it = rewards->find(*candidate);
  if (it == rewards->end() || it->second != *reward) return std::nullopt;
  return candidate;
}

}  // namespace quenbar::ctypes
