// RawValue and Value: encoded bytes kept as they are, and a decoded value
// tree of unknown shape.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"

namespace quenbar::rlp {

// Bytes that already hold one complete encoded value: written unchanged,
// read back whole (header included).
class RawValue : public common::Bytes {
 public:
  using common::Bytes::Bytes;
  RawValue() = default;
  explicit RawValue(common::Bytes b) : common::Bytes(std::move(b)) {}
};

// A value of any shape: a byte string, a list of values, or nothing. Decoding
// into a Value yields the tree of the input; a Value holding nothing encodes
// as the empty list.
class Value {
 public:
  Value() = default;
  explicit Value(common::Bytes b) : v_(std::move(b)) {}
  explicit Value(std::vector<Value> items) : v_(std::move(items)) {}

  [[nodiscard]] bool IsNil() const noexcept { return v_.index() == 0; }
  // The byte string, or nullptr when the value is not one.
  [[nodiscard]] const common::Bytes* AsBytes() const noexcept { return std::get_if<1>(&v_); }
  // The list, or nullptr when the value is not one.
  [[nodiscard]] const std::vector<Value>* AsList() const noexcept { return std::get_if<2>(&v_); }
  [[nodiscard]] std::vector<Value>* AsList() noexcept { return std::get_if<2>(&v_); }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, common::Bytes, std::vector<Value>> v_;
};

}  // namespace quenbar::rlp
