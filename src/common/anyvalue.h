// A value of one of the plain kinds that a database driver or a query layer
// hands to a value type (Scan, UnmarshalGraphQL), with the kind's name for
// messages such as "can't scan %T into Hash".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.h"

namespace quenbar::common {

struct AnyValue {
  std::variant<std::nullptr_t, bool, int32_t, int64_t, double, std::string, Bytes> v;

  // "<nil>", "bool", "int32", "int64", "float64", "string" or "[]uint8".
  [[nodiscard]] std::string_view KindName() const noexcept {
    static constexpr std::string_view kNames[] = {"<nil>", "bool",   "int32",  "int64",
                                                  "float64", "string", "[]uint8"};
    return kNames[v.index()];
  }
  template <class T>
  [[nodiscard]] const T* Get() const noexcept {
    return std::get_if<T>(&v);
  }
};

}  // namespace quenbar::common
