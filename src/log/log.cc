/*
 * Implements the logger's value formatting, key-value pairing, the discarding handler and the root
 * logger. A write that passes the handler's Enabled check reaches WriteValues, which pads an odd
 * sequence, pairs it with PairAttrs into a timestamped Record and hands that to the handler,
 * ignoring its result; WithValues pairs without padding.
 */
#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/error.h"

namespace quenbar::log {

std::string Value::String() const {
  struct Visit {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visit{}, v_);
}

std::vector<Attr> PairAttrs(std::span<const Value> kv) {
  std::vector<Attr> attrs;
  attrs.reserve((kv.size() + 1) / 2);
  // Example: "a", 1, 2 gives a=1 and !BADKEY=2; 5, "x" gives !BADKEY=5 then !BADKEY="x", since the
  // text has nothing after it.
  for (size_t i = 0; i < kv.size();) {
    const std::string* key = kv[i].Text();
    if (key != nullptr && i + 1 < kv.size()) {
      attrs.push_back(Attr{*key, kv[i + 1]});
      i += 2;
    } else {
      attrs.push_back(Attr{std::string(kBadKey), kv[i]});
      i += 1;
    }
  }
  return attrs;
}

namespace {

class Discard final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  Result<void> Handle(const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return DiscardHandler(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override {
    common::Fatal("not implemented");
  }
};

}  // namespace

std::shared_ptr<Handler> DiscardHandler() {
  // Immortal: loggers made from it may live in static objects.
  static const auto* handler = new std::shared_ptr<Handler>(std::make_shared<Discard>());
  return *handler;
}

namespace detail {
// fflush(nullptr) flushes every open output stream, which _Exit would otherwise lose because it
// runs no atexit handlers.
void ExitCritical() noexcept {
  std::fflush(nullptr);
  std::_Exit(1);
}
}  // namespace detail

Logger::Logger(std::shared_ptr<log::Handler> handler) : handler_(std::move(handler)) {
  // Keeps handler_ non-null, which Enabled and Write dereference without checking.
  if (handler_ == nullptr) common::Fatal("log: logger without handler");
}

Logger NewLogger(std::shared_ptr<log::Handler> handler) { return Logger(std::move(handler)); }

void Logger::WriteValues(Level level, const Message& msg, std::initializer_list<Value> kv) const {
  std::vector<Value> values(kv);
  // Example: "a", 1, "b" becomes a=1, b=<nil> and LOG_ERROR with the notice, three attributes.
  if (values.size() % 2 != 0) {
    values.emplace_back();
    values.emplace_back("LOG_ERROR");
    values.emplace_back("Normalized odd number of arguments by adding nil");
  }
  Record record{std::chrono::system_clock::now(), level, std::string(msg.text), msg.source,
                PairAttrs(values)};
  (void)handler_->Handle(record);
}

Logger Logger::WithValues(std::initializer_list<Value> kv) const {
  // No padding here: an odd trailing key becomes a !BADKEY attribute.
  return Logger(handler_->WithAttrs(PairAttrs(std::span<const Value>(kv.begin(), kv.size()))));
}

const Logger& Root() noexcept {
  static const Logger* root = new Logger(DiscardHandler());
  return *root;
}

}  // namespace quenbar::log
