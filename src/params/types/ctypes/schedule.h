// A schedule of 256-bit amounts by block number: the difficulty-bomb delays
// and the block rewards of an Ethash configuration.
//
// JSON form: an object whose member names are block numbers ("0x" hex or
// decimal text) and whose values are amounts, written {"0x10":"0x5"} (hex,
// no leading zeros, members in ascending byte order of their names). Amounts
// are read from "0x" hex or decimal strings, or from JSON numbers, which the
// original reader takes through a double: the number is rounded to an
// integer (ties to even) and must then fit in 64 bits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "uint256/uint256.h"

namespace quenbar::json {
class Value;
}

namespace quenbar::ctypes {

// A schedule amount that is neither a hex-or-decimal string nor a JSON number
// that rounds to an unsigned 64-bit integer.
inline constexpr ErrorKind ErrScheduleAmount{
    "ctypes: schedule amount must be a hex or decimal string or a number in 0..2^64-1"};

class Uint64Uint256MapEncodesHex : public std::map<uint64_t, uint256::Int> {
 public:
  using std::map<uint64_t, uint256::Int>::map;

  [[nodiscard]] std::string MarshalJSON() const;
  // Replaces the map as a whole; on an error the map is left as it was.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  // The low 64 bits of the sum, modulo 2^256, of the amounts at or below n.
  [[nodiscard]] uint64_t SumValues(uint64_t n) const;
  // Makes `total` the running total at block n while every other listed block
  // keeps its running total; a total not above n's current one changes
  // nothing there. Absent n or total: nothing.
  void SetValueTotalForHeight(std::optional<uint64_t> n, std::optional<uint256::Int> total);
};

// The first block at which the delays add up to at least `delay_total`, when
// `rewards` (if given) lists `reward` (if given) at that block; absent when
// there is none. A null schedule is absent; an empty one is present.
[[nodiscard]] std::optional<uint64_t> MapMeetsSpecification(const Uint64Uint256MapEncodesHex* difficulties,
                                                            const Uint64Uint256MapEncodesHex* rewards,
                                                            const uint256::Int& delay_total,
                                                            const uint256::Int* reward);

}  // namespace quenbar::ctypes
