// The record and handler side of the logger: levels, values, attributes and
// the Handler seam that decides what happens to a record. Loggers (log.h)
// build records and hand them to a handler; the process installs only the
// discarding one, but tests and tools can install their own.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "common/error.h"

namespace quenbar::log {

// Severity; a higher value is more severe. Other values are allowed and sort
// between the named ones.
enum class Level : int {};

inline constexpr Level LevelTrace{-8};
inline constexpr Level LevelDebug{-4};
inline constexpr Level LevelInfo{0};
inline constexpr Level LevelWarn{4};
inline constexpr Level LevelError{8};
inline constexpr Level LevelCrit{12};

inline constexpr Level LvlTrace = LevelTrace;
inline constexpr Level LvlDebug = LevelDebug;
inline constexpr Level LvlInfo = LevelInfo;

// One element of a key-value context: absent, a boolean, an integer, a
// floating value or a text. Everything else is stored as its text form, so
// a record owns what it carries and outlives the caller's objects.
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

  Value() = default;  // absent
  Value(std::nullptr_t) {}
  Value(std::monostate) {}
  Value(bool v) : v_(v) {}
  Value(const char* s) : v_(std::string(s == nullptr ? "" : s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const common::Error& e) : v_(e.Message()) {}

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}

  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  // Values with a String() member (hashes, addresses, big numbers).
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Value(const T& v) : v_(std::string(v.String())) {}

  // Anything else fmt can print.
  template <class T>
    requires(!requires(const T& t) { t.String(); } && !std::is_arithmetic_v<T> &&
             !std::is_convertible_v<const T&, std::string_view> && fmt::is_formattable<T>::value)
  Value(const T& v) : v_(fmt::format("{}", v)) {}

  [[nodiscard]] bool IsAbsent() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  [[nodiscard]] const std::string* Text() const noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Variant& Get() const noexcept { return v_; }
  // "<nil>" for an absent value; texts unquoted.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
  friend bool operator==(const Attr&, const Attr&) = default;
};

// Key of the attribute that replaces a key that is not a text.
inline constexpr std::string_view kBadKey = "!BADKEY";

// Pairs a key-value sequence into attributes: a text followed by a value is
// one attribute; a text with nothing after it, or any element that is not a
// text, becomes a kBadKey attribute of its own.
[[nodiscard]] std::vector<Attr> PairAttrs(std::span<const Value> kv);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::source_location source;
  std::vector<Attr> attrs;
};

// Decides what happens to records. Handlers are shared between loggers and
// threads, so Handle must be safe to call concurrently.
class Handler {
 public:
  virtual ~Handler() = default;
  [[nodiscard]] virtual bool Enabled(Level level) const = 0;
  virtual Result<void> Handle(const Record& record) = 0;
  // A handler that adds `attrs` to every record; the receiver is unchanged.
  [[nodiscard]] virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  [[nodiscard]] virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

// Takes no level and drops every record. It has no attribute groups: asking
// for one is a programming error and stops the process ("not implemented").
[[nodiscard]] std::shared_ptr<Handler> DiscardHandler();

}  // namespace quenbar::log
