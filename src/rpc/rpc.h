// What the remote-call package sets up when the process starts: its request
// metrics ("rpc/requests", "rpc/success", "rpc/failure" and the timer
// "rpc/duration/all" in the default registry) and the generator of
// subscription identifiers. The program serves no remote calls; nothing
// reads either.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace quenbar::rpc {

// A new subscription identifier from the process's generator.
[[nodiscard]] std::string NewID();

// A generator of identifiers: a pseudo-random source seeded once from 8
// bytes of the system's secure random source (or, when that fails, from the
// nanoseconds of the current time); each call draws 16 bytes under the
// generator's own lock and encodes them with EncodeID.
[[nodiscard]] std::function<std::string()> RandomIDGenerator();

// "0x" and the lower-case hex digits of `b` with leading "0" digits
// removed; "0x0" when every digit is 0.
[[nodiscard]] std::string EncodeID(const std::array<uint8_t, 16>& b);

// Errors delivered to a subscriber, in order.
class ErrorQueue {
 public:
  void Push(Error err);
  [[nodiscard]] std::optional<Error> TryPop();

 private:
  std::mutex mu_;
  std::deque<Error> errors_;
};

// A subscription: its identifier, its namespace and the queue of its errors.
struct Subscription {
  std::string ID;
  std::string namespace_;
  std::shared_ptr<ErrorQueue> err = std::make_shared<ErrorQueue>();

  [[nodiscard]] const std::shared_ptr<ErrorQueue>& Err() const noexcept { return err; }
  // A subscription is written as its identifier, a JSON string.
  [[nodiscard]] std::string MarshalJSON() const;
};

}  // namespace quenbar::rpc
