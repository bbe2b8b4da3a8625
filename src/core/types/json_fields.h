// Reading the JSON forms of the chain records: each is read into a mirror
// of optional fields first, then taken in table order, where the first
// missing (or null) required field stops the reading with the fields before
// it already set ("missing required field 'gasUsed' for Receipt").
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "big/big.h"
#include "common/error.h"
#include "common/hexutil/json.h"

namespace quenbar::types::detail {

// The record's value of a JSON field's value.
template <class T>
T&& Plain(T&& v) {
  return std::forward<T>(v);
}
inline big::Int Plain(hexutil::Big& v) { return std::move(v.ToInt()); }
inline uint64_t Plain(const hexutil::Uint64& v) { return v; }
inline uint64_t Plain(const hexutil::Uint& v) { return v; }
inline common::Bytes Plain(hexutil::Bytes& v) { return std::move(static_cast<common::Bytes&>(v)); }

[[nodiscard]] inline Error MissingField(std::string_view key, std::string_view suffix) {
  return Error::New(fmt::format("missing required field '{}' {}", key, suffix));
}

// A required field; `suffix` ends the message ("for Header").
template <class S, class D>
Result<void> Require(std::optional<S>& from, D& to, std::string_view key, std::string_view suffix) {
  if (!from) return Unexpected(MissingField(key, suffix));
  to = Plain(*from);
  return {};
}

// An optional field: set when present, else left as it was.
template <class S, class D>
void Take(std::optional<S>& from, D& to) {
  if (from) to = Plain(*from);
}

}  // namespace quenbar::types::detail
