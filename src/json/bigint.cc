/*
 * Validates a raw JSON integer token, parses its digits in base 10 and applies the sign, or
 * returns the math/big error quoting the token.
 */
#include "json/bigint.h"

#include "common/format.h"

namespace quenbar::json {

Result<big::Int> ParseBigIntToken(std::string_view raw) {
  if (!IsIntegerToken(raw)) {
    return Unexpected(common::Errorf("math/big: cannot unmarshal {} into a *big.Int", common::QuoteBounded(raw)));
  }
  bool negative = raw.front() == '-';
  // The minus sign is stripped here and applied after parsing, so "-6637" parses as 6637 and is
  // then negated.
  std::string_view digits = negative ? raw.substr(1) : raw;
  big::Int x = *big::ParseDigits(digits, 10);  // the token is known to be digits
  if (negative) x = -x;
  return x;
}

}  // namespace quenbar::json
