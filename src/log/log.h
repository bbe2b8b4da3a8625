// The levelled, structured logger: a message with key-value pairs at one of
// six levels, handed as a record to a Handler (handler.h).
//
// The process-wide root logger discards every record and nothing replaces
// it, so logging prints nothing. What stays observable is Crit: a critical
// record ends the process with exit status 1, even though it is discarded.
//
//   log::Info("Enabling metrics collection");
//   log::Crit("Failed to store genesis state", "err", err);   // exit 1
//
// Loggers are immutable once made and may be used from any thread. The
// key-value sequence is converted into owned values only when the handler
// takes the level, so calls against the root logger cost one virtual call.
#pragma once

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>
#include <utility>

#include "log/handler.h"

namespace quenbar::log {

// A log message together with the position of the code that logs it; made
// implicitly from any text at the call site.
struct Message {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), source(where) {}

  std::string_view text;
  std::source_location source;
};

namespace detail {
// Flushes the C streams and ends the process with exit status 1 without
// running static destructors (a background worker may still be running).
[[noreturn]] void ExitCritical() noexcept;
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::shared_ptr<log::Handler> handler);

  // Whether the handler takes records at `level`.
  [[nodiscard]] bool Enabled(Level level) const { return handler_->Enabled(level); }

  // Writes one record at `level`. When the level is not enabled nothing else
  // happens. An odd-length sequence gets an absent value for its last key and
  // the pair LOG_ERROR "Normalized odd number of arguments by adding nil".
  template <class... KV>
  void Write(Level level, Message msg, KV&&... kv) const {
    if (!handler_->Enabled(level)) return;
    WriteValues(level, msg, {Value(std::forward<KV>(kv))...});
  }
  template <class... KV>
  void Log(Level level, Message msg, KV&&... kv) const {
    Write(level, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Trace(Message msg, KV&&... kv) const {
    Write(LevelTrace, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Debug(Message msg, KV&&... kv) const {
    Write(LevelDebug, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Info(Message msg, KV&&... kv) const {
    Write(LevelInfo, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Warn(Message msg, KV&&... kv) const {
    Write(LevelWarn, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Error(Message msg, KV&&... kv) const {
    Write(LevelError, msg, std::forward<KV>(kv)...);
  }
  // Writes a record at LevelCrit, then ends the process with exit status 1.
  template <class... KV>
  [[noreturn]] void Crit(Message msg, KV&&... kv) const {
    Write(LevelCrit, msg, std::forward<KV>(kv)...);
    detail::ExitCritical();
  }

  // A logger whose records all carry the given pairs; the receiver is
  // unchanged.
  template <class... KV>
  [[nodiscard]] Logger With(KV&&... kv) const {
    return WithValues({Value(std::forward<KV>(kv))...});
  }
  template <class... KV>
  [[nodiscard]] Logger New(KV&&... kv) const {
    return With(std::forward<KV>(kv)...);
  }

  [[nodiscard]] const std::shared_ptr<log::Handler>& GetHandler() const noexcept { return handler_; }

 private:
  void WriteValues(Level level, const Message& msg, std::initializer_list<Value> kv) const;
  [[nodiscard]] Logger WithValues(std::initializer_list<Value> kv) const;

  std::shared_ptr<log::Handler> handler_;  // never null
};

// A logger over `handler`.
[[nodiscard]] Logger NewLogger(std::shared_ptr<Handler> handler);

// The process-wide root logger: it discards every record. It is made on
// first use and never destroyed, so it may be used from static
// initialisers, static destructors and background threads alike.
[[nodiscard]] const Logger& Root() noexcept;

// The root logger's operations.
template <class... KV>
void Debug(Message msg, KV&&... kv) {
  Root().Debug(msg, std::forward<KV>(kv)...);
}
template <class... KV>
void Info(Message msg, KV&&... kv) {
  Root().Info(msg, std::forward<KV>(kv)...);
}
template <class... KV>
void Warn(Message msg, KV&&... kv) {
  Root().Warn(msg, std::forward<KV>(kv)...);
}
template <class... KV>
void Error(Message msg, KV&&... kv) {
  Root().Error(msg, std::forward<KV>(kv)...);
}
// A critical record on the root logger: ends the process with exit status 1
// and, the root logger discarding it, prints nothing.
template <class... KV>
[[noreturn]] void Crit(Message msg, KV&&... kv) {
  Root().Crit(msg, std::forward<KV>(kv)...);
}
// The root logger with the given pairs attached.
template <class... KV>
[[nodiscard]] Logger New(KV&&... kv) {
  return Root().With(std::forward<KV>(kv)...);
}

}  // namespace quenbar::log
