// The project's one error type.
//
// An error is a value: a message, an optional identity and an optional cause.
//
//  * An ErrorKind is a fixed error value with a fixed message. Declare each
//    kind once, as `inline constexpr ErrorKind ErrX{"pkg: message"};` in a
//    header, so that every translation unit sees the same object: identity is
//    the kind's address, and kinds cannot be copied.
//  * Error::Wrap makes a new error with its own message that keeps the cause,
//    so `err.Is(ErrX)` still answers true for whatever ErrX was wrapped into
//    (the "%w" of a message).
//  * Errorf makes an error with a message only, no identity.
//  * A detail record (Error::WithDetail / Error::As) carries structured data
//    for callers that must inspect more than the message (a missing trie node,
//    a decode path).
//
// Result<T> is std::expected<T, Error>, must-use. g++ 12 has no and_then/transform, so
// RETURN_IF_ERROR / ASSIGN_OR_RETURN keep call sites short.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace quenbar::common {

class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view message) : message_(message) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  [[nodiscard]] constexpr std::string_view Message() const noexcept { return message_; }

 private:
  std::string_view message_;
};

// Base of structured error details; Error::As finds them through the chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // An error that is exactly the fixed value `kind`.
  Error(const ErrorKind& kind)  // NOLINT(google-explicit-constructor): fixed errors convert freely
      : node_(std::make_shared<Node>(Node{&kind, std::string(kind.Message()), nullptr, nullptr})) {}

  // An error with a message and no identity.
  [[nodiscard]] static Error New(std::string message) {
    return Error(std::make_shared<Node>(Node{nullptr, std::move(message), nullptr, nullptr}));
  }

  // A new error with its own message that keeps `cause` for Is and As.
  [[nodiscard]] static Error Wrap(Error cause, std::string message) {
    return Error(std::make_shared<Node>(
        Node{nullptr, std::move(message), std::move(cause.node_), nullptr}));
  }

  // "<context>: <cause message>", keeping the cause.
  [[nodiscard]] static Error Context(std::string_view context, Error cause) {
    std::string message = fmt::format("{}: {}", context, cause.Message());
    return Wrap(std::move(cause), std::move(message));
  }

  // Attaches structured data; the message and chain stay as they are.
  [[nodiscard]] Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
    return Error(std::make_shared<Node>(Node{node_->kind, node_->message, node_->cause, std::move(detail)}));
  }

  [[nodiscard]] const std::string& Message() const noexcept { return node_->message; }

  // True when this error or anything it wraps is the fixed value `kind`.
  [[nodiscard]] bool Is(const ErrorKind& kind) const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->kind == &kind) return true;
    }
    return false;
  }

  // The first detail of type T in the chain, or nullptr.
  template <class T>
  [[nodiscard]] const T* As() const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

  // The detail attached to this error itself (not to a cause), or nullptr.
  template <class T>
  [[nodiscard]] const T* OwnDetail() const noexcept {
    return dynamic_cast<const T*>(node_->detail.get());
  }

  // The directly wrapped error, if any.
  [[nodiscard]] bool HasCause() const noexcept { return node_->cause != nullptr; }
  [[nodiscard]] Error Cause() const { return Error(node_->cause); }

 private:
  struct Node {
    const ErrorKind* kind;
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;  // never null
};

// A value or an error. Must be used: the type is [[nodiscard]], so every
// function returning one is, and the build treats an ignored result as an
// error. Everything of std::expected<T, Error> is inherited.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// The one spelling of a failure: `return Unexpected(ErrX);` for a fixed
// error, `return Unexpected(Errorf(...));` for a made one.
using Unexpected = std::unexpected<Error>;

// An error with a formatted message and no identity.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// A formatted message that wraps `cause` (the message usually contains it).
template <class... Args>
[[nodiscard]] Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Broken invariant of data held in the program: message on standard error,
// exit status 2. Never for outside input.
[[noreturn]] void Fatal(std::string_view message) noexcept;

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) noexcept {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quenbar::common

namespace quenbar {
using common::Error;
using common::ErrorKind;
using common::Result;
using common::Unexpected;
}  // namespace quenbar

#define QUENBAR_CONCAT_INNER_(a, b) a##b
#define QUENBAR_CONCAT_(a, b) QUENBAR_CONCAT_INNER_(a, b)

// Returns the error of a Result<...> (or an Error-valued expression wrapped in
// a Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                             \
  do {                                                                    \
    if (auto quenbar_r_ = (expr); !quenbar_r_) {                          \
      return ::std::unexpected(::std::move(quenbar_r_).error());          \
    }                                                                     \
  } while (0)

// ASSIGN_OR_RETURN(auto x, Foo()); declares x from the value or returns the error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(QUENBAR_CONCAT_(quenbar_r_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)
